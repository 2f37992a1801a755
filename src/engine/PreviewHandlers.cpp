// The PREVIEW family: the frontend's remote control of the preview player.
// Loads, unloads and transport changes answer with "PREVIEW_STATE"; seeks and
// the settings requests have no reply, and positions and the end of play come
// from the playhead emitter. An MP3 is decoded to its WAV copy on the pool
// before it is auditioned, so a load can be overtaken by a later request:
// every load takes a number, and a decode that is no longer the latest one's
// is dropped without a word.
#include "engine/EngineRoutes.h"

#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/PoolJob.h"
#include "core/RegularFileInput.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "engine/WarpMode.h"
#include "engine/preview/PreviewPlayer.h"
#include "engine/preview/PreviewState.h"
#include "engine/preview/PreviewStops.h"
#include "engine/transport/Transport.h"
#include "library/DecodePrefetch.h"
#include "library/PlaybackFile.h"
#include "project/ProjectState.h"
// Handlers may reach the owners they call; the player itself knows no project or library.

#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>

namespace quorvalen
{
namespace
{
/** The state after a load waits this long, so that it describes what the
    frontend will hear rather than a load about to be replaced. */
constexpr int loadStateDelayMs = 200;

/** Numbers the loads (and unloads) in the order they arrive. A decode that
    finishes for any but the latest is stale: a newer request has said what
    the preview should hold. Incremented on the message thread, read on the pool too. */
std::atomic<int64_t> previewLoadSequence { 0 };

/** What a load asks for, kept across its decode. */
struct PreviewLoadRequest
{
    juce::String libraryItemId;
    double inMs = 0.0;
    double durationMs = 0.0;
    PreviewWarpRequest warp;
};

/** A JUCE file for a path only when it is absolute: a relative one names no
    file the frontend could mean (and juce::File rejects it). */
juce::File fileForPath (const juce::String& path)
{
    return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
}

/** A regular file the preview can open; a FIFO or a device would hang the
    message thread's read of its header. */
bool isReadableFile (const juce::String& path)
{
    const auto file = fileForPath (path);
    return file != juce::File() && RegularFileInput::open (file) != nullptr;
}

/** The player as it is now; libraryItemId (when not empty) names what a load brought. */
void sendPreviewState (PreviewPlayer& preview, Replies& replies, const juce::String& libraryItemId = {})
{
    replies.broadcast ("PREVIEW_STATE", makePreviewStatePayload (preview, libraryItemId));
}

/** A number when the field is there at all, converted as juce::var converts it. */
std::optional<double> numberWhenPresent (const juce::var& payload, const char* field)
{
    if (! payload.hasProperty (field))
        return std::nullopt;
    return readConvertedNumber (payload, field);
}

/** The warp fields of a load or a warp change. Without `warpEnabled` a load
    ignores the others; a change takes them anyway, applied to the warp the
    preview already has. */
PreviewWarpRequest readWarpFields (const juce::var& payload, bool otherFieldsNeedTheSwitch)
{
    PreviewWarpRequest warp;
    const bool hasSwitch = payload.hasProperty ("warpEnabled");
    if (hasSwitch)
        warp.enabled = readConvertedBool (payload, "warpEnabled");

    if (hasSwitch || ! otherFieldsNeedTheSwitch)
    {
        if (const auto mode = readOptionalWarpMode (payload, "warpMode"))
            warp.mode = parseWarpMode (*mode);
        warp.tempoRatio = numberWhenPresent (payload, "tempoRatio");
        warp.semitones = numberWhenPresent (payload, "semitones");
        warp.cents = numberWhenPresent (payload, "cents");
    }
    return warp;
}

/** The last stage of every load. The state follows after loadStateDelayMs,
    unless a load or unload meanwhile moved the generation on. A failed load
    has left the preview empty and is reported so. */
void finishPreviewLoad (const juce::File& playbackFile, const PreviewLoadRequest& request, PreviewPlayer& preview,
                        Replies& replies)
{
    JUCE_ASSERT_MESSAGE_THREAD
    juce::String error;
    if (! preview.load (playbackFile, request.inMs, request.durationMs, &error, request.warp))
        logMessage (logWarn, "preview", "PREVIEW_LOAD failed: " + clientText (error));

    juce::Timer::callAfterDelay (loadStateDelayMs, [&preview, &replies, id = request.libraryItemId, generation = preview.getGeneration()]
                                 {
                                     if (preview.getGeneration() == generation)
                                         sendPreviewState (preview, replies, id);
                                 });
}

/** Back on the message thread with a decode's result (an empty path when it failed). */
void completePreviewDecode (Services& services, Replies& replies, const PreviewLoadRequest& request, int64_t number,
                            const juce::String& sourcePath, const juce::String& decodedPath)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (number != previewLoadSequence.load())
        return;  // overtaken: the newer request decides what the preview holds

    if (decodedPath.isEmpty())
    {
        logMessage (logWarn, "preview", "could not decode " + clientText (sourcePath)
                                            + juce::String::fromUTF8 (" — nothing to audition"));
        // Nothing was unloaded for it: whatever was loaded (and playing) still
        // is, and the frontend hears so rather than a preview that is gone.
        sendPreviewState (services.preview, replies);
        return;
    }

    recordDecodedPlaybackFile (services.project, sourcePath, decodedPath);
    finishPreviewLoad (juce::File (decodedPath), request, services.preview, replies);
}

/** Decodes an MP3 for a load on the pool, then hands the result back to the
    message thread while the preview and the replies are still there. */
void queuePreviewDecode (Services& services, Replies& replies, PreviewLoadRequest load, int64_t number,
                         const juce::String& sourcePath)
{
    // Back with the decode's result, unless shut-down stopped it: there is nobody left to answer.
    auto complete = [&services, &replies, load = std::move (load), number, sourcePath] (const JobContext& context,
                                                                                       const juce::String& decodedPath)
    {
        if (! context.stopRequested())
            context.deliver ([&services, &replies, load, number, sourcePath, decodedPath]
                             { completePreviewDecode (services, replies, load, number, sourcePath, decodedPath); });
    };

    PoolJob job;
    job.name = "preview-decode";
    job.logTag = "preview";
    job.failureText = "decode of " + clientText (sourcePath) + " failed";
    job.work = [complete, number, sourcePath, findDecodedCopy = services.findDecodedCopy] (const JobContext& context)
    {
        // A load overtaken before its decode starts needs no decode: its result would be dropped.
        if (number != previewLoadSequence.load())
            return;

        juce::String decodedPath;
        if (findDecodedCopy)
            if (const auto decoded = findDecodedCopy (juce::File (sourcePath), context.stopCheck());
                decoded != juce::File() && decoded.existsAsFile())
                decodedPath = decoded.getFullPathName();
        complete (context, decodedPath);
    };
    job.onFailure = [complete] (const JobContext& context) { complete (context, {}); };
    runPoolJob (services.pool, std::move (job), JobRecipients (services.preview, services.project, replies));
}

//==============================================================================
void handlePreviewLoad (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto& payload = request.payload;
    auto& services = request.services;

    // Without an id (the reader warns) a filePath still loads; its state then names no item.
    const auto libraryItemId = readRequiredNonEmptyString (payload, "libraryItemId").value_or (juce::String());
    const auto filePath = readOptionalString (payload, "filePath").value_or (juce::String());
    PreviewLoadRequest load;
    load.libraryItemId = libraryItemId;
    load.inMs = readOptionalNumber (payload, "inMs").value_or (0.0);
    load.durationMs = readOptionalNumber (payload, "durationMs").value_or (0.0);
    logMessage (logInfo, "bridge", "recv PREVIEW_LOAD libraryItemId=" + clientText (libraryItemId) + " filePath="
                                       + clientText (filePath) + " inMs=" + juce::String (load.inMs)
                                       + " durationMs=" + juce::String (load.durationMs));

    // A rejected request leaves the preview as it is and is not answered.
    const auto sourcePath = filePath.isNotEmpty() ? filePath : services.project.getLibraryItemFilePath (libraryItemId);
    if (sourcePath.isEmpty())
    {
        logMessage (logWarn, "preview", "PREVIEW_LOAD unknown libraryItemId=" + clientText (libraryItemId));
        return;
    }
    // A path from the library is the player's to find missing (it reports the failed load).
    if (filePath.isNotEmpty() && ! isReadableFile (filePath))
    {
        logMessage (logWarn, "preview", "PREVIEW_LOAD missing file: " + clientText (filePath));
        return;
    }

    const auto playbackPath = resolvePlaybackFile (sourcePath, services.project, services.decodedCache);
    load.warp = readWarpFields (payload, true);
    const auto number = ++previewLoadSequence;

    const auto playbackFile = fileForPath (playbackPath);
    if (playbackFile.hasFileExtension ("mp3"))
    {
        logMessage (logInfo, "preview", "decoding " + playbackFile.getFileName() + " before audition");
        queuePreviewDecode (services, request.replies, std::move (load), number, playbackPath);
        return;
    }

    finishPreviewLoad (playbackFile, load, services.preview, request.replies);
}

void handlePreviewUnload (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    // A load still decoding is overtaken too: the frontend asked for nothing loaded.
    ++previewLoadSequence;
    request.services.preview.unload();
    sendPreviewState (request.services.preview, request.replies);
}

void handlePreviewPlay (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& services = request.services;

    // The arrangement and the audition do not play together: the arrangement
    // pauses first, with its fade.
    if (services.transport.isPlaying())
        services.transport.pause();

    services.preview.play();
    sendPreviewState (services.preview, request.replies);
}

void handlePreviewPause (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    request.services.preview.pause();
    sendPreviewState (request.services.preview, request.replies);
}

void handlePreviewStop (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    request.services.preview.stop();
    sendPreviewState (request.services.preview, request.replies);
}

void handlePreviewSeek (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    // No reply: the emitter's next tick reports the new position.
    if (const auto positionMs = readRequiredNumber (request.payload, "positionMs"))
        request.services.preview.seek (*positionMs);
}

void handlePreviewSetLoop (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto& payload = request.payload;
    const bool enabled = readConvertedBool (payload, "enabled");
    const double startMs = readConvertedNumber (payload, "startMs");
    const double endMs = readConvertedNumber (payload, "endMs");
    logMessage (logInfo, "bridge", juce::String ("recv PREVIEW_SET_LOOP enabled=") + (enabled ? "1" : "0") + " start="
                                       + juce::String (startMs, 6) + " end=" + juce::String (endMs, 6));

    // A start before the file's starts at 0. A region that is empty from there
    // is no loop: one ending at or before 0 would send the preview back to the
    // start on every tick.
    const double start = std::max (startMs, 0.0);
    PreviewLoopRegion loop;
    if (enabled && start < endMs)
        loop = { start, endMs, true };
    request.services.preview.setLoop (loop);
}

void handlePreviewSetWarp (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    request.services.preview.setWarp (readWarpFields (request.payload, false));
}

void handlePreviewSetEnvelope (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    // Anything but an array removes the envelope.
    const auto* points = request.payload["points"].getArray();
    request.services.preview.setEnvelope (points != nullptr ? *points : juce::Array<juce::var>());
}

void handlePreviewSetReversed (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const bool reversed = readConvertedBool (request.payload, "reversed");
    logMessage (logInfo, "bridge", juce::String ("recv PREVIEW_SET_REVERSED reversed=") + (reversed ? "1" : "0"));
    request.services.preview.setReversed (reversed);
}

void handlePreviewSetMetronome (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto& payload = request.payload;
    const bool enabled = readConvertedBool (payload, "enabled");
    const double bpm = readConvertedNumber (payload, "bpm");
    const double beatAnchorSec = readConvertedNumber (payload, "beatAnchorSec");
    logMessage (logInfo, "bridge", juce::String ("recv PREVIEW_SET_METRONOME enabled=") + (enabled ? "1" : "0") + " bpm="
                                       + juce::String (bpm, 2));

    auto& services = request.services;
    services.preview.setMetronomeGrid (bpm, beatAnchorSec);
    services.preview.setMetronomeEnabled (enabled);
    services.project.setClipEditorMetronomeEnabled (enabled);
}

void handlePreviewSetBrake (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const bool on = readConvertedBool (request.payload, "on");
    logMessage (logInfo, "bridge", juce::String ("recv PREVIEW_SET_BRAKE on=") + (on ? "1" : "0"));
    setPreviewBrakeOn (request.services.preview, request.services.clips, on);
}

void handlePreviewSetBackspin (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const bool on = readConvertedBool (request.payload, "on");
    logMessage (logInfo, "bridge", juce::String ("recv PREVIEW_SET_BACKSPIN on=") + (on ? "1" : "0"));
    setPreviewBackspinOn (request.services.preview, request.services.clips, on);
}

constexpr Route routes[] = {
    { "PREVIEW_LOAD", handlePreviewLoad },
    Route { "PREVIEW_UNLOAD", handlePreviewUnload }.logging (logInfo, "recv PREVIEW_UNLOAD"),
    Route { "PREVIEW_PLAY", handlePreviewPlay }.logging (logInfo, "recv PREVIEW_PLAY"),
    Route { "PREVIEW_PAUSE", handlePreviewPause }.logging (logInfo, "recv PREVIEW_PAUSE"),
    Route { "PREVIEW_STOP", handlePreviewStop }.logging (logInfo, "recv PREVIEW_STOP"),
    { "PREVIEW_SEEK", handlePreviewSeek },
    { "PREVIEW_SET_LOOP", handlePreviewSetLoop },
    Route { "PREVIEW_SET_WARP", handlePreviewSetWarp }.logging (logInfo, "recv PREVIEW_SET_WARP"),
    { "PREVIEW_SET_ENVELOPE", handlePreviewSetEnvelope },
    { "PREVIEW_SET_REVERSED", handlePreviewSetReversed },
    { "PREVIEW_SET_METRONOME", handlePreviewSetMetronome },
    { "PREVIEW_SET_BRAKE", handlePreviewSetBrake },
    { "PREVIEW_SET_BACKSPIN", handlePreviewSetBackspin },
    // Sent by the playhead emitter while the preview plays.
    { "PREVIEW_POSITION", nullptr, {}, {}, periodicTelemetry },
};
} // namespace

RouteFamily previewRoutes()
{
    return makeRouteFamily ("PREVIEW", routes);
}

} // namespace quorvalen
