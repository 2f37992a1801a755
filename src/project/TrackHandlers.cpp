// The TRACK requests. The structure and mix requests write the document
// through the dispatcher's undo step, push what changed into the engine
// (TrackSync) and answer; the mix setters answer only when the stored values
// changed. The view requests (height, automation lane view, order) change only
// the document and answer nothing: the dispatcher's "EDIT_UNDO_STATE" follows
// them.
//
// Client numbers are clamped while still double: narrowing an out-of-range
// double to float or int is undefined, and a client may send 1e300.
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "engine/TrackEffectParameters.h"
#include "project/ProjectRoutes.h"
#include "project/ProjectState.h"
#include "project/ProjectTreeUtils.h"
#include "project/TrackSync.h"

#include <cmath>
#include <limits>

namespace quorvalen
{
namespace
{
/** The track id, or empty when it is missing (the reader has warned). */
juce::String readTrackId (const juce::var& payload)
{
    // Folding a missing id into an empty one lets a handler read its other fields and write its
    // arrival line first, and only then give up on isEmpty().
    return readRequiredNonEmptyString (payload, "trackId").value_or (juce::String());
}

/** A payload field as the "recv" line names it. */
struct LoggedField
{
    // Not explicit, so a call can list plain field names, as in { "gain" }. The two-argument form
    // gives a field a shorter label: reverbSend is logged as "rev".
    LoggedField (const char* fieldToLog) : label (fieldToLog), field (fieldToLog) {}
    LoggedField (const char* labelToUse, const char* fieldToLog) : label (labelToUse), field (fieldToLog) {}

    // Neither pointer owns its text. The callers here pass string literals, which outlive the log
    // call.
    const char* label;
    const char* field;
};

void logRequest (const Request& request, const juce::String& trackId, std::initializer_list<LoggedField> fields)
{
    // The id and the fields are client input, so they enter the line through clientText and
    // payloadFieldText and not as raw payload values. The line is written before the handler
    // checks them, so a request that is then ignored still leaves a trace.
    auto line = "recv " + request.type + " trackId=" + clientText (trackId);
    for (const auto& logged : fields)
        line << " " << logged.label << "=" << payloadFieldText (request.payload, logged.field);
    logMessage (logInfo, "bridge", line);
}

/** Within [minimum, maximum] as a float; a value that is no finite number is `otherwise`. */
float clampedFloat (double value, double minimum, double maximum, float otherwise)
{
    // An infinite value takes `otherwise` too, not the nearer bound: with limits -1 and 1 and a
    // fallback of 0, an input of 3 gives 1 but +inf gives 0. The finite test is needed because
    // jlimit's comparisons are all false for NaN and would let it through.
    return std::isfinite (value) ? static_cast<float> (juce::jlimit (minimum, maximum, value)) : otherwise;
}

float unitAmount (double value) { return clampedFloat (value, 0.0, 1.0, 0.0f); }

/** A linear track gain within [0, maxTrackGain]: NaN is silence, +inf the bound. */
float trackGain (double value)
{
    // NaN is caught first because jlimit would hand it back unchanged. Unlike clampedFloat,
    // infinities reach the clamp here, so -inf becomes 0.
    return std::isnan (value) ? 0.0f : static_cast<float> (juce::jlimit (0.0, maxTrackGain, value));
}

// The widening does not restore the number the client sent: 0.1 stored as a float comes back as
// about 0.100000001. A reply therefore shows the precision the setting is held in.
juce::var widened (float value) { return static_cast<double> (value); }

//==============================================================================
void handleTrackAdd (const Request& request)
{
    // The id was put into the request by the route's withId, so this handler does not read it from
    // the payload.
    const auto& trackId = request.id;
    auto& project = request.services.project;
    const auto name = readOptionalString (request.payload, "name").value_or (juce::String());
    // Asked before addTrack, which would make the answer true in any case. It keeps a repeated add
    // of a known id from renaming the track that is already there.
    const bool existed = project.hasTrack (trackId);
    const bool ok = project.addTrack (trackId, readColourIndex (request.payload));
    // The trimmed copy serves only the test for a blank name; the name is passed on as it was
    // sent. A blank or missing name leaves the track with whatever addTrack gave it.
    if (ok && ! existed && name.trim().isNotEmpty())
        project.setTrackName (trackId, name);

    request.replies.broadcastResult ("TRACK_ADDED", { { "trackId", trackId } }, ok);
}

void handleTrackRemove (const Request& request)
{
    const auto& trackId = request.id;
    auto& services = request.services;
    auto& project = services.project;
    // Has to be known before the removal: it becomes the reply's "ok" and decides below whether
    // the last track has just gone.
    const bool existed = project.hasTrack (trackId);
    // The document first: its plugin slots take their live settings into the
    // undo step while the engine still holds them.
    const auto clipIds = project.removeTrack (trackId);
    // The clip ids come from the removal itself, since the document no longer has the track to
    // look them up under.
    removeTrackFromEngine (services, trackId, clipIds);

    // The markers and the loop belong to an arrangement; with its last track
    // gone there is none left.
    int markersCleared = 0;
    // Without the `existed` test, a request with an unknown id in a project that has no tracks
    // would clear its markers and selection.
    if (existed && project.getTrackCount() == 0)
    {
        markersCleared = project.clearMarkers();
        // The document's selection goes before the push, which is given no region of its own to
        // send.
        project.setTimelineSelection (std::nullopt);
        pushLoopRegionToEngine (services);
    }

    // The var made for the broadcast takes this object over: DynamicObject is reference counted,
    // so nothing here deletes it.
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("trackId", trackId);
    reply->setProperty ("ok", existed);
    reply->setProperty ("markersCleared", markersCleared);
    request.replies.broadcast ("TRACK_REMOVED", juce::var (reply));
}

// Sends no reply of its own, not even for a name it ignores.
void handleTrackRename (const Request& request)
{
    const auto trackId = readTrackId (request.payload);
    const auto name = readRequiredNonEmptyString (request.payload, "name");
    logRequest (request, trackId, { "name" });
    // A name of spaces passes the non-empty reader but fails the trim test, so the track keeps its
    // old name.
    if (trackId.isNotEmpty() && name && name->trim().isNotEmpty())
        request.services.project.setTrackName (trackId, *name);
}

void handleTrackGain (const Request& request)
{
    const auto trackId = readTrackId (request.payload);
    const auto value = readRequiredNumber (request.payload, "gain");
    logRequest (request, trackId, { "gain" });
    if (trackId.isEmpty() || ! value)
        return;

    // The clamped gain is what is stored, pushed and answered: a request for -2 is answered with
    // 0. The push and the reply follow even when the setter returns false; its result goes out as
    // "ok".
    const auto gain = trackGain (*value);
    const bool ok = request.services.project.setTrackGain (trackId, gain);
    pushTrackClipGains (request.services, trackId);
    request.replies.broadcastResult ("TRACK_GAIN_APPLIED", { { "trackId", trackId }, { "gain", widened (gain) } }, ok);
}

void handleTrackMute (const Request& request)
{
    const auto& trackId = request.id;
    // A payload without "muted" counts as false and so unmutes the track.
    const bool muted = request.payload.getProperty ("muted", false);
    const bool ok = request.services.project.setTrackMuted (trackId, muted);
    pushTrackClipGains (request.services, trackId);
    request.replies.broadcastResult ("TRACK_MUTE_APPLIED", { { "trackId", trackId }, { "muted", muted } }, ok);
}

void handleTrackSolo (const Request& request)
{
    const auto& trackId = request.id;
    const bool soloed = request.payload.getProperty ("soloed", false);
    const bool ok = request.services.project.setTrackSoloed (trackId, soloed);
    // The push covers all tracks, where mute and gain push just their own: soloing one track
    // changes whether the others are heard.
    pushAllClipGains (request.services);
    request.replies.broadcastResult ("TRACK_SOLO_APPLIED", { { "trackId", trackId }, { "soloed", soloed } }, ok);
}

//==============================================================================
// The mix setters: nothing changed, nothing pushed, nothing said.

void handleTrackSetSends (const Request& request)
{
    // Both sends are required. With one missing, neither is changed, unlike the tone, saturation
    // and bit crusher requests, where a field left out keeps its stored value.
    const auto trackId = readTrackId (request.payload);
    const auto reverbValue = readRequiredNumber (request.payload, "reverbSend");
    const auto delayValue = readRequiredNumber (request.payload, "delaySend");
    logRequest (request, trackId, { { "rev", "reverbSend" }, { "dly", "delaySend" } });
    if (trackId.isEmpty() || ! reverbValue || ! delayValue)
        return;

    const auto reverb = unitAmount (*reverbValue);
    const auto delay = unitAmount (*delayValue);
    // False ends the request before the engine is touched. The track was validated only as a
    // non-empty id, so whether it exists is left to the model.
    if (! request.services.project.setTrackSends (trackId, reverb, delay))
        return;
    pushTrackEffects (request.services, trackId);
    request.replies.broadcastResult ("TRACK_SENDS_APPLIED", { { "trackId", trackId }, { "reverbSend", widened (reverb) },
                                                              { "delaySend", widened (delay) } }, true);
}

void handleTrackSetTone (const Request& request)
{
    const auto& trackId = request.id;
    auto& project = request.services.project;
    // Makes the request a partial update: { bassDb: 3 } changes the bass and writes the mid,
    // treble and filter back as they are. A value that is there but not finite becomes 0 dB; it
    // does not keep the current one.
    const auto db = [&] (const char* field, float current)
    {
        const auto value = readOptionalNumber (request.payload, field);
        return value ? clampedFloat (*value, -maxToneGainDb, maxToneGainDb, 0.0f) : current;
    };
    const auto bass = db ("bassDb", project.getTrackToneBassDb (trackId));
    const auto mid = db ("midDb", project.getTrackToneMidDb (trackId));
    const auto treble = db ("trebleDb", project.getTrackToneTrebleDb (trackId));
    const auto filterValue = readOptionalNumber (request.payload, "filter");
    // The filter follows the same rule as the bands, but within -1 to 1 and with 0 as its
    // fallback.
    const auto filter = filterValue ? clampedFloat (*filterValue, -1.0, 1.0, 0.0f) : project.getTrackToneFilter (trackId);

    if (! project.setTrackTone (trackId, bass, mid, treble, filter))
        return;
    pushTrackEffects (request.services, trackId);
    // The answer is read back from the model after the write, so it reports what was stored for
    // all four values, including those the request left out.
    request.replies.broadcastResult ("TRACK_TONE_APPLIED",
                                     { { "trackId", trackId },
                                       { "bassDb", widened (project.getTrackToneBassDb (trackId)) },
                                       { "midDb", widened (project.getTrackToneMidDb (trackId)) },
                                       { "trebleDb", widened (project.getTrackToneTrebleDb (trackId)) },
                                       { "filter", widened (project.getTrackToneFilter (trackId)) } },
                                     true);
}

/** The leveler and the punch: one "amount" from 0 to 1, answered with the
    amount stored. */
struct UnitAmountSetting
{
    // Pointers to the ProjectState setter and getter, so both requests share one path. The two
    // have to belong to the same setting, because the reply reads through `get` what `set` has
    // just written.
    bool (ProjectState::*set) (const juce::String&, float);
    float (ProjectState::*get) (const juce::String&) const;
    const char* replyType;
};

// Logs its own arrival line, so the routes of both callers carry none. The push sends the track's
// effects as a whole and needs no word of which of the two settings changed.
void setTrackUnitAmount (const Request& request, const UnitAmountSetting& setting)
{
    const auto trackId = readTrackId (request.payload);
    const auto amount = readRequiredNumber (request.payload, "amount");
    logRequest (request, trackId, { "amount" });
    if (trackId.isEmpty() || ! amount)
        return;

    auto& project = request.services.project;
    // The inner parentheses are needed: a call binds tighter than .* and would otherwise be
    // applied to the pointer itself.
    if (! (project.*setting.set) (trackId, unitAmount (*amount)))
        return;
    pushTrackEffects (request.services, trackId);
    request.replies.broadcastResult (setting.replyType, { { "trackId", trackId },
                                                          { "amount", widened ((project.*setting.get) (trackId)) } }, true);
}

void handleTrackSetLeveler (const Request& request)
{
    setTrackUnitAmount (request, { &ProjectState::setTrackLeveler, &ProjectState::getTrackLevelerAmount, "TRACK_LEVELER_APPLIED" });
}

void handleTrackSetPunch (const Request& request)
{
    setTrackUnitAmount (request, { &ProjectState::setTrackPunch, &ProjectState::getTrackPunchAmount, "TRACK_PUNCH_APPLIED" });
}

void handleTrackSetSaturation (const Request& request)
{
    const auto& trackId = request.id;
    auto& project = request.services.project;
    const auto driveValue = readOptionalNumber (request.payload, "drive");
    const auto mixValue = readOptionalNumber (request.payload, "mix");
    const auto drive = driveValue ? clampedFloat (*driveValue, 0.0, 1.0, 0.0f) : project.getTrackSaturationDrive (trackId);
    // The fallbacks differ: a drive that is not finite becomes 0, but such a mix becomes 1, the
    // top of its range. A missing field takes neither and keeps the stored value.
    const auto mix = mixValue ? clampedFloat (*mixValue, 0.0, 1.0, 1.0f) : project.getTrackSaturationMix (trackId);

    if (! project.setTrackSaturation (trackId, drive, mix))
        return;
    pushTrackEffects (request.services, trackId);
    request.replies.broadcastResult ("TRACK_SATURATION_APPLIED",
                                     { { "trackId", trackId }, { "drive", widened (project.getTrackSaturationDrive (trackId)) },
                                       { "mix", widened (project.getTrackSaturationMix (trackId)) } },
                                     true);
}

void handleTrackSetBitCrusher (const Request& request)
{
    const auto& trackId = request.id;
    auto& project = request.services.project;
    const auto rateValue = readOptionalNumber (request.payload, "rate");
    const auto bitsValue = readOptionalNumber (request.payload, "bits");
    const auto boostValue = readOptionalNumber (request.payload, "boost");
    const auto mixValue = readOptionalNumber (request.payload, "mix");
    // The lower limit is bitCrusherMinRate, not 0, and a rate that is not finite becomes 1, the
    // upper limit.
    const auto rate = rateValue ? clampedFloat (*rateValue, bitCrusherMinRate, 1.0, 1.0f) : project.getTrackBitCrusherRate (trackId);
    // The raw double goes to crusherBits, which does the conversion for this field in place of
    // clampedFloat. The model's getter supplies the value when the field is missing.
    const auto bits = bitsValue ? project_tree::crusherBits (*bitsValue) : project.getTrackBitCrusherBits (trackId);
    const auto boost = boostValue ? unitAmount (*boostValue) : project.getTrackBitCrusherBoost (trackId);
    // A mix that is not finite becomes 0 here, where the saturation's becomes 1. Keep the two
    // apart when sharing code between these handlers.
    const auto mix = mixValue ? unitAmount (*mixValue) : project.getTrackBitCrusherMix (trackId);

    if (! project.setTrackBitCrusher (trackId, rate, bits, boost, mix))
        return;
    pushTrackEffects (request.services, trackId);
    request.replies.broadcastResult ("TRACK_BIT_CRUSHER_APPLIED",
                                     { { "trackId", trackId }, { "rate", widened (project.getTrackBitCrusherRate (trackId)) },
                                       { "bits", project.getTrackBitCrusherBits (trackId) },
                                       { "boost", widened (project.getTrackBitCrusherBoost (trackId)) },
                                       { "mix", widened (project.getTrackBitCrusherMix (trackId)) } },
                                     true);
}

void handleTrackSetPan (const Request& request)
{
    const auto trackId = readTrackId (request.payload);
    const auto value = readRequiredNumber (request.payload, "pan");
    logRequest (request, trackId, { "pan" });
    if (trackId.isEmpty() || ! value)
        return;

    // A pan of 5 becomes 1, while NaN and the infinities land on 0, the middle of the range.
    const auto pan = clampedFloat (*value, -1.0, 1.0, 0.0f);
    if (! request.services.project.setTrackPan (trackId, pan))
        return;
    pushTrackEffects (request.services, trackId);
    request.replies.broadcastResult ("TRACK_PAN_APPLIED", { { "trackId", trackId }, { "pan", widened (pan) } }, true);
}

void handleTrackSetAutomation (const Request& request)
{
    const auto trackId = readTrackId (request.payload);
    // The parameter id is required along with the track id, because the two together name the lane
    // that is written, pushed and read back.
    const auto paramId = readRequiredNonEmptyString (request.payload, "paramId");
    logRequest (request, trackId, { "paramId" });
    if (trackId.isEmpty() || ! paramId)
        return;

    // Anything but an array is no points: the lane is removed.
    const auto pointsValue = request.payload.getProperty ("points", {});
    const auto points = pointsValue.isArray() ? *pointsValue.getArray() : juce::Array<juce::var>();

    auto& project = request.services.project;
    if (! project.setAutomationLane (trackId, *paramId, points))
        return;
    pushTrackAutomationLane (request.services, trackId, *paramId);
    // The client's points went to the model unchecked by this handler, so the reply carries the
    // lane as the model now holds it and not the array that was sent.
    const auto stored = project.getAutomationLanePoints (trackId, *paramId);
    request.replies.broadcastResult ("TRACK_AUTOMATION_APPLIED",
                                     { { "trackId", trackId }, { "paramId", *paramId }, { "points", stored } }, true);
}

//==============================================================================
// The view requests.

void handleTrackSetHeight (const Request& request)
{
    const auto trackId = readTrackId (request.payload);
    const auto heightPx = readRequiredNumber (request.payload, "heightPx");
    // Logged at debug level, unlike the other arrival lines written in these handlers, which are
    // info.
    logMessage (logDebug, "bridge", "recv TRACK_SET_HEIGHT trackId=" + clientText (trackId)
                                        + " heightPx=" + payloadFieldText (request.payload, "heightPx"));

    if (trackId.isNotEmpty() && heightPx)
        request.services.project.setTrackHeight (trackId, *heightPx);  // the model clamps
}

void handleTrackSetAutomationLaneView (const Request& request)
{
    // A missing or non-array "lanes" is no view at all: ignored without a word.
    const auto lanes = request.payload.getProperty ("lanes", juce::var());
    // An empty array is still a view and is passed on; only a value that is no array is dropped.
    if (lanes.isArray())
        request.services.project.setTrackAutomationLaneView (request.id, *lanes.getArray());
}

// The limits used here are those of int, not the number of tracks, so a negative index or one past
// the last track still reaches reorderTrack. An index of 2.9 arrives as 2.
void handleTrackReorder (const Request& request)
{
    const auto trackId = readTrackId (request.payload);
    const auto newIndex = readRequiredNumber (request.payload, "newIndex");
    logMessage (logInfo, "bridge", "recv TRACK_REORDER trackId=" + clientText (trackId)
                                       + " newIndex=" + payloadFieldText (request.payload, "newIndex"));

    // Truncated toward zero; the clamp keeps a huge or non-finite index defined.
    if (trackId.isNotEmpty() && newIndex)
        request.services.project.reorderTrack (trackId, clampToInt (*newIndex, std::numeric_limits<int>::min(),
                                                                    std::numeric_limits<int>::max()));
}

// The requests that read a second required field before their arrival line,
// and read it even without a track id, log their own line (logRequest): so
// the warnings of both fields come before it, as they always have.
constexpr Route routes[] = {
    Route { "TRACK_ADD", handleTrackAdd, "Add track" }
        .withId ("trackId").logging (logInfo, "recv TRACK_ADD trackId={id} colorIndex={colorIndex}"),
    Route { "TRACK_REMOVE", handleTrackRemove, "Remove track", {}, affectsTransitions }
        .withId ("trackId").logging (logInfo, "recv TRACK_REMOVE trackId={id}"),
    { "TRACK_RENAME", handleTrackRename, "Rename track" },
    { "TRACK_GAIN", handleTrackGain, "Change track gain", "trackId" },
    Route { "TRACK_MUTE", handleTrackMute, "Mute track" }
        .withId ("trackId").logging (logInfo, "recv TRACK_MUTE trackId={id} muted={muted}"),
    Route { "TRACK_SOLO", handleTrackSolo, "Solo track" }
        .withId ("trackId").logging (logInfo, "recv TRACK_SOLO trackId={id} soloed={soloed}"),
    { "TRACK_SET_HEIGHT", handleTrackSetHeight, "Resize track" },
    Route { "TRACK_SET_AUTOMATION_LANE_VIEW", handleTrackSetAutomationLaneView, "Change automation lane view", "trackId" }
        .withId ("trackId"),
    { "TRACK_REORDER", handleTrackReorder, "Reorder track" },
    { "TRACK_SET_SENDS", handleTrackSetSends, "Change track reverb/delay", "trackId" },
    Route { "TRACK_SET_TONE", handleTrackSetTone, "Change track tone", "trackId" }
        .withId ("trackId")
        .logging (logInfo, "recv TRACK_SET_TONE trackId={id} bassDb={bassDb} midDb={midDb} trebleDb={trebleDb} filter={filter}"),
    { "TRACK_SET_LEVELER", handleTrackSetLeveler, "Change track leveler", "trackId" },
    { "TRACK_SET_PUNCH", handleTrackSetPunch, "Change track punch", "trackId" },
    Route { "TRACK_SET_SATURATION", handleTrackSetSaturation, "Change track saturation", "trackId" }
        .withId ("trackId").logging (logInfo, "recv TRACK_SET_SATURATION trackId={id} drive={drive} mix={mix}"),
    Route { "TRACK_SET_BIT_CRUSHER", handleTrackSetBitCrusher, "Change track bit crusher", "trackId" }
        .withId ("trackId").logging (logInfo, "recv TRACK_SET_BIT_CRUSHER trackId={id} rate={rate} bits={bits} boost={boost} mix={mix}"),
    { "TRACK_SET_PAN", handleTrackSetPan, "Change track pan", "trackId" },
    // One automation lane per parameter: gain and pan lanes of a track are
    // separate undo steps.
    { "TRACK_SET_AUTOMATION", handleTrackSetAutomation, "Edit track automation", "trackId/paramId" },
};
} // namespace

// A handler and its row in the table have to agree on where the id comes from. Handlers that use
// request.id depend on withId in their row; the others read the payload through readTrackId. When
// a handler changes from one way to the other, its row has to change with it, and so does the
// arrival line, which either the row's logging or the handler itself writes.
RouteFamily trackRoutes()
{
    // The table has static storage, so it stays valid for the whole run, however long the family
    // is used.
    return makeRouteFamily ("TRACK", routes);
}

} // namespace quorvalen
