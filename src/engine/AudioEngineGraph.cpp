// The track-graph half of AudioEngine: the setters forwarded to the
// arrangement graph (which owns the automation and beat-repeat objects the
// bus graph renders from) and the retirement of what the graph, the mixer
// and the read-ahead let go. Everything here runs on the message thread.
#include "engine/AudioEngine.h"

#include "core/Logger.h"

namespace quorvalen
{

//==============================================================================
void AudioEngine::setReverbParameters (float size, float decay, float tone, float mix, ParameterChange change)
{
    // Nothing is clamped or checked in these forwarders: the values and the change argument reach
    // the arrangement as the caller gave them, so any limits have to be kept by the caller or by
    // the arrangement.
    arrangement.setReverbParameters (size, decay, tone, mix, change);
}

void AudioEngine::setDelayParameters (double delayMs, float feedback, float tone, float mix, ParameterChange change)
{
    arrangement.setDelayParameters (delayMs, feedback, tone, mix, change);
}

void AudioEngine::setTrackEffects (const juce::String& trackId, const TrackEffectSettings& settings,
                                   ParameterChange change)
{
    arrangement.setTrackEffects (trackId, settings, change);
}

// Unlike the setters around it, this asks the bus graph and not the arrangement. The caller
// supplies the vector to be filled, and the call belongs on the message thread.
void AudioEngine::getTrackLevels (std::vector<TrackLevel>& levels)
{
    JUCE_ASSERT_MESSAGE_THREAD
    graph.takeTrackPeaks (levels);
}

//==============================================================================
void AudioEngine::setTrackAutomation (const juce::String& trackId, const juce::String& parameterName,
                                      const juce::Array<juce::var>& points)
{
    arrangement.setTrackAutomation (trackId, parameterName, points);
}

void AudioEngine::clearTrackAutomation (const juce::String& trackId)
{
    arrangement.clearTrackAutomation (trackId);
}

//==============================================================================
void AudioEngine::setTrackBeatRepeats (const juce::String& trackId, const std::vector<BeatRepeatRegion>& regions,
                                       double bpm)
{
    arrangement.setTrackBeatRepeats (trackId, regions, bpm);
}

void AudioEngine::removeTrackBeatRepeats (const juce::String& trackId)
{
    arrangement.removeTrackBeatRepeats (trackId);
}

void AudioEngine::pruneTrackBeatRepeats (const juce::StringArray& keepTrackIds)
{
    arrangement.pruneTrackBeatRepeats (keepTrackIds);
}

void AudioEngine::rebuildBeatRepeatSchedules()
{
    arrangement.rebuildBeatRepeatSchedules();
}

//==============================================================================
void AudioEngine::reclaimRetiredState()
{
    // The snapshot is refreshed before collecting, so whatever that refresh lets go can be picked
    // up by the collect calls of this same pass instead of waiting for the next one.
    JUCE_ASSERT_MESSAGE_THREAD
    graph.refreshRenderSnapshot();
    collectRetired();
}

// Can also be called without a snapshot refresh, hence its own thread assertion.
void AudioEngine::collectRetired()
{
    JUCE_ASSERT_MESSAGE_THREAD
    graph.collect();
    mixer.collect();
    readAheadScheduler.collect();
    scratchDeck.collect();

    // The counts are filled by position: starved blocks, late blocks, clip starvations. Swapping
    // two of them could still compile and would report the wrong figures.
    const AudioBlockReport::Counts counts { masterClock.getStarvedBlockCount(), masterClock.getLateBlockCount(),
                                            masterClock.getClipStarvationCount() };
    // The report decides from the counts and the current time whether there is a line to write; an
    // empty result logs nothing.
    if (const auto line = blockReport.take (counts, juce::Time::getMillisecondCounterHiRes()))
        logMessage (logWarn, "engine", *line);
}

} // namespace quorvalen
