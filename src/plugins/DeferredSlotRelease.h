#pragma once

#include "core/MessageLoopTurns.h"
#include "plugins/PluginChain.h"

#include <memory>
#include <vector>

namespace quorvalen
{

/** Frees the slots the live graph's plugin chains let go on a later pass of
    the message loop than the one that let them go.

    A pass of JUCE's Linux loop polls its descriptors and copies the callbacks
    of the ready ones before it calls any. While a VST3 editor is attached,
    JUCE's VST3 host has a callback registered for each of that plugin's
    descriptors, and the callback refers to the host's run loop: one object,
    shared by every VST3 instance and editor, deleted with the last of them.
    Closing the editor unregisters the callbacks, but the copies the pass took
    still run after the request that closed it. Had that request freed the
    last VST3 plugin too, they would run on the deleted run loop: a write into
    freed memory, or a call through a handler read from it (a SEGV). A pass
    that starts after the editor closed copies none of them.

    A slot handed over waits for one turn (MessageLoopTurns) and is freed at
    the next, which the first asks for: those two never share a pass,
    whatever order a pass calls its descriptors in. Without a running loop
    the slots wait for releaseAllNow or the destructor.

    Thread: message. */
class DeferredSlotRelease
{
public:
    DeferredSlotRelease() = default;
    /** Frees every slot still waiting. */
    ~DeferredSlotRelease();

    /** Null is ignored. */
    void release (std::unique_ptr<PluginChain::Slot> slot);
    /** Frees every waiting slot now. Only while no pass of the loop is in
        progress: once it has stopped, or from outside it (tests). */
    void releaseAllNow();
    size_t getWaitingCount() const noexcept { return waiting.size() + due.size(); }

private:
    void onTurn();

    std::vector<std::unique_ptr<PluginChain::Slot>> waiting;  // handed over since the last turn
    std::vector<std::unique_ptr<PluginChain::Slot>> due;  // waited for a turn: freed by the next
    // Last: unregistered before the slots go.
    MessageLoopTurns turns { [this] { onTurn(); } };

    JUCE_DECLARE_NON_COPYABLE (DeferredSlotRelease)
};

} // namespace quorvalen
