#include "engine/ArrangementGraph.h"

#include "core/IdTable.h"
#include "engine/PlaybackActivity.h"

#include <juce_events/juce_events.h>
#include <algorithm>

namespace quorvalen
{
namespace
{
bool haveSameRegions (const std::vector<BeatRepeatRegion>& a, const std::vector<BeatRepeatRegion>& b)
{
    return std::equal (a.begin(), a.end(), b.begin(), b.end(), [] (const auto& x, const auto& y)
                       { return x.id == y.id && x.startBeat == y.startBeat && x.lengthBeats == y.lengthBeats
                                && x.division == y.division; });
}
} // namespace

ArrangementGraph::ArrangementGraph (const PlaybackActivity& activityToRead) : activity (activityToRead) {}

void ArrangementGraph::clear()
{
    JUCE_ASSERT_MESSAGE_THREAD
    graph.clear();
    // The graph no longer names any of these.
    trackAutomations.clear();
    beatRepeatRegions.clear();
    beatRepeatSchedules.clear();
}

//==============================================================================
void ArrangementGraph::setTrackEffects (const juce::String& trackId, const TrackEffectSettings& settings,
                                        ParameterChange change)
{
    JUCE_ASSERT_MESSAGE_THREAD
    graph.setTrackEffects (trackId, settings, change);
}

void ArrangementGraph::setReverbParameters (float size, float decay, float tone, float mix, ParameterChange change)
{
    JUCE_ASSERT_MESSAGE_THREAD
    graph.setReverbParameters (size, decay, tone, mix, change);
}

void ArrangementGraph::setDelayParameters (double delayMs, float feedback, float tone, float mix, ParameterChange change)
{
    JUCE_ASSERT_MESSAGE_THREAD
    // Stopped, nothing echoes yet, so the new length can apply at once;
    // while playing, changing it would smear the echoes already in the line.
    const bool applyTimeNow = ! activity.transportRunning.load (std::memory_order_relaxed);
    graph.setDelayParameters (delayMs, feedback, tone, mix, change, applyTimeNow);
}

//==============================================================================
void ArrangementGraph::setTrackAutomation (const juce::String& trackId, const juce::String& parameterName,
                                           const juce::Array<juce::var>& points)
{
    JUCE_ASSERT_MESSAGE_THREAD
    TrackParameterId id {};
    if (trackId.isEmpty() || ! trackParameterFromName (parameterName, id))
        return;

    const auto entry = trackAutomations.find (trackId);
    const TrackAutomation* previous = entry != trackAutomations.end() ? entry->second.get() : nullptr;

    // An empty lane removes the parameter's lane from the new object.
    auto lane = points.size() > 1 ? parseAutomationLane (points) : AutomationLane {};
    auto next = TrackAutomation::withLane (previous, id, std::move (lane));

    // The graph renders from the new object before a lost lane's parameter is
    // reset: reset first, and a block still on the old object would write the
    // automated value back over it.
    graph.setTrackAutomation (trackId, next.get());
    if (previous != nullptr)
    {
        resetLostAutomationLanes (trackId, *previous, next.get());
        graph.retire (std::move (entry->second));
    }

    if (next != nullptr)
        trackAutomations[trackId] = std::move (next);
    else if (entry != trackAutomations.end())
        trackAutomations.erase (entry);

    graph.collect();
}

void ArrangementGraph::clearTrackAutomation (const juce::String& trackId)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto entry = trackAutomations.find (trackId);
    if (trackId.isEmpty() || entry == trackAutomations.end())
        return;

    graph.setTrackAutomation (trackId, nullptr);
    if (entry->second != nullptr)
    {
        resetLostAutomationLanes (trackId, *entry->second, nullptr);
        graph.retire (std::move (entry->second));
    }
    trackAutomations.erase (entry);
    graph.collect();
}

void ArrangementGraph::resetLostAutomationLanes (const juce::String& trackId, const TrackAutomation& previous,
                                                 const TrackAutomation* next)
{
    for (int index = 0; index < trackParameterCount; ++index)
    {
        const auto id = static_cast<TrackParameterId> (index);
        if (previous.isActive (id) && (next == nullptr || ! next->isActive (id)))
            graph.resetAutomatedParameter (trackId, id);
    }
}

//==============================================================================
void ArrangementGraph::setTrackBeatRepeats (const juce::String& trackId, const std::vector<BeatRepeatRegion>& regions,
                                            double bpm)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (trackId.isEmpty())
        return;

    if (regions.empty())
    {
        removeTrackBeatRepeats (trackId);
        return;
    }

    // Every region edit hands the engine every track's regions. A new
    // schedule restarts the track's stutter from the live signal, so a track
    // whose regions and tempo stayed as they were keeps the one it plays.
    if (const auto known = beatRepeatRegions.find (trackId);
        known != beatRepeatRegions.end() && known->second.bpm == bpm && haveSameRegions (known->second.regions, regions)
        && beatRepeatSchedules.count (trackId) != 0)
        return;

    auto& track = beatRepeatRegions[trackId];
    track.regions = regions;
    track.bpm = bpm;
    publishBeatRepeatSchedule (trackId, track);
}

void ArrangementGraph::removeTrackBeatRepeats (const juce::String& trackId)
{
    JUCE_ASSERT_MESSAGE_THREAD
    // The graph holds a schedule only for a track that has one here. Each
    // removal publishes the whole render list, and a rebuild removes the
    // schedule of every track without regions.
    if (trackId.isEmpty() || (beatRepeatRegions.count (trackId) == 0 && beatRepeatSchedules.count (trackId) == 0))
        return;

    graph.setTrackBeatRepeatSchedule (trackId, nullptr);
    beatRepeatRegions.erase (trackId);

    if (const auto entry = beatRepeatSchedules.find (trackId); entry != beatRepeatSchedules.end())
    {
        graph.retire (std::move (entry->second));
        beatRepeatSchedules.erase (entry);
    }
    graph.collect();
}

void ArrangementGraph::pruneTrackBeatRepeats (const juce::StringArray& keepTrackIds)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (beatRepeatSchedules.empty())
        return;
    // A table of the kept ids: a search of the list per schedule would cost
    // tracks times schedules.
    IdTable<bool> kept;
    for (const auto& trackId : keepTrackIds)
        kept.tryEmplace (trackId);
    juce::StringArray unwanted;
    for (const auto& [trackId, schedule] : beatRepeatSchedules)
        if (kept.find (trackId) == nullptr)
            unwanted.add (trackId);

    for (const auto& trackId : unwanted)
        removeTrackBeatRepeats (trackId);
}

void ArrangementGraph::rebuildBeatRepeatSchedules()
{
    JUCE_ASSERT_MESSAGE_THREAD
    for (const auto& [trackId, track] : beatRepeatRegions)
        publishBeatRepeatSchedule (trackId, track);
}

void ArrangementGraph::publishBeatRepeatSchedule (const juce::String& trackId, const BeatRepeatTrack& track)
{
    // Before the graph is prepared its rate reads 0, which the builder takes
    // as 44100 Hz; the owner rebuilds once it knows the real rate.
    auto schedule = buildBeatRepeatSchedule (track.regions, graph.getSampleRateHz(), track.bpm);
    graph.setTrackBeatRepeatSchedule (trackId, schedule.get());

    auto& current = beatRepeatSchedules[trackId];
    graph.retire (std::move (current));
    current = std::move (schedule);
    graph.collect();
}

} // namespace quorvalen
