// The CLIP requests that change a clip already on the timeline. Each writes
// the CLIP node inside the undo step the dispatcher opened and, where what the
// clip sounds like changes, tells the clip player. Only the removal, the
// envelope and the warp answer on their own; the dispatcher's
// "EDIT_UNDO_STATE" follows every one of them.
//
// A clip that is locked is edited like any other: the flag is the frontend's.
// A clip the engine does not hold (its file could not be opened) still has
// its document edited; the player's setters then change nothing.
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "engine/WarpMode.h"
#include "engine/clips/ClipPlayer.h"
#include "library/TempoApply.h"
#include "project/ProjectRoutes.h"
#include "project/ProjectState.h"

#include <optional>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "bridge";

/** The clip id, or empty when it is missing (the reader has warned). An
    empty id touches no clip. */
juce::String readClipId (const juce::var& payload)
{
    return readRequiredNonEmptyString (payload, "clipId").value_or (juce::String());
}

/** A flag field as a var converts to bool; absent is false. */
bool readFlagField (const juce::var& payload, const char* field)
{
    return static_cast<bool> (payload.getProperty (field, false));
}

juce::String flagText (bool on) { return on ? "true" : "false"; }

void logArrival (LogLevel level, const juce::String& line) { logMessage (level, logTag, "recv " + line); }

//==============================================================================
// Placement.

/** A drag sends moves without "commit" and a last one with it; only the
    last re-buffers the clip where it now lies. */
void handleClipMove (const Request& request)
{
    const auto& clipId = request.id;
    auto& project = request.services.project;
    auto& clips = request.services.clips;

    // Without a position the clip keeps its place and may still change track.
    if (const auto positionMs = readRequiredNumber (request.payload, "positionMs"))
    {
        clips.setClipPosition (clipId, *positionMs);
        project.setClipOffsetMs (clipId, *positionMs);
    }

    if (readFlagField (request.payload, "commit"))
        clips.resyncClip (clipId);

    const auto trackId = readOptionalString (request.payload, "trackId").value_or (juce::String());
    if (trackId.isEmpty() || ! project.moveClipToTrack (clipId, trackId))
        return;

    // The clip takes its new track's gain, and the track is switched audible
    // or not, before the clip joins it: the player primes a clip moved onto
    // an audible track during playback from what it knows of that track.
    const auto gain = project.getEffectiveTrackGain (trackId);
    clips.setClipGain (clipId, gain);
    clips.setTrackAudible (trackId, gain > 0.0f);
    clips.moveClipToTrack (clipId, trackId);
}

void handleClipTrim (const Request& request)
{
    const auto& clipId = request.id;
    const auto startMs = readRequiredNumber (request.payload, "startMs");
    const auto inMs = readRequiredNumber (request.payload, "inMs");
    const auto durationMs = readRequiredNumber (request.payload, "durationMs");
    if (! startMs || ! inMs || ! durationMs)
        return;

    // The document first: the player plans a pattern's audio from it.
    request.services.project.trimClip (clipId, *startMs, *inMs, *durationMs);
    request.services.clips.setClipTrim (clipId, *startMs, *inMs, *durationMs);
}

void handleClipRemove (const Request& request)
{
    const auto& clipId = request.id;
    // The engine may lack a clip the document has (a file that would not
    // open): the answer is the document's.
    request.services.clips.removeClip (clipId);
    const bool ok = request.services.project.removeClip (clipId);
    request.replies.broadcastResult ("CLIP_REMOVED", { { "clipId", clipId } }, ok);
}

//==============================================================================
// What the document alone keeps.

void handleClipColor (const Request& request)
{
    request.services.project.setClipColorIndex (request.id, readColourIndex (request.payload));
}

void handleClipSetLocked (const Request& request)
{
    const auto clipId = readClipId (request.payload);
    const bool locked = readFlagField (request.payload, "locked");
    logArrival (logInfo, "CLIP_SET_LOCKED clipId=" + clientText (clipId) + " locked=" + flagText (locked));
    if (clipId.isNotEmpty())
        request.services.project.setClipLocked (clipId, locked);
}

void handleClipSetBeatOffset (const Request& request)
{
    const auto clipId = readClipId (request.payload);
    const auto beatOffsetMs = static_cast<double> (request.payload.getProperty ("beatOffsetMs", 0.0));
    logArrival (logInfo, "CLIP_SET_BEAT_OFFSET clipId=" + clientText (clipId)
                             + " beatOffsetMs=" + juce::String (beatOffsetMs, 3));
    if (clipId.isNotEmpty())
        request.services.project.setClipBeatOffsetMs (clipId, beatOffsetMs);
}

/** A name of blanks clears the clip's name; a missing or non-string "name"
    leaves it as it is, so a malformed request loses nothing. */
void handleClipRename (const Request& request)
{
    const auto clipId = readClipId (request.payload);
    const auto name = readRequiredString (request.payload, "name");
    logArrival (logInfo, "CLIP_RENAME clipId=" + clientText (clipId) + " name=" + clientText (name.value_or ("")));
    if (clipId.isNotEmpty() && name)
        request.services.project.setClipName (clipId, *name);
}

/** The clip now belongs to another library item (a saved clip shares its
    source's file), so what plays does not change. */
void handleClipRebind (const Request& request)
{
    const auto clipId = readClipId (request.payload);
    const auto itemId = readRequiredNonEmptyString (request.payload, "libraryItemId").value_or (juce::String());
    logArrival (logInfo, "CLIP_REBIND clipId=" + clientText (clipId) + " libraryItemId=" + clientText (itemId));
    if (clipId.isNotEmpty() && itemId.isNotEmpty())
        request.services.project.setClipLibraryItemId (clipId, itemId);
}

//==============================================================================
// What the clip sounds like.

void handleClipSetReversed (const Request& request)
{
    const auto clipId = readClipId (request.payload);
    const bool reversed = readFlagField (request.payload, "reversed");
    logArrival (logInfo, "CLIP_SET_REVERSED clipId=" + clientText (clipId) + " reversed=" + flagText (reversed));
    if (clipId.isEmpty())
        return;

    request.services.project.setClipReversed (clipId, reversed);
    request.services.clips.setClipReversed (clipId, reversed);
}

/** The document keeps only whether the stop is on; its length and curve are
    the engine-wide defaults. Switching one stop on switches the other off,
    in the document as in the engine. */
void handleClipSetBrake (const Request& request)
{
    const auto clipId = readClipId (request.payload);
    const bool on = readFlagField (request.payload, "on");
    logArrival (logInfo, "CLIP_SET_BRAKE clipId=" + clientText (clipId) + " on=" + flagText (on));
    if (clipId.isEmpty())
        return;

    auto& clips = request.services.clips;
    request.services.project.setClipBrake (clipId, on);
    clips.setClipBrake (clipId, on ? clips.getBrakeDefaultSeconds() : 0.0, clips.getBrakeDefaultCurve());
}

void handleClipSetBackspin (const Request& request)
{
    const auto clipId = readClipId (request.payload);
    const bool on = readFlagField (request.payload, "on");
    logArrival (logInfo, "CLIP_SET_BACKSPIN clipId=" + clientText (clipId) + " on=" + flagText (on));
    if (clipId.isEmpty())
        return;

    auto& clips = request.services.clips;
    request.services.project.setClipBackspin (clipId, on);
    clips.setClipBackspin (clipId, on ? clips.getBackspinDefaultSeconds() : 0.0, clips.getBackspinDefaultSpeed(),
                           clips.getBackspinDefaultCurve());
}

/** An absent or malformed "points" clears the envelope. Only a change is
    played and answered: the same envelope again is silent. */
void handleClipSetEnvelope (const Request& request)
{
    const auto& clipId = request.id;
    juce::Array<juce::var> points;
    if (const auto* given = request.payload.getProperty ("points", {}).getArray())
        points = *given;

    auto& project = request.services.project;
    if (! project.setClipEnvelopePoints (clipId, points))
        return;

    // The stored points are sorted and clamped; the engine plays those.
    const auto stored = project.getClipEnvelopePoints (clipId);
    request.services.clips.setClipEnvelope (clipId, stored);
    request.replies.broadcastResult ("CLIP_ENVELOPE_APPLIED", { { "clipId", clipId }, { "points", stored } }, true);
}

//==============================================================================
// Warp.

/** The warp fields a request gives; each may be absent. */
struct WarpRequest
{
    std::optional<bool> enabled;
    std::optional<juce::String> mode;
    std::optional<double> tempoRatio;
    bool clearsTempoRatio = false;  // "tempoRatio": null
    std::optional<double> semitones;
    std::optional<double> cents;
    std::optional<bool> pendingAutoWarp;
};

WarpRequest readWarpRequest (const juce::var& payload)
{
    WarpRequest warp;
    warp.enabled = readOptionalBool (payload, "warpEnabled");
    warp.mode = readOptionalWarpMode (payload, "warpMode");

    const auto* object = payload.getDynamicObject();
    const auto ratio = payload.getProperty ("tempoRatio", 0.0);
    warp.clearsTempoRatio = object != nullptr && object->hasProperty ("tempoRatio") && (ratio.isVoid() || ratio.isUndefined());
    if (! warp.clearsTempoRatio)
        warp.tempoRatio = readOptionalNumber (payload, "tempoRatio");

    warp.semitones = readOptionalNumber (payload, "semitones");
    warp.cents = readOptionalNumber (payload, "cents");
    warp.pendingAutoWarp = readOptionalBool (payload, "pendingAutoWarp");
    return warp;
}

/** The clip's warp state as the document now stores it. */
struct StoredWarp
{
    bool found = false;
    bool enabled = false;
    bool hasTempoRatio = false;
    double tempoRatio = 1.0;
    juce::String libraryItemId;
};

StoredWarp readStoredWarp (const ProjectState& project, const juce::String& clipId)
{
    StoredWarp stored;
    project.forEachClipWarpInfo ([&] (const WarpClipInfo& info)
    {
        if (stored.found || info.clipId != clipId)
            return;
        stored = { true, info.warpEnabled, info.hasTempoRatio, info.tempoRatio, info.libraryItemId };
    });
    return stored;
}

/** The ratio the engine plays: the one asked for, else the clip's own, else
    (warp on) the project tempo over the item's, so a clip without a ratio of
    its own follows the project. Nothing leaves the engine's ratio as it is. */
std::optional<double> effectiveTempoRatio (const ProjectState& project, const juce::String& clipId,
                                           const WarpRequest& warp, const StoredWarp& stored)
{
    if (warp.tempoRatio)
        return warp.tempoRatio;
    // A cleared ratio must reach the engine too, or the clip keeps playing at
    // it: it now plays at the ratio the document measures it by (the tempos',
    // or 1), as it would once opened again from the document.
    if (warp.clearsTempoRatio)
        return project.getClipEffectiveTiming (clipId).effectiveTempoRatio;
    if (stored.hasTempoRatio)
        return stored.tempoRatio;
    if (! stored.enabled)
        return std::nullopt;

    const auto itemId = stored.libraryItemId.isNotEmpty() ? stored.libraryItemId : project.getClipLibraryItemId (clipId);
    if (itemId.isEmpty())
        return std::nullopt;
    const auto itemBpm = project.getLibraryItemTempo (itemId);
    const auto projectBpm = project.getBpm();
    if (! (itemBpm > 0.0) || ! (projectBpm > 0.0))
        return std::nullopt;
    return projectBpm / itemBpm;
}

template <typename T, typename ToText>
juce::String optionalText (const std::optional<T>& value, ToText&& toText)
{
    return value ? toText (*value) : juce::String ("unset");
}

void handleClipSetWarp (const Request& request)
{
    const auto& clipId = request.id;
    auto& project = request.services.project;
    auto& clips = request.services.clips;
    const auto warp = readWarpRequest (request.payload);

    // Nothing is written for a clip that could not play warped.
    if (warp.enabled.value_or (false) && ! clips.isClipWarpable (clipId))
    {
        logMessage (logWarn, "warp", "CLIP_SET_WARP rejected clipId=" + clientText (clipId) + ": unsupported channel count");
        return;
    }

    project.setClipWarp (clipId, warp.enabled, warp.mode, warp.tempoRatio, warp.clearsTempoRatio, warp.semitones,
                         warp.cents, warp.pendingAutoWarp);

    const auto stored = readStoredWarp (project, clipId);
    const auto ratio = effectiveTempoRatio (project, clipId, warp, stored);
    const auto numberText = [] (double value) { return juce::String (value); };
    logMessage (logInfo, "warp", "CLIP_SET_WARP clipId=" + clientText (clipId)
                                     + " enabled=" + (stored.found ? flagText (stored.enabled) : juce::String ("unknown"))
                                     + " mode=" + warp.mode.value_or ("unset")
                                     + " tempoRatio=" + (warp.clearsTempoRatio ? juce::String ("null") : optionalText (warp.tempoRatio, numberText))
                                     + " pendingAutoWarp=" + optionalText (warp.pendingAutoWarp, flagText)
                                     + " effectiveRatio=" + optionalText (ratio, numberText));

    if (! clips.setClipWarp (clipId, warp.enabled, warp.mode, ratio, warp.semitones, warp.cents))
        logMessage (logWarn, "warp", "engine refused CLIP_SET_WARP clipId=" + clientText (clipId)
                                         + " \xe2\x80\x94 project state and playback are now out of step");

    // Also after a refusal: the frontend shows what the document holds.
    request.replies.broadcast ("CLIP_WARP_APPLIED", buildClipWarpAppliedPayload (project, clipId));
}

// CLIP_ADD has a file of its own; the rest are here. The flag, beat offset,
// rename and rebind requests read their clip id and log their arrival
// themselves: their lines show values as the handler reads them, and they,
// like the warnings of the other fields, appear even without a clip id.
constexpr Route routes[] = {
    Route { "CLIP_ADD", handleClipAdd, "Add clip" }.logging (logInfo, "recv CLIP_ADD trackId={trackId} clipId={clipId}"),
    Route { "CLIP_MOVE", handleClipMove, "Move clip", "clipId", affectsTransitions }
        .withId ("clipId").logging (logDebug, "recv CLIP_MOVE clipId={id} pos={positionMs}"),
    Route { "CLIP_TRIM", handleClipTrim, "Trim clip", "clipId", affectsTransitions }
        .withId ("clipId").logging (logDebug, "recv CLIP_TRIM clipId={id} start={startMs} in={inMs} dur={durationMs}"),
    Route { "CLIP_COLOR", handleClipColor, "Recolour clip" }
        .withId ("clipId").logging (logDebug, "recv CLIP_COLOR clipId={id} idx={colorIndex}"),
    { "CLIP_SET_LOCKED", handleClipSetLocked, "Toggle clip lock" },
    { "CLIP_SET_REVERSED", handleClipSetReversed, "Reverse clip" },
    { "CLIP_SET_BEAT_OFFSET", handleClipSetBeatOffset, "Align clip beat grid" },
    { "CLIP_SET_BRAKE", handleClipSetBrake, "Brake clip" },
    { "CLIP_SET_BACKSPIN", handleClipSetBackspin, "Backspin clip" },
    Route { "CLIP_REMOVE", handleClipRemove, "Delete clip", {}, affectsTransitions }
        .withId ("clipId").logging (logInfo, "recv CLIP_REMOVE clipId={id}"),
    { "CLIP_RENAME", handleClipRename, "Rename clip" },
    { "CLIP_REBIND", handleClipRebind, "Save clip to library" },
    Route { "CLIP_SET_WARP", handleClipSetWarp, "Change warp", "clipId", affectsTransitions }
        .withId ("clipId").logging (logInfo, "recv CLIP_SET_WARP clipId={id}"),
    Route { "CLIP_SET_ENVELOPE", handleClipSetEnvelope, "Edit clip volume envelope", "clipId" }
        .withId ("clipId").logging (logDebug, "recv CLIP_SET_ENVELOPE clipId={id}"),
    // No request relinks a single clip yet: the type is refused and opens no
    // undo step; its transition check and undo-state broadcast change nothing.
    { "CLIP_RELINK", nullptr, "Relink clip", {}, affectsTransitions },
};
} // namespace

RouteFamily clipRoutes()
{
    return makeRouteFamily ("CLIP", routes);
}

} // namespace quorvalen
