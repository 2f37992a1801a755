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
    auto stillWanted = [handOver = pending] { return ! handOver->isCancelled(); };
    auto onBuilt = [this, finished = pending] (std::unique_ptr<WarpStretcher> built)
    { deliverIfPending (finished, std::move (built)); };
    queueWarpBuild (pool, { jobName, settings, std::move (stillWanted), std::move (onBuilt), pending }, JobRecipients (*this));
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
    deliverIfPending (pending, pending->take());
    return true;
}

void WarpBuildSlot::deliverIfPending (std::shared_ptr<WarpBuildHandOver> finished, std::unique_ptr<WarpStretcher> built)
{
    JUCE_ASSERT_MESSAGE_THREAD
    // An overtaken build was never handed to anyone: what it made goes here.
    if (finished != pending)
        return;
    pending.reset();
    // Moved out first: the delivery may ask for the next build.
    const auto deliver = std::exchange (delivery, nullptr);
    deliver (std::move (built));
}

} // namespace quorvalen
