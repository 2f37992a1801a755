#include "engine/clips/ClipPlayer.h"

#include "core/DescriptorReserve.h"
#include "core/Logger.h"
#include "core/RegularFileInput.h"
#include "engine/AudioFileCache.h"
#include "engine/AudioFileReader.h"
#include "engine/BusGraph.h"
#include "engine/ClipPlaybackParameters.h"
#include "engine/MasterClockSource.h"
#include "engine/OffsetSource.h"
#include "engine/PlaybackActivity.h"
#include "engine/ReadAheadScheduler.h"
#include "engine/ReadAheadSource.h"
#include "engine/TimelineSamples.h"
#include "engine/WarpBuildSlot.h"
#include "engine/WarpStretcher.h"
#include "engine/clips/EngineClip.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <utility>
#include <vector>

namespace quorvalen
{
namespace
{
float clampClipGain (float gain) noexcept
{
    return std::isfinite (gain) ? std::clamp (gain, 0.0f, 4.0f) : 0.0f;
}

bool haveSameFades (const ClipFadeRegions* a, const ClipFadeRegions* b) noexcept
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return a->hasFadeIn == b->hasFadeIn && a->hasFadeOut == b->hasFadeOut
           && a->fadeInStartSamples == b->fadeInStartSamples && a->fadeInEndSamples == b->fadeInEndSamples
           && a->fadeOutStartSamples == b->fadeOutStartSamples && a->fadeOutEndSamples == b->fadeOutEndSamples
           && a->fadeInShape == b->fadeInShape && a->fadeOutShape == b->fadeOutShape;
}

double pitchScaleOf (double semitones) noexcept
{
    return WarpStretcher::clampRatio (std::pow (2.0, semitones / 12.0));
}

/** A clip's read-ahead work relative to reading a file, roughly, as a
    profile of stereo clips at 48 kHz shows it: the faster RubberBand engine
    costs tens of plain reads, the finer one about three times the faster.
    A clip whose stretcher is still being built counts as the faster. */
int readAheadCost (const EngineClip& clip)
{
    constexpr int plainCost = 1, fasterEngineCost = 20, finerEngineCost = 60;
    if (const auto* stretcher = clip.chain->stretcher.get())
        return stretcher->usesFinerEngine() ? finerEngineCost : fasterEngineCost;
    return clip.isWarped() || clip.warpBuild.isPending() ? fasterEngineCost : plainCost;
}
} // namespace

ClipPlayer::ClipPlayer (BusGraph& graphToUse, MasterClockSource& clockToUse, PlaybackActivity& activityToUse,
                        ReadAheadScheduler& scheduler, juce::ThreadPool& warpBuildPool,
                        juce::AudioFormatManager& formatManager, ReaderFactory readerFactory)
    : graph (graphToUse),
      clock (clockToUse),
      activity (activityToUse),
      readAhead (scheduler),
      warpBuilds (warpBuildPool),
      formats (formatManager),
      createReader (std::move (readerFactory)),
      files (std::make_shared<AudioFileCache> (createReader)),
      positioning (*this, clips, clock, activity)
{
    positioning.onSoundingSpanChanged = [this] { graph.noteSoundingSpansChanged(); };
    fileFailureTimer.startTimer (fileFailureReportIntervalMs);
}

ClipPlayer::~ClipPlayer()
{
    trackBypassTimer.stopTimer();
    fileFailureTimer.stopTimer();
    // All in one removal: a clip at a time would build the graph's render
    // once per clip, which for an arrangement of thousands of clips holds
    // the message thread for seconds.
    juce::StringArray clipIds;
    for (const auto& entry : clips)
        clipIds.add (entry.first);
    removeClips (clipIds);
    clips.clear();
    activity.hasClips.store (false);
}

//==============================================================================
bool ClipPlayer::addClip (const juce::String& trackId, const juce::String& clipId, const juce::File& file,
                          double offsetMs, double inMs, double durationMs, float gain, juce::String* error)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto path = file.getFullPathName();
    // Every clip of a file that cannot be opened fails alike: the reason is
    // logged once per file until a clip of it is added again.
    const auto fail = [this, error, &path] (const juce::String& text)
    {
        if (unopenableFiles.insert (path).second)
            logMessage (logWarn, "addClip", text);
        if (error != nullptr)
            *error = text;
        return false;
    };

    // The header is read once per file; the clip opens nothing of its own.
    auto facts = findFactsForAdd (file);
    if (facts == nullptr)
    {
        if (! file.existsAsFile())
            return fail ("file does not exist: " + path);
        if (! isRegularFile (file))
            return fail ("not a regular file: " + path);

        auto reader = createReader ? createReader (file) : nullptr;
        if (reader == nullptr)
        {
            // The factory tells only null; a file that exists and fails to open
            // while no descriptor is left failed for that reason.
            if (const auto shortage = describeDescriptorShortage(); shortage.isNotEmpty())
                return fail ("cannot open " + path + ": " + shortage);

            juce::StringArray registered;
            for (int i = 0; i < formats.getNumKnownFormats(); ++i)
            {
                const auto* format = formats.getKnownFormat (i);
                registered.add (format != nullptr ? format->getFormatName() : juce::String ("<null>"));
            }
            return fail ("createReaderFor returned null (ext=" + file.getFileExtension() + ", size="
                         + juce::String (file.getSize()) + " bytes, registered=[" + registered.joinIntoString (", ") + "])");
        }
        facts = files->keepFacts (file, std::move (reader));
    }
    else if (const auto shortage = recentDescriptorShortage(); shortage.isNotEmpty())
    {
        // Known facts, but with no descriptor left the clip could not read
        // its file now: refused as a clip that opens its file would be.
        return fail ("cannot open " + path + ": " + shortage);
    }
    if (! unopenableFiles.empty())
        unopenableFiles.erase (path);

    const FileShape shape { facts->sampleRateHz, facts->numChannels, facts->lengthSamples, facts->claimedLengthSamples };
    return addClipOver (trackId, clipId, std::make_unique<CachedFileSource> (files, std::move (facts)), shape, file,
                        offsetMs, inMs, durationMs, gain, error);
}

std::shared_ptr<const AudioFileFacts> ClipPlayer::findFactsForAdd (const juce::File& file)
{
    if (quietAdds == 0)
        return files->findFacts (file);
    const auto text = file.getFullPathName().getCharPointer().getAddress();
    for (const auto& recent : recentFacts)
        if (recent.facts != nullptr && recent.file.getFullPathName().getCharPointer().getAddress() == text)
            return recent.facts;
    auto facts = files->findFacts (file);
    if (facts != nullptr)
    {
        recentFacts[nextRecentFacts] = { file, facts };
        nextRecentFacts = (nextRecentFacts + 1) % recentFacts.size();
    }
    return facts;
}

juce::String ClipPlayer::recentDescriptorShortage()
{
    const auto now = juce::Time::getMillisecondCounterHiRes();
    if (now - shortageCheckedMs >= shortageCheckIntervalMs)
    {
        lastShortage = describeDescriptorShortage();
        shortageCheckedMs = now;
    }
    return lastShortage;
}

bool ClipPlayer::addClipWithReader (const juce::String& trackId, const juce::String& clipId,
                                    std::unique_ptr<juce::AudioFormatReader> reader, const juce::File& file,
                                    double offsetMs, double inMs, double durationMs, float gain, juce::String* error)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (reader == nullptr)
        return addClipOver (trackId, clipId, nullptr, {}, file, offsetMs, inMs, durationMs, gain, error);
    const FileShape shape { reader->sampleRate, (int) reader->numChannels, reader->lengthInSamples,
                            headerClaimedSamples (*reader) };
    return addClipOver (trackId, clipId, std::make_unique<juce::AudioFormatReaderSource> (reader.release(), true), shape,
                        file, offsetMs, inMs, durationMs, gain, error);
}

bool ClipPlayer::addClipOver (const juce::String& trackId, const juce::String& clipId,
                              std::unique_ptr<juce::PositionableAudioSource> input, FileShape shape,
                              const juce::File& file, double offsetMs, double inMs, double durationMs, float gain,
                              juce::String* error)
{
    if (quietAdds == 0)
        logMessage (logInfo, "engine", "addClip trackId=" + trackId + " id=" + clipId + " offsetMs=" + juce::String (offsetMs)
                                           + " inMs=" + juce::String (inMs) + " durMs=" + juce::String (durationMs)
                                           + " path=" + file.getFullPathName());

    const auto fail = [error] (const juce::String& text)
    {
        logMessage (logWarn, "addClip", text);
        if (error != nullptr)
            *error = text;
        return false;
    };
    if (trackId.isEmpty())
        return fail ("addClip requires non-empty trackId");
    if (input == nullptr)
        return fail ("could not read audio file: " + file.getFullPathName());

    auto clip = std::make_unique<EngineClip> (warpBuilds);
    clip->trackId = trackId;
    clip->filePath = file.getFullPathName();
    clip->fileRateHz = shape.sampleRateHz > 0.0 ? shape.sampleRateHz : 44100.0;
    clip->channels = std::max (shape.numChannels, 2);
    clip->fileLengthSamples = shape.lengthSamples;
    clip->fileClaimedLengthSamples = shape.claimedLengthSamples;

    auto chain = std::make_shared<ClipChain>();
    chain->input = std::move (input);
    chain->source = std::make_unique<OffsetSource> (*chain->input);
    const double rate = clip->fileRateHz;
    clip->timing = { timelineMsToSamples (std::max (offsetMs, 0.0), rate), timelineMsToSamples (inMs, rate),
                     timelineMsToSamples (std::max (durationMs, 0.0), rate) };
    chain->source->setTiming (clip->timing);
    // The graph's rate: preparing the read-ahead in the graph then changes
    // nothing, so what is primed below stays valid.
    chain->readAhead = std::make_unique<ReadAheadSource> (
        *chain->source, clip->channels, rate, graph.getSampleRateHz(),
        ReadAheadSource::PlayClock { &clock.samplePosition, &clock.getCallbackCountSource(), &clock.timelineLoop,
                                     &graph.getRenderedSamplesSource(), &clock.getClipStarvationCounter() });
    chain->readAhead->setGain (clampClipGain (gain));
    clip->chain = std::move (chain);
    // Before the graph first reads it: the add's own publication carries it.
    positioning.updateSoundingSpan (*clip);

    trackAudible.tryEmplace (trackId).first->audible = gain > 0.0f;

    if (const auto existing = clips.find (clipId); existing != clips.end())
    {
        const auto previousTrack = existing->second->trackId;
        retireClip (clipId, *existing->second);
        clips.erase (existing);
        if (previousTrack != trackId)
            forgetTrackIfUnused (previousTrack);
    }

    readAhead.addSource (clip->readAhead());
    const bool audible = isTrackAudible (trackId);
    bool switchedOnLater = false;
    if (! audible)
        clip->resyncPending = true;
    else if (positioning.isGateOpen()
             && positioning.soundsWithin (*clip, positioning.clockPosition(),
                                          positioning.clockPosition() + positioning.startWindowSamples()))
    {
        // About to sound while playing: it reaches the render once primed,
        // so its first block has audio, and the add does not wait for that.
        pendingSwitchOns.push_back ({ clipId, positioning.startPriming (*clip),
                                      juce::Time::getMillisecondCounterHiRes() + primeBudgetMs });
        switchOnTimer.startTimer (1);
        switchedOnLater = true;
    }
    else
    {
        positioning.alignToClock (*clip);
    }

    // Registered last: the first block that renders the clip takes its
    // cursor request, so it starts at that block's clock position.
    if (! switchedOnLater)
        graph.addClipSource (trackId, clipId, &clip->readAhead(), { audible, SourcePreparation::byGraph });
    clips.emplace (clipId, std::move (clip));
    positioning.noteClipAdded();
    activity.hasClips.store (! clips.empty());
    return true;
}

bool ClipPlayer::moveClipToTrack (const juce::String& clipId, const juce::String& trackId)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* clip = findClip (clips, clipId);
    if (clip == nullptr || trackId.isEmpty())
    {
        logMessage (logWarn, "engine", "moveClipToTrack invalid clip or track id");
        return false;
    }
    if (clip->trackId == trackId)
        return true;

    forgetPendingSwitchOn (clipId);
    graph.removeClipSource (clipId, &clip->readAhead(), false);
    const auto previousTrack = clip->trackId;
    clip->trackId = trackId;

    const bool audible = isTrackAudible (trackId);
    if (audible && positioning.isGateOpen())
    {
        if (! positioning.primeAndAlignToClock (*clip, juce::Time::getMillisecondCounterHiRes() + primeBudgetMs))
            logMessage (logWarn, "engine", "moved track prefetch incomplete id=" + trackId);
        clip->resyncPending = false;
    }
    else if (audible)
    {
        positioning.alignToClock (*clip);
        clip->resyncPending = false;
    }
    else
    {
        clip->resyncPending = true;
    }

    graph.addClipSource (trackId, clipId, &clip->readAhead(), { audible, SourcePreparation::byOwner });
    forgetTrackIfUnused (previousTrack);
    logMessage (logInfo, "engine", "moveClipToTrack id=" + clipId + " trackId=" + trackId);
    return true;
}

bool ClipPlayer::removeClip (const juce::String& clipId)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto found = clips.find (clipId);
    if (found == clips.end())
    {
        logMessage (logWarn, "engine", "removeClip unknown id=" + clipId);
        return false;
    }

    const auto trackId = found->second->trackId;
    retireClip (clipId, *found->second);
    clips.erase (found);
    forgetTrackIfUnused (trackId);
    activity.hasClips.store (! clips.empty());
    logMessage (logInfo, "engine", "removeClip id=" + clipId);
    return true;
}

int ClipPlayer::removeClips (const juce::StringArray& clipIds)
{
    JUCE_ASSERT_MESSAGE_THREAD
    std::vector<EngineClips::iterator> removed;
    std::vector<BusGraph::ClipSourceRef> sources;
    std::set<juce::String> tracks, seen;
    for (const auto& clipId : clipIds)
        if (const auto found = clips.find (clipId); found != clips.end() && seen.insert (clipId).second)
        {
            removed.push_back (found);
            sources.push_back ({ clipId, &found->second->readAhead() });
            tracks.insert (found->second->trackId);
        }
    if (removed.empty())
        return 0;

    // One render without them all, then each clip's retirement as retireClip does it.
    graph.removeClipSources (sources, true);
    for (const auto& found : removed)
    {
        auto& clip = *found->second;
        forgetPendingSwitchOn (found->first);
        dropWarpBuild (clip);
        auto& scheduler = schedulerOf (clip);
        scheduler.removeSource (clip.readAhead());
        graph.retire (std::make_unique<std::shared_ptr<ClipChain>> (clip.chain));
        scheduler.retire (std::make_unique<std::shared_ptr<ClipChain>> (std::move (clip.chain)));
        clips.erase (found);
    }
    for (const auto& trackId : tracks)
        forgetTrackIfUnused (trackId);
    activity.hasClips.store (! clips.empty());
    logMessage (logInfo, "engine", "removeClips count=" + juce::String ((int) removed.size()));
    return (int) removed.size();
}

bool ClipPlayer::setClipGain (const juce::String& clipId, float gain)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* clip = findClip (clips, clipId);
    if (clip == nullptr)
    {
        logMessage (logWarn, "engine", "setClipGain unknown id=" + clipId);
        return false;
    }
    clip->readAhead().setGain (clampClipGain (gain));
    if (isLogged (logDebug))
        logMessage (logDebug, "engine", "setClipGain id=" + clipId + " gain=" + juce::String (gain));
    return true;
}

double ClipPlayer::getClipSourceLengthMs (const juce::String& clipId) const
{
    const auto* clip = findClip (clips, clipId);
    if (clip == nullptr || clip->fileLengthSamples <= 0)
        return 0.0;
    return (double) clip->fileLengthSamples * 1000.0 / clip->fileRateHz;
}

juce::String ClipPlayer::describeAudioMissingFromFile (const juce::String& clipId) const
{
    const auto* clip = findClip (clips, clipId);
    if (clip == nullptr || clip->fileClaimedLengthSamples <= clip->fileLengthSamples)
        return {};
    // A region without a length is the whole file, as far as its header claims.
    const auto& timing = clip->timing;
    const auto regionEndSamples = timing.lengthSamples > 0 ? timing.inPointSamples + timing.lengthSamples
                                                           : clip->fileClaimedLengthSamples;
    if (regionEndSamples <= clip->fileLengthSamples)
        return {};
    const auto seconds = [rateHz = clip->fileRateHz] (int64_t samples) { return juce::String ((double) samples / rateHz, 2); };
    return "the file holds " + seconds (clip->fileLengthSamples) + " s of the " + seconds (clip->fileClaimedLengthSamples)
           + " s its header claims";
}

void ClipPlayer::reportUnopenableFiles()
{
    JUCE_ASSERT_MESSAGE_THREAD
    for (const auto& failure : files->takeOpenFailures())
        logMessage (logWarn, "engine", "cannot open " + failure.path + " to play it: " + failure.reason
                                           + " (its clips stay silent until it opens)");
}

uint64_t ClipPlayer::getClipStarvationCount (const juce::String& clipId) const
{
    const auto* clip = findClip (clips, clipId);
    return clip != nullptr ? clip->readAhead().getStarvationCount() : 0;
}

uint64_t ClipPlayer::getClipSoundingBlockCount (const juce::String& clipId) const
{
    const auto* clip = findClip (clips, clipId);
    return clip != nullptr ? clip->readAhead().getSoundingBlockCount() : 0;
}

int64_t ClipPlayer::getClipWarpUnderrunCount (const juce::String& clipId) const
{
    const auto* clip = findClip (clips, clipId);
    return clip != nullptr && clip->chain->stretcher != nullptr ? clip->chain->stretcher->underruns.load() : 0;
}

//==============================================================================
void ClipPlayer::setTrackAudible (const juce::String& trackId, bool audible)
{
    setTracksAudible ({ { trackId, audible } });
}

void ClipPlayer::setTracksAudible (const std::vector<TrackAudibility>& changes)
{
    JUCE_ASSERT_MESSAGE_THREAD
    // A solo changes every track: each one's state is asked for this many
    // tracks ahead, so its cache miss is over by the time it is read.
    constexpr size_t prefetchAhead = 8;
    const bool playing = positioning.isGateOpen();
    const auto call = ++audibilityCalls;
    // In the order of each track's last switch-on; a later switch-off blanks
    // its entry, found through the track's state: a solo of tens of
    // thousands of tracks must not search the list once per track.
    std::vector<juce::String> switchedOn;
    // Switched off together after the loop: one publication for all.
    std::vector<juce::String> switchedOff;
    for (size_t change = 0; change < changes.size(); ++change)
    {
        if (change + prefetchAhead < changes.size())
            trackAudible.prefetch (changes[change + prefetchAhead].trackId);
        const auto& [trackId, audible] = changes[change];
        if (trackId.isEmpty())
            continue;
        const auto [known, isNew] = trackAudible.tryEmplace (trackId);
        auto& state = *known;
        if (! isNew && state.audible == audible)
            continue;

        state.audible = audible;
        pendingDeactivations.erase (trackId);
        if (state.switchedOnInCall == call)
        {
            switchedOn[state.switchedOnAt] = {};
            state.switchedOnInCall = 0;
        }

        if (audible)
        {
            // Off while its clips are lined up: a block in between would play them
            // from wherever their cursors were left.
            switchedOff.push_back (trackId);
            state.switchedOnInCall = call;
            state.switchedOnAt = (uint32_t) switchedOn.size();
            switchedOn.push_back (trackId);
        }
        else if (playing)
        {
            // The audio thread renders the track once more so its clips ramp out.
            graph.requestTrackDeactivation (trackId);
            pendingDeactivations.insert (trackId);
            if (! trackBypassTimer.isTimerRunning())
                trackBypassTimer.startTimer (trackBypassIntervalMs);
        }
        else
        {
            switchedOff.push_back (trackId);
        }
    }
    // Before a switched-on track's clips are lined up. A track switched off
    // here after its request above is off at once either way.
    graph.setTracksActive (switchedOff, false);
    switchedOn.erase (std::remove (switchedOn.begin(), switchedOn.end(), juce::String()), switchedOn.end());
    if (switchedOn.empty())
        return;

    // Every clip starts buffering before any is waited for: the read-ahead
    // fills them side by side, and all of them share the one deadline.
    std::vector<std::pair<EngineClip*, int64_t>> priming;
    for (auto& [clipId, clip] : clips)
    {
        if (const auto* track = trackAudible.find (clip->trackId); track == nullptr || track->switchedOnInCall != call)
            continue;
        if (playing)
            priming.emplace_back (clip.get(), positioning.startPriming (*clip));
        else
        {
            positioning.alignToClock (*clip);
        }
        clip->resyncPending = false;
    }

    const double deadlineMs = juce::Time::getMillisecondCounterHiRes() + primeBudgetMs;
    std::unordered_set<juce::String> incomplete;
    for (auto& [clip, primedFrom] : priming)
        if (! positioning.finishPrimingAtClock (*clip, primedFrom, deadlineMs))
            incomplete.insert (clip->trackId);

    for (const auto& trackId : switchedOn)
        if (incomplete.count (trackId) != 0)
            logMessage (logWarn, "engine", "track unmute prefetch incomplete id=" + trackId);
    graph.setTracksActive (switchedOn, true);
}

bool ClipPlayer::isTrackAudible (const juce::String& trackId) const
{
    const auto* found = trackAudible.find (trackId);
    return found == nullptr || found->audible;
}

void ClipPlayer::completePendingDeactivations()
{
    JUCE_ASSERT_MESSAGE_THREAD
    const bool playing = positioning.isGateOpen();
    for (auto it = pendingDeactivations.begin(); it != pendingDeactivations.end();)
    {
        if (! playing)
        {
            graph.setTrackActive (*it, false);
            it = pendingDeactivations.erase (it);
        }
        else if (graph.completeTrackDeactivation (*it))
            it = pendingDeactivations.erase (it);
        else
            ++it;
    }
    if (pendingDeactivations.empty())
        trackBypassTimer.stopTimer();
}

bool ClipPlayer::primeClipSources (int budgetMs)
{
    JUCE_ASSERT_MESSAGE_THREAD
    positioning.moveLookAheadWindow();
    if (! positioning.waitForAudibleClips (budgetMs, ReadAheadSource::maxPrimeWantSamples))
        return false;
    if (onClipsPrimed)
        onClipsPrimed();
    return true;
}

//==============================================================================
// Positioning.

void ClipPlayer::collectRetired()
{
    JUCE_ASSERT_MESSAGE_THREAD
    readAhead.collect();
    for (auto* scheduler : spreadSchedulers)
        scheduler->collect();
}

void ClipPlayer::logWarpPressure()
{
    JUCE_ASSERT_MESSAGE_THREAD
    int warpedClips = 0;
    int64_t underruns = 0;
    double slowestFactor = 0.0, combinedLoad = 0.0;
    for (const auto& [clipId, clip] : clips)
    {
        const auto* stretcher = clip->chain->stretcher.get();
        if (stretcher == nullptr)
            continue;
        ++warpedClips;
        underruns += stretcher->underruns.load();
        const auto ticks = stretcher->processingTicks.load();
        const auto frames = stretcher->framesRendered.load();
        const double rateHz = stretcher->getSampleRateHz();
        if (ticks > 0 && frames > 0 && rateHz > 0.0)
        {
            // Seconds of audio made per second of processing.
            const double factor = (double) frames / (juce::Time::highResolutionTicksToSeconds (ticks) * rateHz);
            slowestFactor = slowestFactor > 0.0 ? std::min (slowestFactor, factor) : factor;
            combinedLoad += 1.0 / factor;
        }
    }
    if (warpedClips == 0)
        return;

    if (previewWarpUnderruns)
        underruns += previewWarpUnderruns();
    const auto previous = std::exchange (lastWarpUnderruns, underruns);
    const auto grown = underruns > previous ? underruns - previous : 0;
    if (grown > 0 || combinedLoad >= 0.5)
        logMessage (logWarn, "engine", "warp under pressure: clips=" + juce::String (warpedClips)
                                           + " unfilledBlocks=" + juce::String (grown)
                                           + " slowestRealtimeFactor=" + juce::String (slowestFactor, 2)
                                           + " combinedThreadLoad=" + juce::String (combinedLoad, 2));
}

void ClipPlayer::logReadAheadStarvation()
{
    JUCE_ASSERT_MESSAGE_THREAD
    int starvedClips = 0;
    uint64_t starvedBlocks = 0;
    for (const auto& [clipId, clip] : clips)
    {
        const auto count = clip->readAhead().getStarvationCount();
        const auto previous = std::exchange (clip->starvationsReported, count);
        if (count > previous)
        {
            ++starvedClips;
            starvedBlocks += count - previous;
        }
    }
    if (starvedClips > 0)
        logMessage (logWarn, "engine", "read-ahead starved: clips=" + juce::String (starvedClips)
                                           + " blocks=" + juce::String ((juce::int64) starvedBlocks));
}

//==============================================================================
// Parameters.

bool ClipPlayer::setClipPosition (const juce::String& clipId, double positionMs)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* clip = findClip (clips, clipId);
    if (clip == nullptr)
        return false;
    clip->timing.startSamples = timelineMsToSamples (std::max (positionMs, 0.0), clip->fileRateHz);
    clip->source().setTiming (clip->timing);
    clip->source().requestWarpResync();
    positioning.resync (*clip);
    return true;
}

bool ClipPlayer::setClipTrim (const juce::String& clipId, double offsetMs, double inMs, double durationMs)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* clip = findClip (clips, clipId);
    if (clip == nullptr)
        return false;
    const double rate = clip->fileRateHz;
    // The window a pattern replays over is made from the in-point and length.
    if (clip->chain->scratchReplay != nullptr)
        planScratchAudio (clipId, *clip);
    clip->timing = { timelineMsToSamples (std::max (offsetMs, 0.0), rate), timelineMsToSamples (std::max (inMs, 0.0), rate),
                     timelineMsToSamples (std::max (durationMs, 0.0), rate) };
    clip->source().setTiming (clip->timing);
    // A warped clip's stretcher holds audio from the old in-point: it must
    // seek to the new one, as after a move.
    clip->source().requestWarpResync();
    positioning.resync (*clip);
    return true;
}

bool ClipPlayer::setClipReversed (const juce::String& clipId, bool reversed)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* clip = findClip (clips, clipId);
    if (clip == nullptr)
        return false;
    logMessage (logInfo, "engine", "setClipReversed id=" + clipId + " reversed=" + (reversed ? "1" : "0")
                                       + " playing=" + (positioning.isGateOpen() ? "1" : "0"));
    if (clip->chain->scratchReplay != nullptr)
        planScratchAudio (clipId, *clip);
    clip->source().setReversed (reversed);
    positioning.resync (*clip);
    return true;
}

bool ClipPlayer::setClipEnvelope (const juce::String& clipId, const juce::Array<juce::var>& points)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* clip = findClip (clips, clipId);
    if (clip == nullptr)
        return false;
    auto envelope = std::make_unique<ClipEnvelope> (parseEnvelopePoints (points));
    const bool published = envelope->isUsable();
    logMessage (logInfo, "engine", "setClipEnvelope id=" + clipId + " " + describeEnvelope (*envelope) + " published="
                                       + (published ? "1" : "0") + " playing=" + (positioning.isGateOpen() ? "1" : "0"));
    if (! published)
        envelope.reset();
    publishReplacing (*clip, clip->chain->envelope, std::move (envelope),
                      [&clip] (const ClipEnvelope* next) { return clip->source().setEnvelope (next); });
    positioning.resync (*clip);
    return true;
}

bool ClipPlayer::setClipTransitionFades (const juce::String& clipId, bool hasFadeIn, double fadeInStartMs,
                                         double fadeInEndMs, bool hasFadeOut, double fadeOutStartMs,
                                         double fadeOutEndMs, int fadeInShape, int fadeOutShape)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* clip = findClip (clips, clipId);
    if (clip == nullptr)
        return false;
    const double rate = clip->fileRateHz;
    auto fades = std::make_unique<ClipFadeRegions>();
    fades->fadeInStartSamples = timelineMsToSamples (std::max (fadeInStartMs, 0.0), rate);
    fades->fadeInEndSamples = timelineMsToSamples (std::max (fadeInEndMs, 0.0), rate);
    fades->hasFadeIn = hasFadeIn && fades->fadeInEndSamples > fades->fadeInStartSamples;
    fades->fadeInShape = fadeShapeFromCode (fadeInShape);
    fades->fadeOutStartSamples = timelineMsToSamples (std::max (fadeOutStartMs, 0.0), rate);
    fades->fadeOutEndSamples = timelineMsToSamples (std::max (fadeOutEndMs, 0.0), rate);
    fades->hasFadeOut = hasFadeOut && fades->fadeOutEndSamples > fades->fadeOutStartSamples;
    fades->fadeOutShape = fadeShapeFromCode (fadeOutShape);
    if (! fades->hasFadeIn && ! fades->hasFadeOut)
        fades.reset();
    // Every transition edit pushes the fades of every clip in the project;
    // re-buffering a clip whose fades stayed as they were would only risk a
    // dropout in it while it plays.
    if (haveSameFades (fades.get(), clip->chain->fades.get()))
        return true;
    publishReplacing (*clip, clip->chain->fades, std::move (fades),
                      [&clip] (const ClipFadeRegions* next) { return clip->source().setFades (next); });
    positioning.resync (*clip);
    return true;
}

bool ClipPlayer::setClipBackspin (const juce::String& clipId, double seconds, double speed, double curve)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* clip = findClip (clips, clipId);
    if (clip == nullptr)
        return false;
    auto backspin = std::make_unique<BackspinSettings> (makeBackspinSettings (seconds, speed, curve, clip->fileRateHz));
    logMessage (logInfo, "engine", "setClipBackspin id=" + clipId + " seconds=" + juce::String (seconds, 6)
                                       + " samples=" + juce::String (backspin->lengthSamples)
                                       + " speed=" + juce::String (speed, 6) + " curve=" + juce::String (curve, 6)
                                       + " playing=" + (positioning.isGateOpen() ? "1" : "0"));
    if (backspin->isOn())
        publishReplacing (*clip, clip->chain->brake, std::unique_ptr<BrakeSettings>(),
                          [&clip] (const BrakeSettings* next) { return clip->source().setBrake (next); });
    else
        backspin.reset();
    publishReplacing (*clip, clip->chain->backspin, std::move (backspin),
                      [&clip] (const BackspinSettings* next) { return clip->source().setBackspin (next); });
    positioning.resync (*clip);
    return true;
}

bool ClipPlayer::setClipBrake (const juce::String& clipId, double seconds, double curve)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* clip = findClip (clips, clipId);
    if (clip == nullptr)
        return false;
    auto brake = std::make_unique<BrakeSettings> (makeBrakeSettings (seconds, curve, clip->fileRateHz));
    logMessage (logInfo, "engine", "setClipBrake id=" + clipId + " seconds=" + juce::String (seconds, 6)
                                       + " samples=" + juce::String (brake->lengthSamples)
                                       + " playing=" + (positioning.isGateOpen() ? "1" : "0"));
    if (brake->isOn())
        publishReplacing (*clip, clip->chain->backspin, std::unique_ptr<BackspinSettings>(),
                          [&clip] (const BackspinSettings* next) { return clip->source().setBackspin (next); });
    else
        brake.reset();
    publishReplacing (*clip, clip->chain->brake, std::move (brake),
                      [&clip] (const BrakeSettings* next) { return clip->source().setBrake (next); });
    positioning.resync (*clip);
    return true;
}

bool ClipPlayer::setClipScratchPattern (const juce::String& clipId,
                                        const std::shared_ptr<const PatternReplaySnapshot>& pattern)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* clip = findClip (clips, clipId);
    if (clip == nullptr)
        return false;
    // The chain owns its own copy, retired like a stop's settings once no
    // render can still reach it.
    auto replay = pattern != nullptr ? std::make_unique<PatternReplaySnapshot> (*pattern) : nullptr;
    if (replay != nullptr)
        planScratchAudio (clipId, *clip);
    publishReplacing (*clip, clip->chain->scratchReplay, std::move (replay),
                      [&clip] (const PatternReplaySnapshot* next) { return clip->source().setScratchReplay (next); });
    if (clip->chain->scratchReplay == nullptr)
        dropScratchAudio (*clip);
    positioning.resync (*clip);
    return true;
}

void ClipPlayer::setScratchAudioPlanner (ScratchAudioPlanner planner, ScratchAudioLane lane)
{
    JUCE_ASSERT_MESSAGE_THREAD
    scratchAudioPlanner = std::move (planner);
    scratchAudioLane = std::move (lane);
}

std::vector<ClipPlayer::ClipAudioFailure> ClipPlayer::getScratchAudioFailures() const
{
    std::vector<ClipAudioFailure> failures;
    for (const auto& [clipId, clip] : clips)
        if (clip->isAwaitingScratchAudio() && clip->scratchAudioFailure.isNotEmpty())
            failures.push_back ({ clipId, clip->scratchAudioFailure });
    return failures;
}

std::optional<ClipPlayer::ClipAudioFailure> ClipPlayer::findClipOfUnopenedFile() const
{
    const auto failure = files->getFirstOpenFailure();
    if (! failure.has_value())
        return std::nullopt;
    // The first clip in id order: the same file fails a render the same way each time.
    const juce::String* firstId = nullptr;
    for (const auto& [clipId, clip] : clips)
        if (clip->filePath == failure->path && (firstId == nullptr || clipId < *firstId))
            firstId = &clipId;
    return ClipAudioFailure { firstId != nullptr ? *firstId : juce::String(), failure->reason };
}

juce::String unopenedSourceText (const juce::String& clipId, const juce::String& reason)
{
    return "Could not open source for clip " + clipId + (reason.isNotEmpty() ? ": " + reason : juce::String());
}

void ClipPlayer::planScratchAudio (const juce::String& clipId, EngineClip& clip)
{
    auto job = scratchAudioPlanner ? scratchAudioPlanner (clipId) : ScratchAudioJob {};
    if (! job.make)
        return dropScratchAudio (clip);
    // The audio it has or awaits: nothing to make again, unless that failed.
    if (job.key == clip.scratchAudioKey && clip.scratchAudioFailure.isEmpty())
        return;

    clip.scratchAudioKey = job.key;
    clip.scratchAudioFailure = {};
    // Silent first, then the old audio goes: no render plays the file, or
    // audio of the clip as it was, meanwhile.
    clip.source().setAwaitingScratchAudio (true);
    publishReplacing (clip, clip.chain->scratchAudio, std::unique_ptr<ScratchReplayAudio>(),
                      [&clip] (const ScratchReplayAudio* next) { return clip.source().setScratchAudio (next); });
    const ScratchAudioLane lane = scratchAudioLane ? scratchAudioLane
                                                   : [&pool = warpBuilds] (PoolJob poolJob, JobRecipients recipients)
                                                     { runPoolJob (pool, std::move (poolJob), std::move (recipients)); };
    // What the read-ahead holds was made from the audio that went.
    positioning.resync (clip);
    logMessage (logInfo, "scratch-replay", "clip " + clipId + " replay audio queued");
    // Delivered only while the clip's slot, and so the clip and the player, exist.
    clip.scratchAudioBuild.request (job, lane, [this, clipId, &clip] (bool made, ScratchReplayAudio audio, const juce::String& error)
                                    { installScratchAudio (clipId, clip, made, std::move (audio), error); });
}

void ClipPlayer::dropScratchAudio (EngineClip& clip)
{
    clip.scratchAudioBuild.cancel();
    clip.scratchAudioKey = {};
    clip.scratchAudioFailure = {};
    publishReplacing (clip, clip.chain->scratchAudio, std::unique_ptr<ScratchReplayAudio>(),
                      [&clip] (const ScratchReplayAudio* next) { return clip.source().setScratchAudio (next); });
    clip.source().setAwaitingScratchAudio (false);
}

void ClipPlayer::installScratchAudio (const juce::String& clipId, EngineClip& clip, bool made, ScratchReplayAudio audio,
                                      const juce::String& error)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (! made)
    {
        // Still awaiting: the pattern stays silent rather than play the file.
        clip.scratchAudioFailure = error;
        logMessage (logWarn, "scratch-replay", "clip " + clipId + " replays silence: its audio could not be prepared: " + error);
        return;
    }
    publishReplacing (clip, clip.chain->scratchAudio, std::make_unique<ScratchReplayAudio> (std::move (audio)),
                      [&clip] (const ScratchReplayAudio* next) { return clip.source().setScratchAudio (next); });
    // Only once the audio is published: a render that sees the wait over must find it.
    clip.source().setAwaitingScratchAudio (false);
    positioning.resync (clip);
    logMessage (logInfo, "scratch-replay", "clip " + clipId + " replay audio ready");
}

bool ClipPlayer::setClipWarp (const juce::String& clipId, std::optional<bool> enabled, std::optional<juce::String> mode,
                              std::optional<double> tempoRatio, std::optional<double> semitones,
                              std::optional<double> cents)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* clip = findClip (clips, clipId);
    if (clip == nullptr)
        return false;
    // The audio a pattern replays over is warped as the document says.
    if (clip->chain->scratchReplay != nullptr)
        planScratchAudio (clipId, *clip);

    if (! enabled.value_or (clip->isWarped()))
    {
        dropWarpBuild (*clip);
        publishReplacing (*clip, clip->chain->stretcher, std::unique_ptr<WarpStretcher>(),
                          [&clip] (WarpStretcher* next) { return clip->source().setStretcher (next); });
        clip->warpMode = {};
        clip->source().setAwaitingStretcher (false);
        positioning.resync (*clip);
        logMessage (logInfo, "engine", "clip warp disabled " + clipId);
        return true;
    }

    if (! isClipWarpable (clipId))
    {
        logMessage (logWarn, "engine", "clip warp rejected " + clipId + ": source has " + juce::String (clip->channels)
                                           + " channels");
        return false;
    }

    // Any name that is not a mode plays (and is kept) as "rhythmic". Without
    // a mode the last one asked for stays: the one being built, if any, else
    // the one in use (taking the one in use would drop a pending build).
    const auto& lastAsked = clip->warpBuild.isPending() ? clip->pendingWarpMode : clip->warpMode;
    const auto requested = parseWarpMode (mode.value_or (lastAsked)).value_or (WarpMode::rhythmic);
    const juce::String modeName = warpModeName (requested);
    const auto ratio = tempoRatio.has_value() && *tempoRatio > 0.0 ? std::optional (WarpStretcher::clampRatio (*tempoRatio))
                                                                   : std::nullopt;
    const auto pitch = semitones.has_value() || cents.has_value()
                           ? std::optional (cents.value_or (0.0) / 100.0 + semitones.value_or (0.0))
                           : std::nullopt;

    if (clip->chain->stretcher == nullptr)
    {
        // Switching warp on: building and priming a stretcher takes tens of
        // milliseconds, so it is built on the pool. The clip is silent until
        // it is in, never heard at the file's tempo meanwhile.
        const bool switchingOn = ! clip->isWarped();
        if (switchingOn)
        {
            clip->requestedTempoRatio = 1.0;
            clip->requestedSemitones = 0.0;
        }
        clip->requestedTempoRatio = ratio.value_or (clip->requestedTempoRatio);
        clip->requestedSemitones = pitch.value_or (clip->requestedSemitones);
        // Another mode while waiting, or a build that came back empty, starts again.
        if (switchingOn || modeName != clip->warpMode || ! clip->warpBuild.isPending())
        {
            clip->warpMode = modeName;
            startWarpBuild (clipId, *clip, requested);
        }
        if (switchingOn)
        {
            clip->source().setAwaitingStretcher (true);
            // What the read-ahead holds was made at the file's tempo.
            positioning.resync (*clip);
        }
        return true;
    }

    if (modeName == clip->warpMode)
    {
        // Back to the mode in use: a build for another one is stale now.
        dropWarpBuild (*clip);
    }
    else if (modeName != clip->pendingWarpMode)
    {
        startWarpBuild (clipId, *clip, requested);
    }

    // A mode change alone plays on with the stretcher in use until its build
    // is in; a new tempo or pitch goes to that stretcher now.
    auto& stretcher = *clip->chain->stretcher;
    if (ratio.has_value())
        stretcher.tempoRatio.store (*ratio);
    if (pitch.has_value())
        stretcher.pitchScale.store (pitchScaleOf (*pitch));
    // A retarget empties the clip's read-ahead: only for a change it must
    // carry. The stretcher starts again where the new ratio places the
    // timeline, even when the read-ahead renders on right where it stopped.
    if (ratio.has_value() || pitch.has_value())
    {
        clip->source().requestWarpResync();
        positioning.resync (*clip, warpChangeLatencySamples);
    }
    return true;
}

juce::String ClipPlayer::getClipWarpMode (const juce::String& clipId) const
{
    const auto* clip = findClip (clips, clipId);
    return clip != nullptr ? clip->warpMode : juce::String();
}

bool ClipPlayer::hasWarpBuildsPending() const
{
    return std::any_of (clips.begin(), clips.end(), [] (const auto& entry)
                        { return entry.second->warpBuild.isPending() || entry.second->scratchAudioBuild.isPending(); });
}

bool ClipPlayer::awaitWarpBuilds (int budgetMs)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const double deadlineMs = juce::Time::getMillisecondCounterHiRes() + std::max (budgetMs, 0);
    const auto remainingMs = [deadlineMs] { return (int) std::ceil (deadlineMs - juce::Time::getMillisecondCounterHiRes()); };
    bool allIn = true;
    // Installing changes no entry of the map, so the walk stays valid. The
    // builds run side by side: waiting for each in turn costs about as long
    // as the slowest. A build that is in is installed here, through the
    // clip's delivery. Awaited with no build under way: it failed, and the
    // clip stays silent.
    for (auto& [clipId, clip] : clips)
    {
        if (clip->isAwaitingStretcher() && clip->warpBuild.isPending())
            clip->warpBuild.deliverWhenBuilt (remainingMs());
        if (clip->isAwaitingScratchAudio() && clip->scratchAudioBuild.isPending())
            clip->scratchAudioBuild.deliverWhenMade (remainingMs());
        allIn = allIn && ! clip->isAwaitingBuild();
    }
    return allIn;
}

void ClipPlayer::startWarpBuild (const juce::String& clipId, EngineClip& clip, WarpMode mode)
{
    clip.pendingWarpMode = warpModeName (mode);
    logMessage (logInfo, "engine", "clip warp build queued " + clipId + " mode=" + clip.pendingWarpMode);

    // A stretcher replacing another takes over its tempo and pitch when it is
    // installed; the first one is built with those asked for so far.
    WarpBuildJob::Settings settings { clip.channels, clip.fileRateHz, ReadAheadSource::chunkSamples, mode, {}, {}, {} };
    if (clip.chain->stretcher == nullptr)
    {
        settings.tempoRatio = clip.requestedTempoRatio;
        settings.semitones = clip.requestedSemitones;
    }
    // Delivered only while the clip's slot, and so the clip and the player, exist.
    clip.warpBuild.request (settings, [this, clipId, &clip] (std::unique_ptr<WarpStretcher> built)
                            { installWarpBuild (clipId, clip, std::move (built)); });
}

void ClipPlayer::installWarpBuild (const juce::String& clipId, EngineClip& clip, std::unique_ptr<WarpStretcher> built)
{
    JUCE_ASSERT_MESSAGE_THREAD
    // Switching warp off drops the build, so a clip that gets one is warped.
    jassert (clip.isWarped());
    const auto mode = std::exchange (clip.pendingWarpMode, {});
    const bool first = clip.chain->stretcher == nullptr;
    if (built == nullptr)
    {
        if (first)
            logMessage (logWarn, "engine", "clip warp failed " + clipId + " mode=" + mode
                                               + ": no stretcher could be built; the clip stays silent");
        else
            logMessage (logWarn, "engine", "clip warp kept " + clipId + " mode=" + clip.warpMode + ": no " + mode
                                               + " stretcher could be built");
        return;
    }

    // The tempo and pitch asked for meanwhile went to the stretcher in use,
    // or were kept for the first one.
    if (first)
    {
        built->tempoRatio.store (clip.requestedTempoRatio);
        built->pitchScale.store (pitchScaleOf (clip.requestedSemitones));
    }
    else
    {
        const auto& current = *clip.chain->stretcher;
        built->tempoRatio.store (current.tempoRatio.load());
        built->pitchScale.store (current.pitchScale.load());
    }
    publishReplacing (clip, clip.chain->stretcher, std::move (built),
                      [&clip] (WarpStretcher* next) { return clip.source().setStretcher (next); });
    clip.warpMode = mode;
    // Only once the stretcher is published: a render that sees the wait over
    // must find it. A clip that was silent waiting starts at once; one that
    // played plays on while the new stretcher starts.
    clip.source().setAwaitingStretcher (false);
    clip.source().requestWarpResync();
    positioning.resync (clip, first ? 0 : warpChangeLatencySamples);
    logMessage (logInfo, "engine", "clip warp built " + clipId + " mode=" + mode);
}

void ClipPlayer::dropWarpBuild (EngineClip& clip)
{
    clip.warpBuild.cancel();
    clip.pendingWarpMode = {};
}

bool ClipPlayer::isClipWarpable (const juce::String& clipId) const
{
    const auto* clip = findClip (clips, clipId);
    return clip != nullptr && clip->channels >= WarpStretcher::minChannels && clip->channels <= WarpStretcher::maxChannels;
}

bool ClipPlayer::resyncClip (const juce::String& clipId)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* clip = findClip (clips, clipId);
    if (clip == nullptr)
        return false;
    positioning.resync (*clip);
    return true;
}

void ClipPlayer::setBackspinDefaults (double seconds, double speed, double curve)
{
    JUCE_ASSERT_MESSAGE_THREAD
    backspinDefaultSeconds = seconds > 0.0 ? seconds : 0.0;
    backspinDefaultSpeed = clampBackspinSpeed (speed);
    backspinDefaultCurve = clampStopCurve (curve);
    logMessage (logInfo, "engine", "setBackspinDefaults seconds=" + juce::String (backspinDefaultSeconds, 6)
                                       + " speed=" + juce::String (backspinDefaultSpeed, 6)
                                       + " curve=" + juce::String (backspinDefaultCurve, 6));
    for (auto& [clipId, clip] : clips)
        if (clip->chain->backspin != nullptr)
            setClipBackspin (clipId, backspinDefaultSeconds, backspinDefaultSpeed, backspinDefaultCurve);
    if (onStopDefaultsChanged)
        onStopDefaultsChanged();
}

void ClipPlayer::setBrakeDefaults (double seconds, double curve)
{
    JUCE_ASSERT_MESSAGE_THREAD
    brakeDefaultSeconds = seconds > 0.0 ? seconds : 0.0;
    brakeDefaultCurve = clampStopCurve (curve);
    logMessage (logInfo, "engine", "setBrakeDefaults seconds=" + juce::String (brakeDefaultSeconds, 6)
                                       + " curve=" + juce::String (brakeDefaultCurve, 6));
    for (auto& [clipId, clip] : clips)
        if (clip->chain->brake != nullptr)
            setClipBrake (clipId, brakeDefaultSeconds, brakeDefaultCurve);
    if (onStopDefaultsChanged)
        onStopDefaultsChanged();
}

//==============================================================================
void ClipPlayer::switchOnPrimedClips()
{
    const auto nowMs = juce::Time::getMillisecondCounterHiRes();
    // The clips primed by now reach the render together: one new render
    // list for all of them, not one per clip (a rebuild while playing adds
    // hundreds this way).
    const BusGraph::AddBatch batch (graph);
    for (auto it = pendingSwitchOns.begin(); it != pendingSwitchOns.end();)
    {
        auto* clip = findClip (clips, it->clipId);
        const bool giveUp = nowMs >= it->giveUpMs;
        if (clip != nullptr && ! positioning.isReadyToSwitchOn (*clip, it->primedFrom, giveUp))
        {
            ++it;
            continue;
        }
        if (clip != nullptr)
        {
            if (giveUp)
                logMessage (logWarn, "engine", "added clip prefetch incomplete id=" + it->clipId);
            graph.addClipSource (clip->trackId, it->clipId, &clip->readAhead(),
                                 { isTrackAudible (clip->trackId), SourcePreparation::byGraph });
        }
        it = pendingSwitchOns.erase (it);
    }
    if (pendingSwitchOns.empty())
        switchOnTimer.stopTimer();
}

void ClipPlayer::forgetPendingSwitchOn (const juce::String& clipId)
{
    pendingSwitchOns.erase (std::remove_if (pendingSwitchOns.begin(), pendingSwitchOns.end(),
                                            [&clipId] (const PendingSwitchOn& pending) { return pending.clipId == clipId; }),
                            pendingSwitchOns.end());
}

void ClipPlayer::retireClip (const juce::String& clipId, EngineClip& clip)
{
    forgetPendingSwitchOn (clipId);
    dropWarpBuild (clip);
    // The graph first, so no block started from now on renders the source;
    // then the scheduler, so no slice started from now on fills it. The
    // chain is shared by the two reclaimers and freed by whichever lets go
    // last: by then neither a block nor a slice can still reach it.
    graph.removeClipSource (clipId, &clip.readAhead(), true);
    auto& scheduler = schedulerOf (clip);
    scheduler.removeSource (clip.readAhead());
    graph.retire (std::make_unique<std::shared_ptr<ClipChain>> (clip.chain));
    scheduler.retire (std::make_unique<std::shared_ptr<ClipChain>> (std::move (clip.chain)));
}

template <typename T, typename Setter>
void ClipPlayer::publishReplacing (const EngineClip& clip, std::unique_ptr<T>& current, std::unique_ptr<T> next,
                                   Setter&& setter)
{
    // The setter's store is sequentially consistent, as retireReplaced needs.
    [[maybe_unused]] const auto* replaced = setter (next.get());
    jassert (replaced == current.get());
    if (auto previous = std::exchange (current, std::move (next)))
        schedulerOf (clip).retireReplaced (std::move (previous));
}

ReadAheadScheduler& ClipPlayer::schedulerOf (const EngineClip& clip)
{
    auto* filling = clip.chain != nullptr ? clip.readAhead().getScheduler() : nullptr;
    return filling != nullptr ? *filling : readAhead;
}

void ClipPlayer::spreadReadAheadOver (const std::vector<ReadAheadScheduler*>& schedulers)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (schedulers.empty())
        return;
    for (auto* scheduler : schedulers)
        if (scheduler != &readAhead
            && std::find (spreadSchedulers.begin(), spreadSchedulers.end(), scheduler) == spreadSchedulers.end())
            spreadSchedulers.push_back (scheduler);

    // The costliest clip first, each to the scheduler with the least work so
    // far: a render goes as fast as its busiest read-ahead thread.
    std::vector<std::pair<int, EngineClip*>> byCost;
    for (auto& [clipId, clip] : clips)
        byCost.emplace_back (readAheadCost (*clip), clip.get());
    std::stable_sort (byCost.begin(), byCost.end(), [] (const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<int64_t> load (schedulers.size(), 0);
    for (const auto& [cost, clip] : byCost)
    {
        const auto lightest = (size_t) std::distance (load.begin(), std::min_element (load.begin(), load.end()));
        load[lightest] += cost;
        auto& from = schedulerOf (*clip);
        auto& to = *schedulers[lightest];
        if (&from == &to)
            continue;
        from.removeSource (clip->readAhead());
        to.addSource (clip->readAhead());
    }
}

void ClipPlayer::forgetTrackIfUnused (const juce::String& trackId)
{
    for (const auto& [clipId, clip] : clips)
        if (clip->trackId == trackId)
            return;
    pendingDeactivations.erase (trackId);
    trackAudible.erase (trackId);
    if (pendingDeactivations.empty())
        trackBypassTimer.stopTimer();
}

} // namespace quorvalen
