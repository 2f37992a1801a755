// Tempos the user sets by hand: the manual tempo of an item, and the tempo
// correction that fixes a detected tempo on the item that owns it.
#include "library/ManualTempo.h"

#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Replies.h"
#include "core/Routes.h"
#include "core/Services.h"
#include "engine/clips/ClipPlayer.h"
#include "project/ProjectState.h"

#include <cmath>

namespace quorvalen
{
namespace
{
// Booleans and strings are turned away because juce::var would convert either to double without
// complaint: true would become 1.0 and the text "120" would become 120.
bool isJsonNumber (const juce::var& value) noexcept
{
    return value.isInt() || value.isInt64() || value.isDouble();
}

// The names go out to clients as "ownerReason" and into the log. With no default case, a kind
// added later falls out of the switch and reads as "none" until it gets its own line.
const char* ownerReasonName (TempoOwner::Kind kind)
{
    switch (kind)
    {
        case TempoOwner::Kind::musicalLength: return "musicalLength";
        case TempoOwner::Kind::ownBpm: return "ownBpm";
        case TempoOwner::Kind::inheritedBpm: return "inheritedBpm";
        case TempoOwner::Kind::oneShot: return "oneShot";
        case TempoOwner::Kind::none: break;
    }
    return "none";
}

// The braces fill TempoTargets by position, so their order has to follow that type. Both request
// handlers build their targets here.
TempoTargets targetsOf (const Request& request)
{
    auto& services = request.services;
    return { services.project, services.engine, services.clips, request.replies, services.tempoJobs };
}

// The item id goes out in the payload as it was received, so a client can match the refusal to its
// request; only the log line passes it through clientText.
void broadcastTempoCorrectionFailure (Replies& replies, const juce::String& itemId, const juce::String& error)
{
    logMessage (logWarn, "tempo", "LIBRARY_ITEM_CORRECT_TEMPO rejected itemId=" + clientText (itemId) + ": " + error);
    // The object is reference counted: the juce::var built around it in the broadcast takes it
    // over, so nothing here deletes it.
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("ok", false);
    payload->setProperty ("itemId", itemId);
    payload->setProperty ("error", error);
    replies.broadcast ("TEMPO_CORRECTION_APPLIED", juce::var (payload));
}
} // namespace

// Both handlers end up here after their own range checks. This method tests only that the tempo is
// above 0, so a new caller must itself keep the tempo within the manual range and the anchor
// finite.
AutoWarpCounts applyManualTempo (const TempoTargets& targets, const juce::String& itemId, double bpm, double beatAnchorSec,
                                 bool seed)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (! (bpm > 0.0))
    {
        // The negated comparison also brings NaN here, since NaN is not greater than anything; bpm
        // <= 0.0 would let it through to the grid.
        logMessage (logWarn, "bpmjob", "applyManualTempo ignored non-positive bpm for itemId=" + itemId);
        return {};
    }

    ItemTempo tempo;
    tempo.itemId = itemId;
    tempo.bpm = bpm;
    tempo.beatAnchorSec = beatAnchorSec;
    // Units differ: the anchor is in seconds, the item's length in milliseconds. At 120 BPM beats
    // lie 60 / 120 = 0.5 s apart, so an anchor of 0.25 puts beats at 0.25, 0.75, 1.25 and so on.
    tempo.beats = buildBeatGrid (bpm, beatAnchorSec, targets.project.getLibraryItemDurationMs (itemId));
    logMessage (logInfo, "bpmjob", "applyManualTempo itemId=" + itemId + " bpm=" + juce::String (bpm, 2) + " anchor="
                                       + juce::String (beatAnchorSec, 3) + "s beats=" + juce::String ((int) tempo.beats.size()));

    return applyTempoAnalysis (targets, tempo, TempoOrigin::manual, seed).counts;
}

void handleLibraryItemSetManualTempo (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto itemId = readRequiredNonEmptyString (request.payload, "itemId").value_or (juce::String());
    // A missing tempo reads as 0.0 and a missing anchor as 0.0, the start of the item; both then
    // go through the same checks as values that were sent.
    const auto bpm = readOptionalNumber (request.payload, "bpm").value_or (0.0);
    const auto anchor = readOptionalNumber (request.payload, "beatAnchorSec").value_or (0.0);
    logMessage (logInfo, "bridge", "recv LIBRARY_ITEM_SET_MANUAL_TEMPO itemId=" + clientText (itemId) + " bpm="
                                       + juce::String (bpm, 2) + " anchor=" + juce::String (anchor, 3) + "s");

    if (itemId.isEmpty())
    {
        logMessage (logWarn, "bridge", "LIBRARY_ITEM_SET_MANUAL_TEMPO missing itemId");
        return;
    }
    // Both ends of the range are accepted. NaN fails both comparisons, so the negated form refuses
    // it too.
    if (! (bpm >= minManualBpm && bpm <= maxManualBpm))
    {
        logMessage (logWarn, "bridge", "LIBRARY_ITEM_SET_MANUAL_TEMPO bpm out of range: " + juce::String (bpm, 2));
        return;
    }
    // A beat position no clock can hold would spread through the whole grid.
    if (! std::isfinite (anchor))
    {
        logMessage (logWarn, "bridge", "LIBRARY_ITEM_SET_MANUAL_TEMPO beatAnchorSec is not finite");
        return;
    }

    // The returned counts are dropped, because this request has no summary to put them in.
    applyManualTempo (targetsOf (request), itemId, bpm, anchor, true);
}

// Each check stands before applyManualTempo, so a refusal leaves the project as it was. After that
// call the order counts: envelopes are rescaled, then transitions pruned, then clips past the end
// counted, so that the reply describes the finished state.
void handleLibraryItemCorrectTempo (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto& payload = request.payload;
    auto& project = request.services.project;
    auto& replies = request.replies;

    // An id of another type becomes an empty string and is refused below with a reply, where the
    // other handler only logs.
    const auto itemValue = payload.getProperty ("itemId", {});
    const auto itemId = itemValue.isString() ? itemValue.toString() : juce::String();
    logMessage (logInfo, "bridge", "recv LIBRARY_ITEM_CORRECT_TEMPO itemId=" + clientText (itemId)
                                       + " bpm=" + payloadFieldText (payload, "bpm"));
    const auto refuse = [&] (const juce::String& sentence) { broadcastTempoCorrectionFailure (replies, itemId, sentence); };

    if (itemId.isEmpty())
        return refuse ("No track was selected.");

    const auto bpmValue = payload.getProperty ("bpm", {});
    if (! isJsonNumber (bpmValue))
        return refuse ("That tempo is not a number.");
    const double bpm = bpmValue;
    // The finite test is needed beside the range: NaN is neither below the minimum nor above the
    // maximum and would pass those two comparisons.
    if (! std::isfinite (bpm) || bpm < minManualBpm || bpm > maxManualBpm)
        return refuse ("The tempo must be between " + juce::String ((int) minManualBpm) + " and "
                       + juce::String ((int) maxManualBpm) + " BPM.");

    // The tempo may belong to an item other than the one the user picked. From here on reads and
    // writes use owner.ownerItemId, while itemId stays in the reply as the item asked about.
    const auto owner = project.resolveTempoOwner (itemId);
    if (owner.kind == TempoOwner::Kind::oneShot)
        return refuse ("This is a one-shot, so it has no tempo to correct. Classify it as music first.");
    if (owner.kind == TempoOwner::Kind::none || owner.ownerItemId.isEmpty())
        return refuse ("No tempo has been detected for this track yet, so there is nothing to correct.");

    const double previousBpm = owner.bpm;
    // Read before the write, so it tells of the owner as the request found it. The second test
    // catches an owner that has a musical length of a beat or more although its tempo was resolved
    // another way.
    const bool musicalLengthDiscarded = owner.kind == TempoOwner::Kind::musicalLength
                                        || project.getLibraryItemMusicalBeats (owner.ownerItemId) >= 1;

    double anchor = project.getLibraryItemBeatAnchorSec (owner.ownerItemId);
    // Presence is tested apart from the value: an absent field keeps the owner's stored anchor,
    // while a null that was sent is refused as not a number.
    if (auto* object = payload.getDynamicObject(); object != nullptr && object->hasProperty ("beatAnchorSec"))
    {
        const auto anchorValue = object->getProperty ("beatAnchorSec");
        if (! isJsonNumber (anchorValue))
            return refuse ("That beat position is not a number.");
        anchor = anchorValue;
        if (! std::isfinite (anchor) || anchor < 0.0)
            return refuse ("That beat position is not a valid time.");
    }

    // Must be taken before the tempo is applied. The envelope step needs the old clip lengths to
    // set against the new ones, and a later snapshot would already hold the new ones.
    const auto durations = project.snapshotClipDurations();
    const int transitionsBefore = project.countTransitions();

    const auto counts = applyManualTempo (targetsOf (request), owner.ownerItemId, bpm, anchor, false);

    auto& clips = request.services.clips;
    // The callback hands the points for a clip to the clip player, so that playback follows the
    // envelopes held in the project.
    const int envelopesRescaled = project.rescaleClipEnvelopes (
        durations, [&clips] (const juce::String& clipId, const juce::Array<juce::var>& points) { clips.setClipEnvelope (clipId, points); });

    int transitionsRemoved = 0;
    if (transitionsBefore > 0)
    {
        // Pruning waits until the clips have their new lengths, since those decide which
        // transitions still fit. With 5 before and 3 left, the reply reports 2 removed.
        project.pruneInvalidTransitions (ProjectState::UndoRecording::record);
        transitionsRemoved = transitionsBefore - project.countTransitions();
    }
    const int pastLength = project.countClipsPastLength (project.getProjectLengthMs());

    const auto reason = ownerReasonName (owner.kind);
    logMessage (logInfo, "tempo", "corrected itemId=" + itemId + " owner=" + owner.ownerItemId + " (" + reason + ") "
                                      + juce::String (previousBpm, 2) + " -> " + juce::String (bpm, 2)
                                      + " clips=" + juce::String (counts.warped) + " pinned=" + juce::String (counts.pinned)
                                      + " unwarped=" + juce::String (counts.unwarped) + " envelopes=" + juce::String (envelopesRescaled)
                                      + " transitionsRemoved=" + juce::String (transitionsRemoved)
                                      + " pastLength=" + juce::String (pastLength));

    auto* reply = new juce::DynamicObject();
    reply->setProperty ("ok", true);
    reply->setProperty ("itemId", itemId);
    reply->setProperty ("ownerItemId", owner.ownerItemId);
    reply->setProperty ("ownerReason", reason);
    reply->setProperty ("appliedBpm", bpm);
    reply->setProperty ("previousBpm", previousBpm);
    reply->setProperty ("musicalLengthDiscarded", musicalLengthDiscarded);
    reply->setProperty ("clipsUpdated", counts.warped);
    reply->setProperty ("clipsPinnedExcluded", counts.pinned);
    reply->setProperty ("clipsUnwarpedExcluded", counts.unwarped);
    reply->setProperty ("transitionsRemoved", transitionsRemoved);
    reply->setProperty ("clipsPastProjectLength", pastLength);
    replies.broadcast ("TEMPO_CORRECTION_APPLIED", juce::var (reply));
}

} // namespace quorvalen
