// Background tempo detection of library items: one job per item at a time,
// run on the pool over the item's decoded WAV, its result written on the
// message thread unless a tempo was set by hand meanwhile.
#include "library/TempoDetectionJobs.h"

#include "core/Logger.h"
#include "core/PoolJob.h"
#include "core/Replies.h"
#include "library/DecodedAudioCache.h"
#include "library/PlaybackFile.h"
#include "library/TempoJobRegistry.h"
#include "library/tempo/TempoEstimate.h"
#include "project/ProjectState.h"

#include <juce_events/juce_events.h>

#include <memory>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "bpmjob";

/** Clears the item's tempo and notes the analysed WAV, announcing zero tempo;
    `timedOut` only when the analysis ran out of time. */
void applyEmptyTempoAnalysis (const TempoTargets& targets, const juce::String& itemId, const juce::String& playbackFilePath,
                              bool timedOut, std::int64_t generation)
{
    auto& project = targets.project;
    if (generation != targets.registry.manualTempoGeneration (itemId))
    {
        logMessage (logInfo, logTag, "discarded empty analysis for itemId=" + itemId + " \xe2\x80\x94 tempo was set by hand while detecting");
        if (playbackFilePath.isNotEmpty())
            project.setLibraryItemPlaybackFilePath (itemId, playbackFilePath);
        return;
    }

    project.clearLibraryItemTempo (itemId);
    if (playbackFilePath.isNotEmpty())
        project.setLibraryItemPlaybackFilePath (itemId, playbackFilePath);

    auto* payload = new juce::DynamicObject();
    payload->setProperty ("itemId", itemId);
    payload->setProperty ("bpm", 0.0);
    payload->setProperty ("beatAnchorSec", 0.0);
    payload->setProperty ("beats", juce::Array<juce::var>());
    payload->setProperty ("variableTempo", false);
    payload->setProperty ("playbackFilePath", playbackFilePath);
    if (timedOut)
        payload->setProperty ("timedOut", true);
    targets.replies.broadcast ("LIBRARY_ITEM_ANALYSIS", juce::var (payload));
}

void onTempoDetected (const TempoTargets& targets, const ItemTempo& tempo, std::int64_t generation)
{
    if (generation == targets.registry.manualTempoGeneration (tempo.itemId))
    {
        applyTempoAnalysis (targets, tempo, TempoOrigin::detected, true, TempoUndo::ownStep);
    }
    else
    {
        logMessage (logInfo, logTag, "discarded detected bpm for itemId=" + tempo.itemId + " \xe2\x80\x94 tempo was set by hand while detecting");
        if (tempo.playbackFilePath.isNotEmpty())
            targets.project.setLibraryItemPlaybackFilePath (tempo.itemId, tempo.playbackFilePath);
    }
}

/** One detection, run on the pool: the item's decoded WAV analysed, the
    result handed to the message thread. The item stays in flight until its
    completion has run there; a completion dropped because the project or the
    replies are gone leaves it in flight, with nobody left to ask again. */
class TempoDetection
{
public:
    TempoDetection (juce::String item, juce::File source, const TempoJobOwners& jobOwners, std::int64_t noted, bool redecode)
        : itemId (std::move (item)), file (std::move (source)), owners (jobOwners), generation (noted), forced (redecode)
    {
    }

    void run (const JobContext& context) const
    {
        logMessage (logInfo, logTag, "start itemId=" + itemId + " file=" + file.getFileName());
        if (context.stopRequested())
            return stop();

        const auto stopRequested = context.stopCheck();
        const auto decoded = forced ? owners.decodedCache.forceRedecode (file, owners.formats, stopRequested)
                                    : owners.decodedCache.getOrDecode (file, owners.formats, stopRequested);
        const auto analysable = decoded.existsAsFile() && decoded.hasFileExtension ("wav") ? decoded : juce::File();
        // A decode cut short by the stop request is no failure to report.
        if (analysable == juce::File() && context.stopRequested())
            return stop();

        bool timedOut = false;
        if (analysable == juce::File())
        {
            logMessage (logWarn, logTag, "no decoded WAV to analyse for itemId=" + itemId + " file=" + file.getFileName()
                                             + " \xe2\x80\x94 skipping tempo detection");
        }
        else
        {
            TempoAnalysisOptions options;
            options.stopRequested = stopRequested;
            auto estimate = estimateTempo (analysable, owners.formats, options);
            if (estimate.cancelled || context.stopRequested())
                return stop();

            if (estimate.bpm > 0.0)
            {
                ItemTempo tempo { itemId, estimate.bpm, std::move (estimate.beats), estimate.beatAnchorSec,
                                  estimate.variableTempo, estimate.lowConfidence, analysable.getFullPathName() };
                context.deliver ([targets = owners.targets, tempo = std::move (tempo), noted = generation]
                                 {
                                     onTempoDetected (targets, tempo, noted);
                                     targets.registry.end (tempo.itemId);
                                 });
                return;
            }
            timedOut = estimate.timedOut;
        }

        logMessage (logInfo, logTag, juce::String (timedOut ? "tempo detection timed out" : "no plausible BPM") + " for itemId=" + itemId);
        context.deliver ([targets = owners.targets, item = itemId,
                          path = analysable == juce::File() ? juce::String() : analysable.getFullPathName(), timedOut,
                          noted = generation] { applyEmptyTempoAnalysis (targets, item, path, timedOut, noted); });
        owners.targets.registry.end (itemId);
    }

    /** Shut-down or a removed item: nothing is reported, and the item is free. */
    void stop() const
    {
        logMessage (logInfo, logTag, "detection stopped for itemId=" + itemId);
        owners.targets.registry.end (itemId);
    }

    const juce::String itemId;
    const juce::File file;
    const TempoJobOwners owners;
    const std::int64_t generation;
    const bool forced;
};

void queueDetection (const juce::String& itemId, const juce::File& file, const TempoJobOwners& owners,
                     std::int64_t generation, bool forced)
{
    const auto detection = std::make_shared<const TempoDetection> (itemId, file, owners, generation, forced);
    PoolJob job;
    job.name = "tempo-detection";
    job.logTag = logTag;
    job.failureText = "detection for itemId=" + itemId + " failed";
    job.work = [detection] (const JobContext& context) { detection->run (context); };
    job.onFailure = [detection] (const JobContext&) { detection->owners.targets.registry.end (detection->itemId); };
    job.cancelled = [detection] { return detection->owners.targets.registry.isCancelled (detection->itemId); };
    runPoolJob (owners.pool, std::move (job), JobRecipients (owners.targets.project, owners.targets.replies));
}
} // namespace

void startTempoDetection (const juce::String& filePath, const TempoJobOwners& owners)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (filePath.isEmpty())
        return;

    auto& project = owners.targets.project;
    const auto itemId = project.findLibraryItemIdForFile (filePath);
    if (itemId.isEmpty() || project.getSourceBpmForFile (filePath) > 0.0)
        return;

    if (const auto sourceId = project.getDerivedSourceItemId (itemId); sourceId.isNotEmpty())
    {
        inheritTempoFromSource (owners.targets, itemId, sourceId, true);
        logMessage (logInfo, logTag, "skipped detection for derived itemId=" + itemId + " \xe2\x80\x94 inherited tempo from " + sourceId);
        return;
    }

    const auto generation = owners.targets.registry.tryBegin (itemId);
    if (! generation)
    {
        logMessage (logDebug, logTag, "skip duplicate in-flight itemId=" + itemId);
        return;
    }

    const auto playbackPath = resolvePlaybackFile (filePath, project, owners.decodedCache);
    if (! juce::File::isAbsolutePath (playbackPath))
    {
        owners.targets.registry.end (itemId);
        return;
    }
    queueDetection (itemId, juce::File (playbackPath), owners, *generation, false);
}

void startTempoReanalysis (const juce::String& itemId, const juce::String& filePath, const TempoJobOwners& owners)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (itemId.isEmpty() || filePath.isEmpty())
        return;

    const auto generation = owners.targets.registry.tryBegin (itemId);
    if (! generation)
    {
        logMessage (logDebug, logTag, "skip duplicate in-flight reanalysis itemId=" + itemId);
        return;
    }

    auto& project = owners.targets.project;
    project.clearLibraryItemTempo (itemId);

    // A re-decode of the decoded copy would give back the copy itself (it is a
    // WAV already): the fresh decode has to start from the item's own source.
    const auto sourcePath = project.getLibraryItemFilePath (itemId);
    const auto analysed = sourcePath.isNotEmpty() && juce::File::isAbsolutePath (sourcePath) ? sourcePath : filePath;
    queueDetection (itemId, juce::File (analysed), owners, *generation, true);
}

void cancelTempoDetection (const juce::String& itemId, TempoJobRegistry& registry)
{
    registry.cancel (itemId);
}

} // namespace quorvalen
