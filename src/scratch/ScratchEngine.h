#pragma once

#include "scratch/ScratchSessionController.h"
#include "scratch/ScratchSessionSources.h"

#include <juce_core/juce_core.h>
#include <atomic>

namespace quorvalen
{
class ScratchDeck;

/** Owns turntable scratching above the engine: the realism setting that
    shapes how a scratched clip sounds, and the one scratch session, which
    steers the engine's turntable (ScratchDeck) and registers itself there so
    the engine's emitter and project lifecycle reach it.

    The setting is a single atomic store, so the audio thread may read it
    inside a block. Thread: message, unless noted. */
class ScratchEngine
{
public:
    static constexpr int realismOff = 0;
    static constexpr int realismMedium = 1;
    static constexpr int realismHigh = 2;

    /** The deck outlives this. */
    explicit ScratchEngine (ScratchDeck& deck);
    ~ScratchEngine();

    /** realismOff, realismMedium or realismHigh; any other value is ignored
        and the previous level stays. */
    void setScratchRealism (int level);
    /** Thread: any. */
    int getScratchRealism() const noexcept { return realism.load (std::memory_order_relaxed); }

    ScratchSessionController& getSession() noexcept { return session; }

private:
    ScratchDeck& deck;
    std::atomic<int> realism { realismOff };
    EngineTurntable turntable;
    EngineBacking backing;
    ScratchSessionController session;

    JUCE_DECLARE_NON_COPYABLE (ScratchEngine)
};

} // namespace quorvalen
