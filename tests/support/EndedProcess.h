#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvalen::test
{
/** The id of a process that has ended: a child that exited and was reaped.
    What a marked temporary of a killed backend carries as its maker. */
inline pid_t endedProcessId()
{
    const auto child = ::fork();
    if (child == 0)
        ::_exit (0);
    int status = 0;
    ::waitpid (child, &status, 0);
    return child;
}
} // namespace quorvalen::test
