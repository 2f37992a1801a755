#include "mixdown/MixdownRoutes.h"

#include "core/ExternalProgram.h"
#include "core/JobFlags.h"
#include "core/LongJobs.h"
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "engine/OfflineArrangement.h"
#include "engine/clips/ClipPlayer.h"
#include "engine/transport/Transport.h"
#include "mixdown/MixdownEvents.h"
#include "mixdown/MixdownIntermediates.h"
#include "mixdown/MixdownJob.h"
#include "mixdown/RenderPass.h"
#include "project/MixdownSnapshotBuilder.h"
#include "project/ProjectEngineSync.h"
#include "project/ProjectState.h"

#include <cmath>

namespace quorvalen
{
namespace
{
constexpr const char* tag = "mixdown";
constexpr int warpPollIntervalMs = 5;
/** A start that waits this long for stretchers says so in the log, once. */
constexpr double slowWarpBuildLogMs = 5000.0;
const juce::String stretcherFailedText
    = "A warped clip's time-stretcher could not be built, so the mixdown would miss its audio. "
      "Switch warp off for that clip, or change its warp mode, and export again.";

/** A present field converted as juce::var converts it; absent gives the default. */
double numberOr (const juce::var& payload, const char* field, double fallback)
{
    return payload.hasProperty (field) ? (double) payload[field] : fallback;
}

int integerOr (const juce::var& payload, const char* field, int fallback)
{
    return payload.hasProperty (field) ? (int) payload[field] : fallback;
}

juce::String textOr (const juce::var& payload, const char* field, const juce::String& fallback)
{
    const auto text = readOptionalString (payload, field);
    return text && text->isNotEmpty() ? *text : fallback;
}

MixdownFormat formatFromText (const juce::String& text)
{
    if (text == "mp3")
        return MixdownFormat::mp3;
    if (text == "flac")
        return MixdownFormat::flac;
    if (text == "aiff")
        return MixdownFormat::aiff;
    return MixdownFormat::wav;
}

/** The bit depth's refusal for the format; empty when it is allowed. */
juce::String bitDepthProblem (MixdownFormat format, int bitDepth)
{
    const auto got = " (got " + juce::String (bitDepth) + ").";
    switch (format)
    {
        case MixdownFormat::wav:
            return bitDepth == 16 || bitDepth == 24 || bitDepth == 32 ? juce::String() : "WAV export supports 16, 24 or 32-bit only" + got;
        case MixdownFormat::flac:
            return bitDepth == 16 || bitDepth == 24 ? juce::String() : "FLAC export supports 16 or 24-bit only" + got;
        case MixdownFormat::aiff:
            return bitDepth == 16 || bitDepth == 24 ? juce::String() : "AIFF export supports 16 or 24-bit only" + got;
        case MixdownFormat::mp3: break;
    }
    return {};
}

/** The "loudness" object into the request; the refusal text, or empty. */
juce::String readLoudness (const juce::var& loudness, MixdownRequest& request)
{
    if (! loudness.isObject())
        return {};
    const auto mode = loudness.hasProperty ("mode") ? loudness["mode"].toString() : juce::String ("off");
    if (mode == "off")
        request.loudnessMode = LoudnessMode::off;
    else if (mode == "analyze")
        request.loudnessMode = LoudnessMode::analyze;
    else if (mode == "normalize")
        request.loudnessMode = LoudnessMode::normalize;
    else
        return "loudness.mode must be one of off, analyze, normalize (got \"" + mode + "\").";
    if (request.loudnessMode == LoudnessMode::normalize && ! loudness.hasProperty ("targetLufs"))
        return "loudness.targetLufs is required when loudness.mode == normalize.";
    const auto target = numberOr (loudness, "targetLufs", -14.0);
    if (! std::isfinite (target) || target < -30.0 || target > -6.0)
        return "loudness.targetLufs must be in [-30, -6] (got " + juce::String (target, 2) + ").";
    const auto ceiling = numberOr (loudness, "ceilingDbtp", -1.0);
    if (! std::isfinite (ceiling) || ceiling < -9.0 || ceiling > 0.0)
        return "loudness.ceilingDbtp must be in [-9, 0] (got " + juce::String (ceiling, 2) + ").";
    request.targetLufs = target;
    request.ceilingDbtp = ceiling;
    if (request.loudnessMode != LoudnessMode::off && request.sampleRate != 44100 && request.sampleRate != 48000)
        return "Loudness analysis requires 44.1 or 48 kHz output (got " + juce::String (request.sampleRate) + ").";
    return {};
}

void readMetadata (const juce::var& metadata, ExportMetadata& tags)
{
    if (! metadata.isObject())
        return;
    const std::pair<const char*, juce::String*> fields[] = { { "title", &tags.title }, { "artist", &tags.artist },
                                                             { "album", &tags.album }, { "year", &tags.year },
                                                             { "genre", &tags.genre }, { "comment", &tags.comment } };
    for (const auto& [key, field] : fields)
        if (const auto text = readOptionalString (metadata, key))
            *field = *text;
}

/** The rate the arrangement renders at: the open device's, so the mix is
    made at the rate playback runs at; the project's without a device. */
int renderRateFor (const Services& services, const MixdownSnapshot& snapshot, int outputRateHz)
{
    const auto deviceRateHz = services.engine.getDeviceSnapshot().currentSampleRate;
    const int effective = deviceRateHz > 0.0 ? (int) deviceRateHz : snapshot.sampleRate;
    logMessage (logInfo, tag, "projectSampleRate aligned previous=" + juce::String (snapshot.sampleRate) + " deviceRate="
                                  + juce::String (deviceRateHz, 1) + " effective=" + juce::String (effective)
                                  + " outputRate=" + juce::String (outputRateHz));
    return effective;
}

/** Ends a start that never reached the job: its arrangement goes here, on
    the message thread, and the flag the start set is cleared before the answer. */
void endStart (Services& services, Replies& replies, std::shared_ptr<MixdownJobInput>& input, MixdownFailureCode code,
               const juce::String& text)
{
    input.reset();
    services.mixdownJob.running.exchange (false);
    reportMixdownFailure (replies, code, text);
}

/** When a start began waiting, and whether its long wait was logged. */
struct StartWait
{
    double startedMs = juce::Time::getMillisecondCounterHiRes();
    bool slowLogged = false;
};

/** Starts the job once every warped clip of the arrangement has its
    stretcher, however long their builds take: an offline render has no
    deadline, and a clip without one would be a silent gap in the file. A
    stretcher that could not be built fails the start. True once the start
    is over: the job started, a build failed, or a cancel (shut-down sets it
    too) ended the wait ("Cancelled."). The job's flags are up meanwhile: a
    second start and playback are refused. */
bool startOnceStretchersAreIn (Services& services, Replies& replies, std::shared_ptr<MixdownJobInput>& input,
                               StartWait& wait)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (services.mixdownJob.cancel.load())
    {
        endStart (services, replies, input, MixdownFailureCode::cancelled, "Cancelled.");
        return true;
    }
    auto& arrangement = *input->arrangement;
    auto& clips = arrangement.getClips();
    if (! clips.awaitWarpBuilds (0))
    {
        if (! clips.hasWarpBuildsPending())
        {
            endStart (services, replies, input, MixdownFailureCode::invalid, stretcherFailedText);
            return true;
        }
        if (! wait.slowLogged && juce::Time::getMillisecondCounterHiRes() - wait.startedMs > slowWarpBuildLogMs)
        {
            wait.slowLogged = true;
            logMessage (logInfo, tag, "mixdown waits for warped clips' stretchers; it starts once they are built");
        }
        return false;
    }
    if (! arrangement.startAt (0, 0))
    {
        endStart (services, replies, input, MixdownFailureCode::invalid, stretcherFailedText);
        return true;
    }
    startMixdownJob (services, replies, std::move (*input));
    input.reset();
    return true;
}

/** A start waiting for stretchers the pool builds: the message loop looks
    every few milliseconds, so the request never holds the message thread.
    Held in the job's flags, which drop it once the start is over (or at
    shut-down, arrangement and all). */
class PendingMixdownStart final : private juce::Timer
{
public:
    PendingMixdownStart (Services& servicesToUse, Replies& repliesToUse, std::shared_ptr<MixdownJobInput> waiting,
                         StartWait startWait)
        : services (servicesToUse), replies (repliesToUse), input (std::move (waiting)), wait (startWait)
    {
        startTimer (warpPollIntervalMs);
    }

    ~PendingMixdownStart() override { stopTimer(); }

private:
    void timerCallback() override
    {
        // Dropping the start deletes this timer, which JUCE allows from its
        // own callback as long as nothing of it is touched afterwards.
        if (startOnceStretchersAreIn (services, replies, input, wait))
            services.mixdownJob.pendingStart.reset();
    }

    Services& services;
    Replies& replies;
    std::shared_ptr<MixdownJobInput> input;
    StartWait wait;
};

void handleMixdownStart (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& services = request.services;
    auto& replies = request.replies;
    const auto& payload = request.payload;
    if (services.mixdownJob.running.load())
        return sendMixdownRejected (replies, "A mixdown is already in progress.");
    services.transport.pause();

    const auto outputPath = readRequiredNonEmptyString (payload, "outputPath").value_or (juce::String());
    MixdownRequest job;
    job.sampleRate = integerOr (payload, "sampleRate", 44100);
    const auto formatText = textOr (payload, "format", "wav");
    const auto lengthMode = textOr (payload, "lengthMode", "trim-to-last-clip");
    const auto startMs = numberOr (payload, "startMs", 0.0);
    const auto lengthMs = numberOr (payload, "lengthMs", 0.0);
    job.bitrateKbps = integerOr (payload, "bitrateKbps", 192);
    job.bitDepth = integerOr (payload, "bitDepth", 16);
    job.tailSeconds = numberOr (payload, "tailSeconds", 0.0);
    job.dither = payload.hasProperty ("dither") ? (bool) payload["dither"] : true;
    logMessage (logInfo, tag, "MIXDOWN_START path=" + outputPath + " sr=" + juce::String (job.sampleRate) + " format=" + formatText
                                  + " lengthMode=" + lengthMode + " lengthMsHint=" + juce::String (lengthMs, 1)
                                  + " bitDepth=" + juce::String (job.bitDepth) + " tailSeconds=" + juce::String (job.tailSeconds, 3)
                                  + " dither=" + (job.dither ? "true" : "false"));

    if (outputPath.isEmpty())
        return sendMixdownRejected (replies, "MIXDOWN_START requires outputPath.");
    // A relative path would name a file in whatever folder the backend runs in.
    if (! juce::File::isAbsolutePath (outputPath))
        return sendMixdownRejected (replies, relativeOutputPathText (outputPath));

    const auto& clips = services.clips;
    auto snapshot = buildMixdownSnapshot (services.project, { clips.getBrakeDefaultSeconds(), clips.getBrakeDefaultCurve(),
                                                              clips.getBackspinDefaultSeconds(), clips.getBackspinDefaultSpeed(),
                                                              clips.getBackspinDefaultCurve() });
    if (snapshot.tracks.empty())
        return sendMixdownRejected (replies, "Project has no clips to mix down.");
    snapshot.sampleRate = renderRateFor (services, snapshot, job.sampleRate);

    job.outputPath = juce::File (outputPath).getFullPathName();
    job.format = formatFromText (formatText);
    if (const auto problem = bitDepthProblem (job.format, job.bitDepth); problem.isNotEmpty())
        return sendMixdownRejected (replies, problem);
    if (! std::isfinite (job.tailSeconds) || job.tailSeconds < 0.0 || job.tailSeconds > 60.0)
        return sendMixdownRejected (replies, "tailSeconds must be in [0, 60] (got " + juce::String (job.tailSeconds, 3) + ").");
    if (const auto problem = readLoudness (payload["loudness"], job); problem.isNotEmpty())
        return sendMixdownRejected (replies, problem);
    job.lengthMs = lengthMode == "trim-to-last-clip" ? renderLengthToLastClip (snapshot)
                                                     : (lengthMs > 0.0 ? lengthMs : services.project.getProjectLengthMs());
    job.startMs = startMs > 0.0 ? startMs : 0.0;
    readMetadata (payload["metadata"], job.metadata);

    auto input = std::make_shared<MixdownJobInput>();
    input->arrangement = buildOfflineArrangement (services, renderBlockSamples, snapshot.sampleRate);
    input->snapshot = std::move (snapshot);
    input->request = job;
    input->encoder = findProgram ("lame");
    input->intermediateList = mixdownIntermediateList();
    services.mixdownJob.running.exchange (true);
    services.mixdownJob.cancel.exchange (false);
    StartWait wait;
    if (! startOnceStretchersAreIn (services, replies, input, wait))
        services.mixdownJob.pendingStart = std::make_shared<PendingMixdownStart> (services, replies, std::move (input), wait);
}

void handleMixdownCancel (const Request& request)
{
    auto& flags = request.services.mixdownJob;
    if (! flags.running.load())
        return logMessage (logInfo, "bridge", "MIXDOWN_CANCEL ignored — no render in progress");
    logMessage (logInfo, "bridge", "recv MIXDOWN_CANCEL");
    // A start still waiting for stretchers sees the flag and answers "Cancelled." itself.
    request.services.longJobs.cancel (LongJobKind::mixdown);
}

constexpr Route routes[] = {
    Route { "MIXDOWN_START", handleMixdownStart }.withTraits (runsMidiMonitorHook),
    Route { "MIXDOWN_CANCEL", handleMixdownCancel }.withTraits (runsMidiMonitorHook),
};
} // namespace

RouteFamily mixdownRoutes()
{
    return makeRouteFamily ("MIXDOWN", routes);
}

} // namespace quorvalen
