#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

namespace quorvalen::test
{
/** While it lives, no file this process (or a program it starts) writes may
    grow past `bytes`: a write that would fails with EFBIG, as one on a disk
    that fills at that byte fails with ENOSPC. SIGXFSZ, which the kernel
    sends along, is ignored meanwhile instead of ending the process. Both are
    process-wide: a suite using it runs in a process of its own. */
class FileSizeLimit
{
public:
    explicit FileSizeLimit (rlim_t bytes)
    {
        EXPECT_EQ (::getrlimit (RLIMIT_FSIZE, &saved), 0);
        previousHandler = std::signal (SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = bytes;
        EXPECT_EQ (::setrlimit (RLIMIT_FSIZE, &limited), 0);
    }

    ~FileSizeLimit()
    {
        ::setrlimit (RLIMIT_FSIZE, &saved);
        std::signal (SIGXFSZ, previousHandler);
    }

    FileSizeLimit (const FileSizeLimit&) = delete;
    FileSizeLimit& operator= (const FileSizeLimit&) = delete;

private:
    rlimit saved {};
    void (*previousHandler) (int) = SIG_DFL;
};
} // namespace quorvalen::test
