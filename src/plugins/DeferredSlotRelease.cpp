#include "plugins/DeferredSlotRelease.h"

#include <utility>

namespace quorvalen
{

DeferredSlotRelease::~DeferredSlotRelease()
{
    releaseAllNow();
}

void DeferredSlotRelease::release (std::unique_ptr<PluginChain::Slot> slot)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (slot == nullptr)
        return;
    waiting.push_back (std::move (slot));
    turns.requestTurn();
}

void DeferredSlotRelease::releaseAllNow()
{
    JUCE_ASSERT_MESSAGE_THREAD
    turns.cancel();
    // Out of the members before they die: a plugin's destructor runs its own code.
    auto freeing = std::exchange (due, {});
    auto later = std::exchange (waiting, {});
    freeing.clear();
    later.clear();
}

void DeferredSlotRelease::onTurn()
{
    auto freeing = std::exchange (due, {});
    due = std::exchange (waiting, {});
    // This turn may share its pass with the hand-over; the one asked for here
    // comes in a later pass, since the turn's descriptor was read before it ran.
    if (! due.empty())
        turns.requestTurn();
    freeing.clear();
}

} // namespace quorvalen
