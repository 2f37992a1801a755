// Writing a library item's tempo into the project and following it: the
// item's fields, the frontend's "LIBRARY_ITEM_ANALYSIS", the clips warped to
// the item's tempo, and the one-time seeding of the project tempo.
#include "library/TempoApply.h"

#include "core/Logger.h"
#include "core/Replies.h"
#include "engine/AudioEngine.h"
#include "engine/clips/ClipPlayer.h"
#include "library/TempoJobRegistry.h"
#include "project/BeatRepeatSync.h"
#include "project/JobCompletion.h"
#include "project/ProjectIds.h"
#include "project/ProjectState.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "bpmjob";
// Caps the loop in buildBeatGrid; at 120 BPM, 100000 beats cover 50000 seconds, nearly 14 hours.
constexpr int maxGridBeats = 100000;

juce::Array<double> toArray (const std::vector<double>& values)
{
    juce::Array<double> array;
    array.ensureStorageAllocated ((int) values.size());
    for (auto value : values)
        array.add (value);
    return array;
}

juce::var numbersVar (const std::vector<double>& values)
{
    juce::Array<juce::var> array;
    array.ensureStorageAllocated ((int) values.size());
    for (auto value : values)
        array.add (value);
    return juce::var (std::move (array));
}

// The musical length comes from the project, not from `tempo`, so it has to be stored before this
// runs. The path and the manual flag are left out when they don't apply, rather than sent empty or
// false.
void broadcastItemAnalysis (const TempoTargets& targets, const ItemTempo& tempo, TempoOrigin origin)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("itemId", tempo.itemId);
    payload->setProperty ("bpm", tempo.bpm);
    payload->setProperty ("beatAnchorSec", tempo.beatAnchorSec);
    payload->setProperty ("beats", numbersVar (tempo.beats));
    payload->setProperty ("variableTempo", tempo.variableTempo);
    payload->setProperty ("lowConfidence", tempo.lowConfidence);
    payload->setProperty ("musicalBeats", targets.project.getLibraryItemMusicalBeats (tempo.itemId));
    if (tempo.playbackFilePath.isNotEmpty())
        payload->setProperty ("playbackFilePath", tempo.playbackFilePath);
    if (origin == TempoOrigin::manual)
        payload->setProperty ("manual", true);
    targets.replies.broadcast ("LIBRARY_ITEM_ANALYSIS", juce::var (payload));
}

/** One clip of the re-warp pass: clips whose tempo the item owns follow the
    project tempo, unless they carry a ratio of their own or have warp off. */
void applyAutoWarpToClip (const TempoTargets& targets, const WarpClipInfo& info, const juce::String& analysedItemId,
                          double projectBpm, AutoWarpCounts& counts)
{
    // The tempo may belong to an item other than the clip's own, so the clip is matched by the
    // resolved owner. Clips with a different owner leave the counts untouched.
    const auto owner = targets.project.resolveTempoOwner (info.libraryItemId);
    if (owner.ownerItemId != analysedItemId)
        return;

    // Tested before the pending state, so a ratio set on the clip wins even while an automatic
    // warp is still pending.
    if (info.hasTempoRatio)
    {
        ++counts.pinned;
        return;
    }

    if (owner.bpm <= 0.0)
        return;

    // The speed factor that brings the item to the project tempo: an item at 100 BPM in a project
    // at 120 gives 1.2. The check above keeps the divisor above zero.
    const auto ratio = projectBpm / owner.bpm;

    if (info.pendingAutoWarp)
    {
        // The project gets no ratio while the engine gets the computed one. With a ratio stored,
        // the clip would count as pinned on the next pass and stop following the project tempo.
        targets.project.setClipWarp (info.clipId, true, juce::String ("rhythmic"), std::nullopt, false, std::nullopt,
                                     std::nullopt, false);
        targets.clips.setClipWarp (info.clipId, true, juce::String ("rhythmic"), ratio, std::nullopt, std::nullopt);
    }
    else if (! info.warpEnabled)
    {
        ++counts.unwarped;
        return;
    }
    else
    {
        // Only the engine needs the new ratio here; the clip's own mode, semitones and cents are
        // passed back so the re-warp keeps them.
        targets.clips.setClipWarp (info.clipId, true, info.warpMode, ratio, info.semitones, info.cents);
    }

    ++counts.warped;
    // The payload is read back from the project, so it has to be built after the writes above.
    targets.replies.broadcast ("CLIP_WARP_APPLIED", buildClipWarpAppliedPayload (targets.project, info.clipId));
}

// Runs its guards in order and logs the first that fails; nothing is written until all of them
// pass.
bool seedProjectBpm (const juce::String& itemId, ProjectState& project, Replies& replies)
{
    logMessage (logInfo, logTag, "seed check for itemId=" + itemId);
    const auto skip = [] (const juce::String& why)
    {
        logMessage (logInfo, logTag, why);
        return false;
    };

    if (! project.isSeedFromFirstClipEnabled())
        return skip ("seed skipped for itemId=" + itemId + " (seed-from-first-clip preference off)");
    if (! project.getLibraryNode().isValid())
        return skip ("seed skipped (no library tree)");
    const auto item = project.findLibraryItem (itemId);
    if (! item.isValid())
        return skip (juce::String::fromUTF8 ("seed skipped \xe2\x80\x94 itemId=") + itemId + " not in library tree");
    if (! item.hasProperty (ProjectIds::bpm))
        return skip ("seed skipped for itemId=" + itemId + " (item has no BPM yet)");
    const double itemBpm = item[ProjectIds::bpm];
    // Written as a negated comparison so that NaN is turned away along with zero and negative
    // tempos.
    if (! (itemBpm > 0.0))
        return skip ("seed skipped for itemId=" + itemId + " (itemBpm=0)");
    if (item[ProjectIds::audioType].toString() == "simple")
        return skip ("seed skipped for itemId=" + itemId + " (user-classified as simple \xe2\x80\x94 lowConfidence="
                     + ((bool) item.getProperty (ProjectIds::lowConfidence, false) ? "true" : "false") + ")");
    if (! project.hasClips())
        return skip ("seed skipped for itemId=" + itemId + " (no clips on tracks yet)");
    if (project.isBpmSeeded())
        return skip ("seed skipped for itemId=" + itemId + " (project BPM already seeded)");

    // Set even when the tempos already agree, so a later item can't seed the project again. The
    // tempo itself is written only for a difference of at least 0.000001 BPM, and the broadcast
    // goes out either way.
    project.setBpmSeeded (true);
    if (std::abs (project.getBpm() - itemBpm) >= 1.0e-6)
        project.setBpm (itemBpm);

    auto* payload = new juce::DynamicObject();
    payload->setProperty ("bpm", itemBpm);
    payload->setProperty ("bpmSeeded", true);
    replies.broadcast ("PROJECT_BPM_APPLIED", juce::var (payload));
    logMessage (logInfo, logTag, "seeded project BPM from " + itemId + ": " + juce::String (itemBpm, 4));
    return true;
}

/** The item's tempo fields, "LIBRARY_ITEM_ANALYSIS", the clips that follow
    the item re-warped, the seed, and the engine told. False when the item
    has gone. */
bool writeTempoAndFollow (const TempoTargets& targets, const ItemTempo& tempo, TempoOrigin origin, bool seed,
                          AutoWarpCounts& counts)
{
    auto& project = targets.project;
    // A detected tempo is no edit: a dirty change meanwhile says "analysis".
    std::optional<ProjectState::AnalysisScope> analysis;
    // The optional keeps the scope alive until the function returns, covering the clip and seed
    // writes below as well as the fields. A manual tempo leaves it empty.
    if (origin == TempoOrigin::detected)
        analysis.emplace (project);

    if (origin == TempoOrigin::detected)
    {
        // The first write doubles as the check that the item still exists; on failure nothing has
        // been broadcast and no clip touched. A manual tempo skips this block because
        // applyTempoAnalysis has already written its fields.
        if (! project.setLibraryItemBpm (tempo.itemId, tempo.bpm))
        {
            logMessage (logWarn, logTag, "library item " + tempo.itemId + " gone before analysis applied");
            return false;
        }
        project.setLibraryItemBeats (tempo.itemId, toArray (tempo.beats));
        project.setLibraryItemBeatAnchor (tempo.itemId, tempo.beatAnchorSec);
        project.setLibraryItemVariableTempo (tempo.itemId, tempo.variableTempo);
        project.setLibraryItemLowConfidence (tempo.itemId, tempo.lowConfidence);
    }

    if (tempo.playbackFilePath.isNotEmpty())
        project.setLibraryItemPlaybackFilePath (tempo.itemId, tempo.playbackFilePath);

    broadcastItemAnalysis (targets, tempo, origin);

    const auto projectBpm = project.getBpm();
    // A project tempo of zero would give every following clip a ratio of zero, so the pass is
    // skipped and the counts stay at zero.
    if (projectBpm > 0.0 && tempo.itemId.isNotEmpty())
        project.forEachClipWarpInfo ([&] (const WarpClipInfo& info)
                                     { applyAutoWarpToClip (targets, info, tempo.itemId, projectBpm, counts); });

    if (seed)
        seedProjectBpm (tempo.itemId, project, targets.replies);

    // The tempo is read again instead of reusing `projectBpm`, since the seed just above may have
    // changed it.
    targets.engine.setBpm (project.getBpm());
    syncBeatRepeatsToEngine (targets.engine, project);
    return true;
}
} // namespace

TempoApplyResult applyTempoAnalysis (const TempoTargets& targets, const ItemTempo& tempo, TempoOrigin origin, bool seed,
                                     TempoUndo undo)
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto& project = targets.project;
    TempoApplyResult result;

    if (origin == TempoOrigin::manual)
    {
        // Counted before the write, so a detection finishing in between is already stale.
        if (tempo.itemId.isNotEmpty())
            targets.registry.countManualTempo (tempo.itemId);
        // Writes all the manual fields in one call. If it fails, the default result goes back with
        // `applied` false, and neither clips nor engine are touched.
        if (! project.setLibraryItemManualTempo (tempo.itemId, tempo.bpm, toArray (tempo.beats), tempo.beatAnchorSec))
        {
            logMessage (logWarn, logTag, "library item " + tempo.itemId + " gone before manual tempo applied");
            return result;
        }
    }

    // Captures `result.counts` by reference, so the clip counts reach the caller whichever branch
    // below runs the write.
    const auto write = [&] { return writeTempoAndFollow (targets, tempo, origin, seed, result.counts); };
    // A manual tempo takes this direct path whatever `undo` says. For a detection in its own step,
    // the item is looked up before completeJobEdit is entered, so a missing one only logs.
    if (origin == TempoOrigin::manual || undo == TempoUndo::joinRequest)
        result.applied = write();
    else if (! project.hasLibraryItem (tempo.itemId))
        logMessage (logWarn, logTag, "library item " + tempo.itemId + " gone before analysis applied");
    else
        result.applied = completeJobEdit (project, targets.replies, detectedTempoUndoLabel, write);
    return result;
}

std::vector<double> buildBeatGrid (double bpm, double beatAnchorSec, double durationMs)
{
    if (! (bpm > 0.0))
        return {};

    const double period = 60.0 / bpm;
    const double end = durationMs > 0.0 ? durationMs / 1000.0 : period + beatAnchorSec;
    // Shifts the anchor by whole periods to the first beat at or after 0. At 120 BPM the period is
    // 0.5 s: an anchor of 1.3 moves back two periods to 0.3, and one of -0.7 moves forward two,
    // also to 0.3.
    const double first = beatAnchorSec > 0.0 ? beatAnchorSec - std::floor (beatAnchorSec / period) * period
                                             : beatAnchorSec + std::ceil (-beatAnchorSec / period) * period;

    std::vector<double> grid;
    for (int i = 0; i < maxGridBeats; ++i)
    {
        // Multiplying from the first beat avoids the rounding error a running sum would build up.
        // The small tolerance below keeps a beat that falls on the end itself.
        const double beat = first + i * period;
        if (beat > end + 1.0e-6)
            break;
        grid.push_back (beat);
    }

    if (grid.empty())
        grid.push_back (beatAnchorSec);
    return grid;
}

juce::var buildClipWarpAppliedPayload (const ProjectState& project, const juce::String& clipId)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("clipId", clipId);

    project.forEachClipWarpInfo ([&] (const WarpClipInfo& info)
                                 {
                                     // The visit can't be stopped early, so the first property set
                                     // marks the clip as found and later matches are ignored. An
                                     // unknown clip leaves these fields out of the payload.
                                     if (info.clipId != clipId || payload->hasProperty ("warpEnabled"))
                                         return;
                                     payload->setProperty ("warpEnabled", info.warpEnabled);
                                     payload->setProperty ("warpMode", info.warpMode);
                                     // A void value tells the frontend that the clip has no ratio
                                     // of its own, as distinct from a ratio of 1.
                                     payload->setProperty ("tempoRatio", info.hasTempoRatio ? juce::var (info.tempoRatio) : juce::var());
                                     payload->setProperty ("semitones", info.semitones);
                                     payload->setProperty ("cents", info.cents);
                                     payload->setProperty ("pendingAutoWarp", info.pendingAutoWarp);
                                 });

    const auto timing = project.getClipEffectiveTiming (clipId);
    payload->setProperty ("effectiveDurationMs", timing.effectiveDurationMs);
    payload->setProperty ("effectiveTempoRatio", timing.effectiveTempoRatio);
    payload->setProperty ("effectiveWarpActive", timing.effectiveWarpActive);
    return juce::var (payload);
}

// Shares its guards and the seeded flag with the seeding in writeTempoAndFollow, so whichever
// succeeds first shuts out the other.
bool seedProjectBpmFromItem (const juce::String& itemId, ProjectState& project, Replies& replies)
{
    return seedProjectBpm (itemId, project, replies);
}

int updateMusicalLength (const juce::String& itemId, double bpm, double windowMs, ProjectState& project)
{
    // A length of at least one beat that is already stored is never replaced.
    if (itemId.isEmpty() || ! (bpm > 0.0) || ! (windowMs > 0.0) || project.getLibraryItemMusicalBeats (itemId) >= 1)
        return 0;

    const double beats = bpm * windowMs / 60000.0;
    const double nearest = std::nearbyint (beats);  // ties to even in the default rounding mode
    // Checked before the cast, because converting a double outside the range of int is undefined.
    if (nearest < 1.0 || nearest > (double) std::numeric_limits<int>::max())
        return 0;

    const int n = (int) nearest;
    // The 1 % limit holds up to 5 beats, the fixed 0.05 beyond. At 120 BPM a window of 8020 ms is
    // 16.04 beats and is stored as 16; 8040 ms is 16.08 and is refused.
    if (std::abs (beats - nearest) > std::min (0.01 * nearest, 0.05))
        return 0;
    if (! project.setLibraryItemMusicalBeats (itemId, n))
        return 0;

    logMessage (logInfo, logTag, "musical length itemId=" + itemId + " beats=" + juce::String (n) + " from bpm="
                                     + juce::String (bpm, 4) + " window=" + juce::String (windowMs, 2) + "ms");
    return n;
}

void inheritTempoFromSource (const TempoTargets& targets, const juce::String& itemId, const juce::String& sourceItemId,
                             bool seed)
{
    auto& project = targets.project;
    if (itemId.isEmpty() || sourceItemId.isEmpty() || ! project.getLibraryNode().isValid())
        return;

    const auto source = project.findLibraryItem (sourceItemId);
    const auto derived = project.findLibraryItem (itemId);
    if (! source.isValid())
    {
        logMessage (logWarn, logTag, "stem " + itemId + " source " + sourceItemId + " not found");
        return;
    }

    // Milliseconds to seconds, with a negative start taken as 0. A missing derived item also gives
    // 0; applyTempoAnalysis then finds it gone.
    const double windowStart = derived.isValid() ? std::max (0.0, (double) derived.getProperty (ProjectIds::sourceInMs, 0.0)) / 1000.0 : 0.0;

    ItemTempo tempo;
    tempo.itemId = itemId;
    tempo.bpm = project.getLibraryItemTempo (sourceItemId);
    // May turn negative: a source anchor at 0.5 s with a window starting at 4 s gives -3.5.
    // buildBeatGrid accepts that, as it moves the anchor by whole periods.
    tempo.beatAnchorSec = (double) source.getProperty (ProjectIds::beatAnchorSec, 0.0) - windowStart;
    tempo.variableTempo = (bool) source.getProperty (ProjectIds::variableTempo, false);
    const auto key = source[ProjectIds::key].toString();

    // Beats are moved into the window's time and those before its start dropped: with a start of 4
    // s, source beats at 3.5, 4.0 and 4.5 become 0 and 0.5. Values that aren't numbers are passed
    // over.
    if (const auto* sourceBeats = source[ProjectIds::beats].getArray())
        for (const auto& beat : *sourceBeats)
            if (beat.isDouble() || beat.isInt() || beat.isInt64())
                if (const double moved = (double) beat - windowStart; moved >= 0.0)
                    tempo.beats.push_back (moved);
    // With no source beats left, an even grid is built from the moved anchor, which must therefore
    // be set first.
    if (tempo.beats.empty() && tempo.bpm > 0.0)
        tempo.beats = buildBeatGrid (tempo.bpm, tempo.beatAnchorSec, project.getLibraryItemDurationMs (itemId));

    if (key.isNotEmpty())
        project.setLibraryItemKey (itemId, key);

    const double storedWindow = derived.isValid() ? (double) derived.getProperty (ProjectIds::sourceDurationMs, 0.0) : 0.0;
    const double windowMs = storedWindow > 0.0 ? storedWindow : project.getLibraryItemDurationMs (itemId);
    // Has to come before applyTempoAnalysis, whose broadcast reads the musical length from the
    // project.
    updateMusicalLength (itemId, tempo.bpm, windowMs, project);

    applyTempoAnalysis (targets, tempo, TempoOrigin::detected, seed);

    logMessage (logInfo, logTag, "inherited analysis for stem " + itemId + " from source " + sourceItemId + " bpm="
                                     + juce::String (tempo.bpm, 4) + " windowStart=" + juce::String (windowStart, 4)
                                     + "s anchor=" + juce::String (tempo.beatAnchorSec, 4) + "s");
}

} // namespace quorvalen
