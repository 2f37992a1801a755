#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen::test
{

/** Counts the mutex locks (pthread_mutex_lock and trylock, which every
    std::mutex, juce::CriticalSection and juce::WaitableEvent goes through)
    taken on one watched thread. Only the AddressSanitizer build has the
    counting wrappers; a ThreadSanitizer build keeps its own interceptors. */
class AudioThreadLocks
{
public:
    /** False when the build has no wrappers to count with. */
    static bool isAvailable();

    /** Starts counting on the thread, from zero. */
    static void watch (juce::Thread::ThreadID thread);
    static void stopWatching();

    static long locks();

    /** Takes one lock on this thread while watching it: true when the count
        saw it, so that a count of zero elsewhere proves something. True too
        when the build cannot count. */
    static bool countsAProbeLock();
};

} // namespace quorvalen::test
