#pragma once

#include "core/CallbackTimer.h"

#include <juce_events/juce_events.h>
#include <functional>
#include <memory>

namespace quorvalen
{

/** Runs a step on the message thread in turn with the bridge's requests:
    once per pass of the message loop, beside the sockets' callbacks.

    A 1 ms timer re-armed by long steps would not do: JUCE drains its own
    queue (timers and posted messages) whole, including what arrives while it
    drains, before it polls its sockets again, so a timer that is due again
    by the time its step returns keeps every request waiting. The turn is an
    eventfd the loop polls like a socket; without a descriptor to make one,
    a 1 ms timer takes its place.

    Thread: message. */
class MessageLoopTurns
{
public:
    explicit MessageLoopTurns (std::function<void()> step);
    ~MessageLoopTurns();

    /** The step runs once at the loop's next pass (several requests before
        it still run it once). */
    void requestTurn();
    /** Forgets a turn requested and not yet run. */
    void cancel();

private:
    struct Wake;

    void runTurn();

    const std::function<void()> step;
    std::shared_ptr<Wake> wake;
    std::unique_ptr<CallbackTimer> timer;
    bool turnPending = false;

    JUCE_DECLARE_NON_COPYABLE (MessageLoopTurns)
};

} // namespace quorvalen
