#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen::test
{

/** Counts heap allocations and frees made on one watched thread, through the
    address sanitizer's allocator hooks (every test build is sanitised). */
class AudioThreadAllocations
{
public:
    /** False when the build has no allocator hooks to count with. */
    static bool isAvailable();

    /** Starts counting on the thread, from zero. */
    static void watch (juce::Thread::ThreadID thread);
    static void stopWatching();

    static long allocations();
    static long frees();
};

} // namespace quorvalen::test
