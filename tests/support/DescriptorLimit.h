#pragma once

#include <sys/resource.h>
#include <sys/types.h>

namespace quorvalen::test
{
/** The soft descriptor limit under which the process has exactly freeCount
    descriptor numbers unused (counted from /proc/<pid>/fd): its next opens
    beyond those fail with EMFILE. */
rlim_t limitLeavingFree (pid_t pid, int freeCount);
} // namespace quorvalen::test
