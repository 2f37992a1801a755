#include "engine/WarpBuildSlot.h"

#include "engine/WarpStretcher.h"

#include <juce_events/juce_events.h>
#include <utility>

namespace quorvalen
{
WarpBuildSlot::WarpBuildSlot (juce::ThreadPool& poolToUse, juce::String name)
    : pool (poolToUse), jobName (std::move (name))
{
}

WarpBuildSlot::~WarpBuildSlot()
{
    cancel();
}

void WarpBuildSlot::request (const WarpBuildJob::Settings& settings, Delivery deliver)
{
    JUCE_ASSERT_MESSAGE_THREAD
    cancel();
    pending = std::make_shared<WarpBuildHandOver>();
    delivery = std::move (deliver);
    // The report reaches the slot only while it exists; the build it names
    // tells a stale report from the pending one.
    auto onFinished = [this, finished = pending] { deliverIfPending (finished); };
    queueWarpBuild (pool, { jobName, settings, pending, std::move (onFinished) }, JobRecipients (*this));
}

void WarpBuildSlot::cancel()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (pending != nullptr)
        pending->cancel();
    pending.reset();
    delivery = nullptr;
}

bool WarpBuildSlot::deliverWhenBuilt (int timeoutMs)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (pending == nullptr || ! pending->waitFor (timeoutMs))
        return false;
    deliverIfPending (pending);
    return true;
}

void WarpBuildSlot::deliverIfPending (std::shared_ptr<WarpBuildHandOver> finished)
{
    JUCE_ASSERT_MESSAGE_THREAD
    // An overtaken build was never handed to anyone: what it made is freed
    // with the hand-over. After a wait took the result, its posted report
    // finds another build pending, or none.
    if (finished != pending)
        return;
    auto built = finished->take();
    pending.reset();
    // Moved out first: the delivery may ask for the next build.
    const auto deliver = std::exchange (delivery, nullptr);
    deliver (std::move (built));
}

} // namespace quorvalen
