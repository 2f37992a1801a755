#include "engine/ReadAheadScheduler.h"
#include "engine/ReadAheadSource.h"

#include <juce_events/juce_events.h>
#include <algorithm>
#include <limits>

namespace quorvalen
{

ReadAheadScheduler::ReadAheadScheduler (juce::TimeSliceThread& threadToUse) : thread (threadToUse)
{
    thread.addTimeSliceClient (this);
}

ReadAheadScheduler::~ReadAheadScheduler()
{
    thread.removeTimeSliceClient (this);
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
}

void ReadAheadScheduler::removeSource (ReadAheadSource& source)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto* current = sources.getCurrent();
    if (current == nullptr || std::find (current->begin(), current->end(), &source) == current->end())
        return;
    auto next = *current;
    next.erase (std::remove (next.begin(), next.end(), &source), next.end());
    publish (std::move (next));
}

void ReadAheadScheduler::publish (SourceList next)
{
    sources.publish (std::make_unique<SourceList> (std::move (next)));
    sources.collect();
}

int ReadAheadScheduler::useTimeSlice()
{
    const Published<SourceList>::ScopedRead read (sources);
    const auto* list = read.get();
    if (list == nullptr)
        return idleWaitMs;

    ReadAheadSource* neediest = nullptr;
    auto smallestLead = std::numeric_limits<int64_t>::max();
    for (auto* source : *list)
        if (const auto lead = source->getLeadSamplesIfFillable(); lead.has_value() && *lead < smallestLead)
        {
            smallestLead = *lead;
            neediest = source;
        }

    if (neediest == nullptr || ! neediest->fillChunk())
        return idleWaitMs;

    // The thread rests a millisecond between calls to its only client unless
    // notified: with work left, come straight back.
    thread.notify();
    return 0;
}

} // namespace quorvalen
