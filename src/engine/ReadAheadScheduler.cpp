#include "engine/ReadAheadScheduler.h"
#include "engine/ReadAheadSource.h"

#include <juce_events/juce_events.h>
#include <algorithm>
#include <limits>

namespace quorvalen
{

ReadAheadScheduler::ReadAheadScheduler (juce::TimeSliceThread& threadToUse, int idleWait)
    : thread (threadToUse), idleWaitMs (std::max (idleWait, 0))
{
    thread.addTimeSliceClient (this);
}

ReadAheadScheduler::~ReadAheadScheduler()
{
    thread.removeTimeSliceClient (this);
    if (const auto* current = sources.getCurrent())
        for (auto* source : *current)
            source->setScheduler (nullptr);
}

void ReadAheadScheduler::addSource (ReadAheadSource& source)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto* current = sources.getCurrent();
    auto next = current != nullptr ? *current : SourceList {};
    if (std::find (next.begin(), next.end(), &source) != next.end())
        return;
    next.push_back (&source);
    publish (std::move (next));
    source.setScheduler (this);
}

void ReadAheadScheduler::removeSource (ReadAheadSource& source)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto* current = sources.getCurrent();
    if (current == nullptr || std::find (current->begin(), current->end(), &source) == current->end())
        return;
    source.setScheduler (nullptr);
    auto next = *current;
    next.erase (std::remove (next.begin(), next.end(), &source), next.end());
    publish (std::move (next));
}

void ReadAheadScheduler::wake()
{
    JUCE_ASSERT_MESSAGE_THREAD
    // The flag first: a slice that already passed its scan returns after this
    // and would otherwise set its rest over the wake-up below.
    wakeRequested.store (true, std::memory_order_seq_cst);
    thread.moveToFrontOfQueue (this);
}

void ReadAheadScheduler::publish (SourceList next)
{
    sources.publish (std::make_unique<SourceList> (std::move (next)));
    sources.collect();
}

int ReadAheadScheduler::useTimeSlice()
{
    // Cleared before the scan: a retarget that this scan might miss sets it
    // again, and then the slice does not rest.
    wakeRequested.store (false, std::memory_order_seq_cst);
    const auto rest = [this] { return wakeRequested.load (std::memory_order_seq_cst) ? 0 : idleWaitMs; };

    const Published<SourceList>::ScopedRead read (sources);
    const auto* list = read.get();
    if (list == nullptr)
        return rest();

    ReadAheadSource* neediest = nullptr;
    auto smallestLead = std::numeric_limits<int64_t>::max();
    for (auto* source : *list)
        if (const auto lead = source->getLeadSamplesIfFillable(); lead.has_value() && *lead < smallestLead)
        {
            smallestLead = *lead;
            neediest = source;
        }

    if (neediest == nullptr || ! neediest->fillChunk())
        return rest();

    // The thread rests a millisecond between calls to its only client unless
    // notified: with work left, come straight back.
    thread.notify();
    return 0;
}

} // namespace quorvalen
