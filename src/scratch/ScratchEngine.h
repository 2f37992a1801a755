#pragma once

#include <juce_core/juce_core.h>
#include <atomic>

namespace quorvalen
{

/** Owns turntable scratching: the realism setting that shapes how a scratched
    clip sounds. Its sources register with the bus graph when they exist; until
    then it registers nothing.

    The setting is a single atomic store, so the audio thread may read it
    inside a block. */
class ScratchEngine
{
public:
    static constexpr int realismOff = 0;
    static constexpr int realismMedium = 1;
    static constexpr int realismHigh = 2;

    ScratchEngine() = default;

    /** Thread: message. realismOff, realismMedium or realismHigh; any other
        value is ignored and the previous level stays. */
    void setScratchRealism (int level);
    /** Thread: any. */
    int getScratchRealism() const noexcept { return realism.load (std::memory_order_relaxed); }

private:
    std::atomic<int> realism { realismOff };

    JUCE_DECLARE_NON_COPYABLE (ScratchEngine)
};

} // namespace quorvalen
