// The project-wide settings requests. Each reads its fields, stores what it
// can use through the document's setters and hands the engine what it plays
// with. Only the send effects and the glue acknowledge; the frontend learns
// the rest from the next "PROJECT_STATE". A tempo change keeps everything
// placed in time at its bar and beat.
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "engine/clips/ClipPlayer.h"
#include "engine/transport/Transport.h"
#include "library/TempoApply.h"
#include "project/BeatRepeatSync.h"
#include "project/DocumentLimits.h"
#include "project/ProjectRoutes.h"
#include "project/ProjectSettingsSync.h"
#include "project/ProjectState.h"
#include "project/TrackSync.h"

#include <cmath>
#include <limits>

namespace quorvalen
{
namespace
{
/** A warp that changes a clip's length by less than this is not worth making. */
constexpr double minAudibleWarpChangeMs = 1.0;
constexpr double unitRatioTolerance = 1.0e-9;

/** The nearest integer, halves away from zero; 0 for a value no 32-bit
    integer holds (the client's number may be anything JSON carries). */
int roundToBar (double value)
{
    const auto rounded = std::round (value);
    if (! (rounded >= (double) std::numeric_limits<int>::min() && rounded <= (double) std::numeric_limits<int>::max()))
        return 0;
    return (int) rounded;
}

float storedOr (const juce::var& payload, const char* field, float stored)
{
    const auto value = readOptionalNumber (payload, field);
    return value ? (float) *value : stored;
}

//==============================================================================
// Send effects and glue: the three that answer.

void handleProjectSetReverb (const Request& request)
{
    auto& project = request.services.project;
    const auto& payload = request.payload;
    const auto size = storedOr (payload, "size", project.getReverbSize());
    const auto decay = storedOr (payload, "decay", project.getReverbDecay());
    const auto tone = storedOr (payload, "tone", project.getReverbTone());
    const auto mix = storedOr (payload, "mix", project.getReverbMix());
    if (! project.setReverbParameters (size, decay, tone, mix))
        return;

    pushReverbToEngine (request.services.engine, project);
    request.replies.broadcastResult ("PROJECT_REVERB_APPLIED",
                                     { { "size", project.getReverbSize() },
                                       { "decay", project.getReverbDecay() },
                                       { "tone", project.getReverbTone() },
                                       { "mix", project.getReverbMix() } },
                                     true);
}

void handleProjectSetDelay (const Request& request)
{
    auto& project = request.services.project;
    const auto& payload = request.payload;
    // A non-string note value warns and falls back to the stored one.
    const auto noteValue = readOptionalString (payload, "noteValue").value_or (project.getDelayNoteValue());
    const auto feedback = storedOr (payload, "feedback", project.getDelayFeedback());
    const auto tone = storedOr (payload, "tone", project.getDelayTone());
    const auto mix = storedOr (payload, "mix", project.getDelayMix());
    if (! project.setDelayParameters (noteValue, feedback, tone, mix))
        return;

    pushDelayToEngine (request.services.engine, project);
    request.replies.broadcastResult ("PROJECT_DELAY_APPLIED",
                                     { { "noteValue", project.getDelayNoteValue() },
                                       { "feedback", project.getDelayFeedback() },
                                       { "tone", project.getDelayTone() },
                                       { "mix", project.getDelayMix() } },
                                     true);
}

void handleProjectSetMixGlue (const Request& request)
{
    auto& project = request.services.project;
    const auto amount = readOptionalNumber (request.payload, "amount");
    if (! amount || ! project.setMixGlueAmount ((float) *amount))
        return;

    const auto stored = project.getMixGlueAmount();
    request.services.engine.setMixGlueAmount (stored, ParameterChange::glide);
    request.replies.broadcastResult ("PROJECT_MIX_GLUE_APPLIED", { { "amount", stored } }, true);
}

//==============================================================================
// Settings the frontend keeps in the document; the engine plays none of them.

void handleProjectSetAudioOutput (const Request& request)
{
    request.services.project.setAudioOutput (readLenientString (request.payload, "typeName").value_or (juce::String()),
                                             readLenientString (request.payload, "deviceName").value_or (juce::String()));
}

void handleProjectSetBarCounterStart (const Request& request)
{
    if (const auto bar = readRequiredNumber (request.payload, "barCounterStart"))
        request.services.project.setBarCounterStart (
            juce::jlimit (minBarCounterStart, maxBarCounterStart, roundToBar (*bar)));
}

void handleProjectSetMixdownStartBar (const Request& request)
{
    if (const auto bar = readRequiredNumber (request.payload, "mixdownStartBar"))
        request.services.project.setMixdownStartBar (
            juce::jlimit (minMixdownStartBar, maxMixdownStartBar, roundToBar (*bar)));
}

void handleProjectSetExportSettings (const Request& request)
{
    // Missing or empty removes the stored text; the reader has warned.
    const auto json = readRequiredNonEmptyString (request.payload, "json").value_or (juce::String());
    const auto length = json.length();
    if (length > maxExportSettingsChars)
    {
        logMessage (logWarn, "bridge", "PROJECT_SET_EXPORT_SETTINGS rejected (json > 64 KB; got " + juce::String (length) + ")");
        return;
    }
    request.services.project.setExportSettingsJson (json);
}

void handleProjectSetTargetSampleRate (const Request& request)
{
    const auto value = readRequiredNumber (request.payload, "sampleRate");
    if (! value)
        return;

    const auto rateHz = clampToInt (*value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (rateHz != 0 && rateHz != 44100 && rateHz != 48000)
    {
        logMessage (logWarn, "bridge", "PROJECT_SET_TARGET_SAMPLE_RATE rejected (unsupported rate " + juce::String (rateHz) + ")");
        return;
    }
    request.services.project.setTargetSampleRate (rateHz);
}

void handleProjectSetLength (const Request& request)
{
    const auto lengthMs = readLenientNumber (request.payload, "lengthMs");
    if (! lengthMs)
        return;
    // Also false for NaN; a length past the double range reads as infinity.
    if (! (*lengthMs >= 0.0 && *lengthMs <= maxProjectLengthMs))
    {
        logMessage (logWarn, "bridge", "PROJECT_SET_LENGTH rejected (lengthMs must lie from 0 to "
                                           + juce::String ((juce::int64) maxProjectLengthMs) + "; got "
                                           + juce::String (*lengthMs) + ")");
        return;
    }

    request.services.project.setProjectLengthMs (*lengthMs);
    // A shorter project trims or drops the timeline selection: the loop follows it.
    pushLoopRegionToEngine (request.services);
}

void handleProjectSetSeedTempoPref (const Request& request)
{
    const auto enabled = readOptionalBool (request.payload, "enabled");
    if (! enabled)
        return;

    request.services.project.setSeedFromFirstClip (*enabled);
    logMessage (logInfo, "bpmjob", juce::String ("seed-from-first-clip preference set to ") + (*enabled ? "on" : "off"));
}

//==============================================================================
// Master settings the engine plays with.

void handleProjectSetMasterVolume (const Request& request)
{
    const auto gain = readRequiredNumber (request.payload, "gain");
    if (! gain)
        return;

    // Clamped here, so a number too large for a float lands on 1 in both places.
    const auto volume = juce::jlimit (0.0f, 1.0f, (float) *gain);
    request.services.project.setMasterVolume (volume);
    request.services.engine.setMasterVolume (volume);
}

void handleProjectSetSafetyLimiter (const Request& request)
{
    const auto enabled = readOptionalBool (request.payload, "enabled");
    if (! enabled)
        return;

    request.services.project.setSafetyLimiterEnabled (*enabled);
    // Switched on it protects at once; switched off it crossfades out.
    request.services.engine.setSafetyLimiterEnabled (*enabled, *enabled ? ParameterChange::immediate : ParameterChange::glide);
}

void handleProjectSetMetronome (const Request& request)
{
    const auto enabled = readOptionalBool (request.payload, "enabled");
    if (! enabled)
        return;

    auto& project = request.services.project;
    project.setMetronomeEnabled (*enabled);
    // The tempo first: the first click after the switch is already on the beat.
    request.services.engine.setBpm (project.getBpm());
    request.services.engine.setMetronomeEnabled (*enabled);
}

//==============================================================================
// The view.

void readViewFields (const juce::var& payload, ProjectState& project)
{
    if (const auto pxPerSecond = readLenientNumber (payload, "pxPerSecond"); pxPerSecond && *pxPerSecond > 0.0)
        project.setViewPxPerSecond (*pxPerSecond);
    if (const auto scrollX = readLenientNumber (payload, "scrollX"))
        project.setViewScrollX (juce::jmax (0.0, *scrollX));
    if (payload.hasProperty ("selectedTrackId"))
        project.setViewSelectedTrack (readLenientString (payload, "selectedTrackId").value_or (juce::String()));
    if (const auto open = readLenientBool (payload, "fxPanelOpen"))
        project.setViewFxPanelOpen (*open);
    if (const auto tab = readLenientString (payload, "fxTab"))
        project.setViewFxTab (*tab);
    if (const auto grid = readLenientString (payload, "snapGrid"))
        project.setViewSnapGrid (*grid);
}

/** The selection the request asks for, keeping the loop flag of the one it
    replaces; nothing when it asks for no change. */
std::optional<std::optional<TimelineSelection>> readRequestedSelection (const juce::var& payload,
                                                                       const std::optional<TimelineSelection>& current)
{
    auto selection = current;
    bool changed = false;

    if (payload.hasProperty ("timelineSelection"))
    {
        const auto& value = payload["timelineSelection"];
        if (value.isVoid() || value.isUndefined())
        {
            selection.reset();
            changed = true;
        }
        else if (value.isObject())
        {
            const auto startMs = readLenientNumber (value, "startMs");
            const auto endMs = readLenientNumber (value, "endMs");
            if (startMs && endMs && std::isfinite (*startMs) && std::isfinite (*endMs) && *startMs >= 0.0 && *startMs < *endMs)
            {
                selection = TimelineSelection { *startMs, *endMs, current && current->loop };
                changed = true;
            }
        }
    }

    if (const auto loop = readLenientBool (payload, "loopTimelineSelection"); loop && selection)
    {
        selection->loop = *loop;
        changed = true;
    }

    if (! changed)
        return std::nullopt;
    return selection;
}

void handleProjectSetView (const Request& request)
{
    auto& project = request.services.project;
    readViewFields (request.payload, project);

    if (const auto selection = readRequestedSelection (request.payload, project.getTimelineSelection()))
    {
        project.setTimelineSelection (*selection);
        pushLoopRegionToEngine (request.services);
    }
}

//==============================================================================
// The tempo.

/** A clip that neither warps nor has a ratio of its own starts following the
    project tempo, when its item has a tempo and the warp would be heard. */
void warpClipToTempo (ProjectState& project, const WarpClipInfo& clip, double bpm)
{
    if (clip.warpEnabled || clip.hasTempoRatio)
        return;

    const auto itemBpm = project.getLibraryItemTempo (clip.libraryItemId);
    if (! (itemBpm > 0.0))
        return;
    const auto ratio = bpm / itemBpm;
    if (! (ratio > 0.0))
        return;

    const bool audible = clip.durationMs > 0.0
                             ? std::abs (clip.durationMs / ratio - clip.durationMs) >= minAudibleWarpChangeMs
                             : std::abs (ratio - 1.0) > unitRatioTolerance;
    if (audible)
        project.setClipWarp (clip.clipId, true, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt, std::nullopt);
}

/** A clip that follows the project tempo plays at the new one; the frontend
    hears of it even when the engine refuses. */
void reportTempoChangeWarp (const Request& request, const WarpClipInfo& clip, double bpm)
{
    if (! clip.warpEnabled || clip.hasTempoRatio)
        return;

    auto& project = request.services.project;
    const auto itemBpm = project.getLibraryItemTempo (clip.libraryItemId);
    if (! (itemBpm > 0.0))
        return;

    const auto mode = clip.warpMode.isNotEmpty() ? std::optional<juce::String> (clip.warpMode) : std::nullopt;
    if (! request.services.clips.setClipWarp (clip.clipId, true, mode, bpm / itemBpm, std::nullopt, std::nullopt))
        logMessage (logWarn, "warp", "engine refused tempo-change warp clipId=" + clip.clipId
                                         + juce::String (juce::CharPointer_UTF8 (" \xe2\x80\x94 "))
                                         + "project state and playback are now out of step");

    request.replies.broadcast ("CLIP_WARP_APPLIED", buildClipWarpAppliedPayload (project, clip.clipId));
}

void handleProjectSetBpm (const Request& request)
{
    auto& services = request.services;
    auto& project = services.project;

    const auto bpm = readLenientNumber (request.payload, "bpm");
    if (! bpm || ! (*bpm >= minProjectBpm && *bpm <= maxProjectBpm))
        return;

    const auto newBpm = *bpm;
    const auto oldBpm = project.getBpm();
    const auto envelopeDurations = project.snapshotClipDurations();

    project.setBpm (newBpm);
    // An explicit tempo counts as seeded: no later clip may replace it.
    project.setBpmSeeded (true);

    services.engine.setBpm (newBpm);
    syncBeatRepeatsToEngine (services.engine, project);
    // The delay is tempo-synced: its note value lasts a different time now.
    pushDelayToEngine (services.engine, project);

    const bool warpRequested = (bool) request.payload.getProperty ("autoWarp", false);
    if (warpRequested)
        project.forEachClipWarpInfo ([&] (const WarpClipInfo& clip) { warpClipToTempo (project, clip, newBpm); });

    const auto clips = project.rescaleClipOffsets (oldBpm, newBpm, [&services] (const juce::String& clipId, double offsetMs)
    {
        services.clips.setClipPosition (clipId, offsetMs);
        services.clips.resyncClip (clipId);
    });
    const auto markers = project.rescaleMarkerPositions (oldBpm, newBpm);
    const auto lanes = rescaleAutomationForTempo (services, oldBpm, newBpm);

    // The playhead keeps its bar and beat.
    if (oldBpm > 0.0 && newBpm > 0.0 && oldBpm != newBpm)
        if (const auto positionMs = services.transport.getPositionMs(); positionMs > 0.0)
            services.transport.setPositionMs (oldBpm / newBpm * positionMs, false);

    project.forEachClipWarpInfo ([&] (const WarpClipInfo& clip) { reportTempoChangeWarp (request, clip, newBpm); });

    const auto envelopes = project.rescaleClipEnvelopes (
        envelopeDurations, [&services] (const juce::String& clipId, const juce::Array<juce::var>& points)
        { services.clips.setClipEnvelope (clipId, points); });

    if (clips > 0 || markers > 0 || lanes > 0 || envelopes > 0 || warpRequested)
        logMessage (logInfo, "project", "tempo change " + juce::String (oldBpm, 2) + " -> " + juce::String (newBpm, 2)
                                            + " retimed " + juce::String (clips) + " clip(s) " + juce::String (markers)
                                            + " marker(s) " + juce::String (lanes) + " automation lane(s) "
                                            + juce::String (envelopes) + " envelope(s)");
}

// Project-wide settings have one coalescing target, "_".
constexpr Route routes[] = {
    { "PROJECT_SET_REVERB", handleProjectSetReverb, "Change reverb", "_" },
    { "PROJECT_SET_DELAY", handleProjectSetDelay, "Change delay", "_" },
    { "PROJECT_SET_MIX_GLUE", handleProjectSetMixGlue, "Change Glue Compressor", "_" },
    { "PROJECT_SET_VIEW", handleProjectSetView },
    { "PROJECT_SET_BPM", handleProjectSetBpm, "Change tempo", "_", affectsTransitions },
    { "PROJECT_SET_LENGTH", handleProjectSetLength, "Change project length", "_" },
    { "PROJECT_SET_AUDIO_OUTPUT", handleProjectSetAudioOutput, "Change audio output" },
    { "PROJECT_SET_TARGET_SAMPLE_RATE", handleProjectSetTargetSampleRate, "Change project sample rate" },
    { "PROJECT_SET_EXPORT_SETTINGS", handleProjectSetExportSettings },
    { "PROJECT_SET_MASTER_VOLUME", handleProjectSetMasterVolume, "Change master volume", "_" },
    { "PROJECT_SET_SAFETY_LIMITER", handleProjectSetSafetyLimiter, "Toggle safety limiter", "_" },
    { "PROJECT_SET_BAR_COUNTER_START", handleProjectSetBarCounterStart, "Change bar counter start", "_" },
    { "PROJECT_SET_MIXDOWN_START_BAR", handleProjectSetMixdownStartBar, "Change mixdown start bar", "_" },
    { "PROJECT_SET_METRONOME", handleProjectSetMetronome },
    { "PROJECT_SET_SEED_TEMPO_PREF", handleProjectSetSeedTempoPref },
};
} // namespace

RouteFamily projectSettingsRoutes()
{
    return makeRouteFamily ("PROJECT_SETTINGS", routes);
}

} // namespace quorvalen
