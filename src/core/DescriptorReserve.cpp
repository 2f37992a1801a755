#include "core/DescriptorReserve.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quorvalen
{
namespace
{
int openSpare()
{
    return ::open ("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Constructed with the program's other statics, before any thread runs and
// while descriptors are plentiful.
DescriptorReserve reserveForSaves;
} // namespace

DescriptorReserve::DescriptorReserve()
{
    retake();
}

DescriptorReserve::~DescriptorReserve()
{
    release();
}

bool DescriptorReserve::release()
{
    const auto held = fd.exchange (-1);
    if (held < 0)
        return false;
    ::close (held);
    return true;
}

bool DescriptorReserve::retake()
{
    if (fd.load() >= 0)
        return true;

    const auto opened = openSpare();
    if (opened < 0)
        return false;

    // Two threads retaking at once: the one that loses gives its copy back.
    auto expected = -1;
    if (! fd.compare_exchange_strong (expected, opened))
        ::close (opened);
    return true;
}

DescriptorReserve& saveDescriptorReserve()
{
    return reserveForSaves;
}

juce::String describeDescriptorShortage (int error)
{
    if (error == EMFILE)
        return "EMFILE (the process has no file descriptor left)";
    if (error == ENFILE)
        return "ENFILE (the system has no file descriptor left)";
    return {};
}

juce::String describeDescriptorShortage()
{
    const auto probe = openSpare();
    if (probe >= 0)
    {
        ::close (probe);
        return {};
    }
    return describeDescriptorShortage (errno);
}

} // namespace quorvalen
