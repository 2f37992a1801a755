/*
 * Ties one scratch session to the deck's turntable and backing for this object's lifetime, and
 * hands each accepted realism level on to the deck.
 */
#include "scratch/ScratchEngine.h"

#include "core/MonotonicClock.h"
#include "engine/scratch/ScratchDeck.h"

namespace quorvalen
{

ScratchEngine::ScratchEngine (ScratchDeck& deckToUse)
    : deck (deckToUse),
      turntable (deckToUse.getScratchSource()),
      backing (deckToUse.getBackingMonitor()),
      session (turntable, backing, steadyClock())
{
    deck.setSession (&session);
}

ScratchEngine::~ScratchEngine()
{
    // The session closes first: it stops the sources it steers.
    session.reset();
    // Comes after the reset, so the deck still points at the session while it closes and no longer
    // does when the member is destroyed.
    deck.setSession (nullptr);
}

void ScratchEngine::setScratchRealism (int level)
{
    if (level < realismOff || level > realismHigh)
        return;
    realism.store (level, std::memory_order_relaxed);
    deck.setRealism (level);
}

} // namespace quorvalen
