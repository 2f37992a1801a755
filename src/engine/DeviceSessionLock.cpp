#include "engine/DeviceSessionLock.h"

#include "core/Logger.h"

#include <juce_core/juce_core.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quorvalen
{
namespace
{
thread_local int heldDepth = 0;
thread_local int heldDescriptor = -1;

/** libjack keeps its client sockets in /dev/shm, one namespace per user: the
    lock lives beside them, so it covers exactly the processes that can collide. */
std::string lockPath()
{
    return "/dev/shm/quorvalen-audio-devices-" + std::to_string (::getuid()) + ".lock";
}

int takeLock()
{
    const int descriptor = ::open (lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return -1;  // no shared folder: nothing to coordinate with

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) DeviceSessionLock::waitLimitMs;
    while (::flock (descriptor, LOCK_EX | LOCK_NB) != 0)
    {
        if ((errno != EWOULDBLOCK && errno != EINTR) || juce::Time::getMillisecondCounter() >= deadline)
        {
            logMessage (logWarn, "audio", "device lock not taken after " + juce::String (DeviceSessionLock::waitLimitMs)
                                              + " ms; opening devices without it");
            ::close (descriptor);
            return -1;
        }
        juce::Thread::sleep (2);
    }
    return descriptor;
}
} // namespace

DeviceSessionLock::DeviceSessionLock()
{
    outermost = heldDepth++ == 0;
    if (outermost)
        heldDescriptor = takeLock();
}

DeviceSessionLock::~DeviceSessionLock()
{
    --heldDepth;
    if (outermost && heldDescriptor >= 0)
    {
        ::close (heldDescriptor);  // closing the only descriptor releases the lock
        heldDescriptor = -1;
    }
}

} // namespace quorvalen
