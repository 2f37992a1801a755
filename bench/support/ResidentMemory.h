#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace quorvalen::bench
{

/** Resident bytes of the process (this one by default), from /proc. */
inline int64_t residentBytes (pid_t pid = 0)
{
    const auto path = pid > 0 ? "/proc/" + std::to_string (pid) + "/statm" : std::string ("/proc/self/statm");
    long totalPages = 0, residentPages = 0;
    if (auto* statm = std::fopen (path.c_str(), "r"))
    {
        if (std::fscanf (statm, "%ld %ld", &totalPages, &residentPages) != 2)
            residentPages = 0;
        std::fclose (statm);
    }
    return (int64_t) residentPages * (int64_t) ::sysconf (_SC_PAGESIZE);
}

} // namespace quorvalen::bench
