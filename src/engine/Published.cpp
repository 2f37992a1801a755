#include "engine/Published.h"

namespace quorvalen
{
namespace
{
/** Runs its action when freed, so actions and objects share one queue and one order. */
struct RetiredAction
{
    RetiredAction() = default;
    RetiredAction (const RetiredAction&) = delete;
    RetiredAction& operator= (const RetiredAction&) = delete;

    std::function<void()> action;
    ~RetiredAction()
    {
        if (action)
            action();
    }
};
} // namespace

Reclaimer::~Reclaimer()
{
    while (! pending.empty())
        pending.pop_front();
}

void Reclaimer::retireAction (std::function<void()> action)
{
    if (! action)
        return;
    // Built in place: a copy would run the action when the temporary dies.
    auto retired = std::make_unique<RetiredAction>();
    retired->action = std::move (action);
    retire (std::move (retired));
}

void Reclaimer::push (Retired retired)
{
    pending.push_back ({ latestGeneration.load (std::memory_order_relaxed), std::move (retired) });
}

void Reclaimer::advanceGeneration() noexcept
{
    // After the root store (see the class comment): a reader that loads this
    // generation then loads the new root or a later one.
    latestGeneration.store (latestGeneration.load (std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
}

bool Reclaimer::collect()
{
    const auto held = heldGeneration.load (std::memory_order_seq_cst);
    const auto latest = latestGeneration.load (std::memory_order_relaxed);
    const auto isUnreachable = [held] (uint64_t stamp) { return held == idle || held >= stamp; };

    // Stamps never decrease, so the first entry still reachable ends the scan.
    // One at a time off the front: an action may retire more (it lands behind).
    while (! pending.empty() && isUnreachable (pending.front().generation))
    {
        auto entry = std::move (pending.front());
        pending.pop_front();
        entry.retired.reset();
    }

    return held == idle || held >= latest;
}

void Reclaimer::enter() noexcept
{
    heldGeneration.store (latestGeneration.load (std::memory_order_seq_cst), std::memory_order_seq_cst);
}

void Reclaimer::leave() noexcept
{
    heldGeneration.store (idle, std::memory_order_seq_cst);
}

} // namespace quorvalen
