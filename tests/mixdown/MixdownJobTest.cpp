// A mixdown job from the validated request to the file: every format at
// both output rates decodes back to what playback plays, normalising reaches
// its target, and no failure or cancel leaves a file behind.
#include "mixdown/MixdownJob.h"

#include "core/ExternalProgram.h"
#include "core/JobFlags.h"
#include "core/OwnedTemporaries.h"
#include "engine/OfflineArrangement.h"
#include "mixdown/ExportWriters.h"
#include "mixdown/LoudnessAnalyser.h"
#include "mixdown/RenderPass.h"
#include "project/EngineSyncWorld.h"
#include "project/MixdownSnapshotBuilder.h"
#include "project/ProjectEngineSync.h"
#include "support/BackgroundWork.h"
#include "support/FileSizeLimit.h"
#include "support/RecordingReplies.h"

#include <ebur128.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace quorvalen
{
namespace
{
using test::maxAbs;

/** Sets the job's cancel flag at the first progress of the given stage. */
class CancellingReplies : public test::RecordingReplies
{
public:
    CancellingReplies (std::atomic<bool>& cancelFlag, juce::String stageToCancelAt)
        : cancel (cancelFlag), stage (std::move (stageToCancelAt))
    {
    }

    void broadcast (const juce::String& type, const juce::var& payload) override
    {
        RecordingReplies::broadcast (type, payload);
        if (type == "MIXDOWN_PROGRESS" && payload["stage"].toString() == stage && (double) payload["percent"] > 0.0)
            cancel = true;
    }

private:
    std::atomic<bool>& cancel;
    const juce::String stage;
};

float rms (const juce::AudioBuffer<float>& take, int start, int frames)
{
    double sum = 0.0;
    for (int channel = 0; channel < 2; ++channel)
        for (int i = start; i < start + frames; ++i)
            sum += (double) take.getSample (channel, i) * take.getSample (channel, i);
    return (float) std::sqrt (sum / (2.0 * frames));
}

constexpr int oracleTimeoutMs = 60000;

/** Whether the reference tools the file checks run through are installed. */
bool haveReferenceTools()
{
    for (const auto* name : { "lame", "ffmpeg", "ffprobe", "metaflac" })
        if (findProgram (name) == juce::File())
            return false;
    return true;
}

/** The program's standard output, trimmed; empty when it failed. */
juce::String outputOf (const juce::StringArray& arguments)
{
    const auto run = runProgram (arguments, oracleTimeoutMs);
    EXPECT_TRUE (run.succeeded()) << arguments.joinIntoString (" ") << ": " << run.output;
    return run.succeeded() ? run.output.trim() : juce::String();
}

/** A tag as a listener's player reads it: metaflac for FLAC's Vorbis
    comments, ffprobe's container tags (RIFF INFO, AIFF chunks, ID3) else. */
juce::String readTag (const juce::File& file, MixdownFormat format, const juce::String& name)
{
    if (format == MixdownFormat::flac)
        return outputOf ({ findProgram ("metaflac").getFullPathName(), "--show-tag=" + name.toUpperCase(), file.getFullPathName() })
            .fromFirstOccurrenceOf ("=", false, false);
    return outputOf ({ findProgram ("ffprobe").getFullPathName(), "-v", "error", "-show_entries", "format_tags=" + name,
                       "-of", "default=noprint_wrappers=1:nokey=1", file.getFullPathName() });
}

/** The file as ffmpeg decodes it, both channels as 32-bit floats, at the
    rate it reports. Empty when it cannot. */
juce::AudioBuffer<float> decodeWithFfmpeg (const juce::File& file, const juce::File& scratch, double& rateHz)
{
    rateHz = outputOf ({ findProgram ("ffprobe").getFullPathName(), "-v", "error", "-select_streams", "a:0", "-show_entries",
                         "stream=sample_rate", "-of", "default=noprint_wrappers=1:nokey=1", file.getFullPathName() })
                 .getDoubleValue();
    const auto raw = scratch.getChildFile ("decoded.f32");
    raw.deleteFile();
    outputOf ({ findProgram ("ffmpeg").getFullPathName(), "-v", "error", "-nostdin", "-y", "-i", file.getFullPathName(),
                "-f", "f32le", "-acodec", "pcm_f32le", "-ac", "2", raw.getFullPathName() });
    juce::MemoryBlock bytes;
    if (! raw.loadFileAsData (bytes))
        return {};
    const auto frames = (int) (bytes.getSize() / (2 * sizeof (float)));
    juce::AudioBuffer<float> take (2, frames);
    const auto* samples = static_cast<const float*> (bytes.getData());
    for (int i = 0; i < frames; ++i)
        for (int channel = 0; channel < 2; ++channel)
            take.setSample (channel, i, samples[2 * i + channel]);
    return take;
}

/** Integrated loudness (LUFS) and true peak (dBTP) as libebur128 measures them. */
struct ReferenceLoudness
{
    double integratedLufs = 0.0, truePeakDbtp = 0.0;
};

ReferenceLoudness measureWithLibebur128 (const juce::AudioBuffer<float>& take, double rateHz)
{
    auto* state = ebur128_init (2, (unsigned long) rateHz, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    std::vector<float> interleaved ((size_t) take.getNumSamples() * 2);
    for (int i = 0; i < take.getNumSamples(); ++i)
        for (int channel = 0; channel < 2; ++channel)
            interleaved[(size_t) (2 * i + channel)] = take.getSample (channel, i);
    EXPECT_EQ (ebur128_add_frames_float (state, interleaved.data(), (size_t) take.getNumSamples()), EBUR128_SUCCESS);
    ReferenceLoudness measured;
    EXPECT_EQ (ebur128_loudness_global (state, &measured.integratedLufs), EBUR128_SUCCESS);
    double peak = 0.0;
    for (unsigned int channel = 0; channel < 2; ++channel)
    {
        double channelPeak = 0.0;
        EXPECT_EQ (ebur128_true_peak (state, channel, &channelPeak), EBUR128_SUCCESS);
        peak = std::max (peak, channelPeak);
    }
    measured.truePeakDbtp = 20.0 * std::log10 (peak);
    ebur128_destroy (&state);
    return measured;
}

/** Playback converted as the mixdown converts it, in one go. */
juce::AudioBuffer<float> convertedTo (const juce::AudioBuffer<float>& take, double fromHz, double toHz)
{
    if (fromHz == toHz)
        return take;
    std::vector<float> interleaved ((size_t) take.getNumSamples() * 2), converted;
    for (int i = 0; i < take.getNumSamples(); ++i)
        for (int channel = 0; channel < 2; ++channel)
            interleaved[(size_t) (2 * i + channel)] = take.getSample (channel, i);
    OutputResampler resampler (fromHz, toHz);
    juce::String error;
    const OutputResampler::Sink keep = [&converted] (const float* frames, int count)
    {
        converted.insert (converted.end(), frames, frames + 2 * count);
        return true;
    };
    EXPECT_TRUE (resampler.process (interleaved.data(), take.getNumSamples(), keep, error));
    EXPECT_TRUE (resampler.flush (keep, error));
    juce::AudioBuffer<float> result (2, (int) converted.size() / 2);
    for (int i = 0; i < result.getNumSamples(); ++i)
        for (int channel = 0; channel < 2; ++channel)
            result.setSample (channel, i, converted[(size_t) (2 * i + channel)]);
    return result;
}

class MixdownJobWorld : public test::EngineSyncWorld
{
protected:
    void SetUp() override
    {
        EngineSyncWorld::SetUp();
        project.setSafetyLimiterEnabled (false);
        buildArrangement();
        ASSERT_TRUE (settleWarpBuilds());
        playback = render();
        snapshot = buildMixdownSnapshot (project, {});
        mixes = folder.getChildFile ("mixes");
        intermediateList = folder.getChildFile ("data/mixdown-intermediates.json");
        request.lengthMs = 1000.0;
        request.metadata.title = "Night Drive";
        request.metadata.artist = "Quorvalen";
    }

    /** The job as the pool runs it, on a thread of its own; the arrangement
        made and destroyed here on the message thread. */
    std::vector<test::Sent> runJob (const juce::File& encoder, test::RecordingReplies& replies)
    {
        output = outputFor (request.format);
        request.outputPath = output.getFullPathName();
        auto arrangement = buildOfflineArrangement (services, renderBlockSamples, rateHz);
        EXPECT_TRUE (arrangement->startAt (0, test::backgroundWorkWaitMs));
        flags.running = true;
        flags.cancel = false;
        std::thread job ([&] { runMixdownJob (*arrangement, snapshot, request, encoder, intermediateList, replies, flags); });
        job.join();
        EXPECT_FALSE (flags.running.load()) << "the job left running set";
        return replies.take();
    }

    juce::File outputFor (MixdownFormat format) const
    {
        static const char* const extensions[] = { ".wav", ".mp3", ".flac", ".aiff" };
        return mixes.getChildFile (juce::String ("mix") + extensions[(int) format]);
    }

    std::vector<test::Sent> runJob (const juce::File& encoder = findProgram ("lame"))
    {
        test::RecordingReplies replies;
        return runJob (encoder, replies);
    }

    /** Decoded by ffmpeg, not by the JUCE formats that wrote it. */
    juce::AudioBuffer<float> decode (const juce::File& file, double& rate) { return decodeWithFfmpeg (file, folder, rate); }

    /** Leaves nothing but what the job delivered: no temporary sibling. */
    void expectNoTemporaries()
    {
        EXPECT_FALSE (output.getSiblingFile (output.getFileName() + ".tmp").exists());
        EXPECT_FALSE (output.getSiblingFile (output.getFileName() + ".f32.tmp").exists());
        EXPECT_EQ (mixes.getNumberOfChildFiles (juce::File::findFiles), output.existsAsFile() ? 1 : 0);
        EXPECT_FALSE (intermediateList.exists()) << "the job's intermediate is still listed";
    }

    juce::File writeScript (const juce::String& name, const juce::String& body)
    {
        const auto script = folder.getChildFile (name);
        // Unix line ends: JUCE writes "\r\n" by default, and "/bin/sh\r" is no interpreter.
        EXPECT_TRUE (script.replaceWithText ("#!/bin/sh\n" + body + "\n", false, false, "\n"));
        EXPECT_TRUE (script.setExecutePermission (true));
        return script;
    }

    juce::AudioBuffer<float> playback;
    MixdownSnapshot snapshot;
    MixdownRequest request;
    JobFlags flags;
    juce::File mixes, output, intermediateList;
};

const test::Sent* lastOf (const std::vector<test::Sent>& sent, const char* type)
{
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
        if (it->type == type)
            return &*it;
    return nullptr;
}

struct FormatCase
{
    MixdownFormat format;
    int bits;
    int rateHz;
    float tolerance;  // of the samples against playback (converted as the mixdown converts it)
};

TEST_F (MixdownJobWorld, WritesEveryFormatAtBothRatesAsPlaybackSoundsWithItsTags)
{
    if (! haveReferenceTools())
        GTEST_SKIP() << "lame, ffmpeg or flac is not installed";
    const FormatCase cases[] = {
        { MixdownFormat::wav, 16, 48000, 1.0e-4f }, { MixdownFormat::wav, 24, 48000, 1.0e-6f },
        { MixdownFormat::wav, 32, 48000, 1.0e-6f }, { MixdownFormat::flac, 16, 48000, 1.0e-4f },
        { MixdownFormat::flac, 24, 48000, 1.0e-6f }, { MixdownFormat::aiff, 24, 48000, 1.0e-6f },
        { MixdownFormat::mp3, 16, 48000, 0.0f },
        { MixdownFormat::wav, 16, 44100, 1.0e-4f }, { MixdownFormat::wav, 32, 44100, 1.0e-6f },
        { MixdownFormat::flac, 24, 44100, 1.0e-6f }, { MixdownFormat::aiff, 16, 44100, 1.0e-4f },
        { MixdownFormat::mp3, 16, 44100, 0.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String ((int) c.format) + " " + juce::String (c.bits) + " bits " + juce::String (c.rateHz));
        request.format = c.format;
        request.bitDepth = c.bits;
        request.sampleRate = c.rateHz;
        const auto sent = runJob();
        const auto* done = lastOf (sent, "MIXDOWN_DONE");
        ASSERT_NE (done, nullptr) << (lastOf (sent, "MIXDOWN_FAILED") != nullptr ? lastOf (sent, "MIXDOWN_FAILED")->payload["error"].toString() : "");
        EXPECT_EQ (done->payload["filePath"].toString(), output.getFullPathName());
        expectNoTemporaries();

        double decodedRate = 0.0;
        const auto take = decode (output, decodedRate);
        ASSERT_GT (take.getNumSamples(), 0);
        EXPECT_EQ (decodedRate, (double) c.rateHz);
        const auto expectedFrames = (double) done->payload["durationMs"] * c.rateHz / 1000.0;
        EXPECT_GE (expectedFrames, c.rateHz * 1.0);
        EXPECT_NEAR (take.getNumSamples(), expectedFrames, c.format == MixdownFormat::mp3 ? 2400.0 : 0.5);

        const auto expected = convertedTo (playback, rateHz, c.rateHz);
        if (c.format != MixdownFormat::mp3)
        {
            float worst = 0.0f;
            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < expected.getNumSamples(); ++i)
                    worst = std::max (worst, std::abs (take.getSample (channel, i) - expected.getSample (channel, i)));
            EXPECT_LE (worst, c.tolerance);
        }
        else
        {
            // Encoded: the level of the mix, not its samples.
            const auto frames = (int) (0.6 * c.rateHz);
            EXPECT_NEAR (rms (take, c.rateHz / 10, frames), rms (expected, c.rateHz / 10, frames), 0.2f * rms (expected, c.rateHz / 10, frames));
        }

        EXPECT_EQ (readTag (output, c.format, "title"), "Night Drive");
        // ffprobe names an AIFF's AUTH chunk "author".
        EXPECT_EQ (readTag (output, c.format, c.format == MixdownFormat::aiff ? "author" : "artist"), "Quorvalen");
        EXPECT_TRUE (output.deleteFile());
    }
}

TEST_F (MixdownJobWorld, NormalisesToTheTargetAndHoldsTheCeiling)
{
    if (! haveReferenceTools())
        GTEST_SKIP() << "ffmpeg is not installed";
    struct Case
    {
        double targetLufs, ceilingDbtp;
        bool limited;
    };
    for (const auto& c : { Case { -20.0, -1.0, false }, Case { -6.0, -3.0, true } })
    {
        SCOPED_TRACE (juce::String (c.targetLufs) + " LUFS");
        request.format = MixdownFormat::wav;
        request.bitDepth = 24;
        request.sampleRate = 48000;
        request.loudnessMode = LoudnessMode::normalize;
        request.targetLufs = c.targetLufs;
        request.ceilingDbtp = c.ceilingDbtp;
        const auto sent = runJob();
        const auto* done = lastOf (sent, "MIXDOWN_DONE");
        ASSERT_NE (done, nullptr);
        const auto& loudness = done->payload["loudness"];
        EXPECT_EQ ((bool) loudness["limitedByTruePeak"], c.limited);
        expectNoTemporaries();

        double rate = 0.0;
        const auto take = decode (output, rate);
        ASSERT_EQ (rate, 48000.0);
        LoudnessAnalyser analyser (rate);
        const float* channels[] = { take.getReadPointer (0), take.getReadPointer (1) };
        analyser.process (channels, 2, take.getNumSamples());
        const auto measured = analyser.finish();
        EXPECT_LE (measured.truePeakDbtp, c.ceilingDbtp);
        if (c.limited)
            EXPECT_NEAR (measured.truePeakDbtp, c.ceilingDbtp - 0.2, 0.1);
        else
            EXPECT_NEAR (measured.integratedLufs, c.targetLufs, 0.1);
        EXPECT_NEAR ((double) loudness["integratedLufs"], measured.integratedLufs, 0.1);

        // And by libebur128, not only by the analyser that chose the gain. Its
        // true peak oversamples 4 times (BS.1770's least), which reads up to
        // a few tenths of a dB under a finer interpolation; never over it.
        const auto reference = measureWithLibebur128 (take, rate);
        EXPECT_LE (reference.truePeakDbtp, c.ceilingDbtp);
        if (c.limited)
            EXPECT_NEAR (reference.truePeakDbtp, c.ceilingDbtp - 0.2, 0.3);
        else
            EXPECT_NEAR (reference.integratedLufs, c.targetLufs, 0.1);
        EXPECT_NEAR ((double) loudness["integratedLufs"], reference.integratedLufs, 0.1);
    }
}

TEST_F (MixdownJobWorld, FailsAnEncodeThatWritesNoMp3AndLeavesNoFile)
{
    const juce::File encoders[] = {
        writeScript ("lame-silent", "exit 0"),
        writeScript ("lame-garbage", "for last; do :; done\nprintf 'not an mp3 at all' > \"$last\"\nexit 0"),
    };
    for (const auto mode : { LoudnessMode::off, LoudnessMode::normalize })
        for (const auto& encoder : encoders)
        {
            SCOPED_TRACE (encoder.getFileName() + (mode == LoudnessMode::off ? " direct" : " normalised"));
            request.format = MixdownFormat::mp3;
            request.loudnessMode = mode;
            const auto sent = runJob (encoder);
            EXPECT_EQ (lastOf (sent, "MIXDOWN_DONE"), nullptr);
            const auto* failed = lastOf (sent, "MIXDOWN_FAILED");
            ASSERT_NE (failed, nullptr);
            EXPECT_EQ (failed->payload["code"].toString(), "encode");
            EXPECT_FALSE (output.exists());
            expectNoTemporaries();
        }
}

TEST_F (MixdownJobWorld, CancelLeavesNoFileAndKeepsAnOldOne)
{
    request.tailSeconds = 20.0;
    for (const auto* stage : { "render", "normalize-pass2" })
    {
        SCOPED_TRACE (stage);
        request.loudnessMode = juce::String (stage) == "render" ? LoudnessMode::off : LoudnessMode::normalize;
        ASSERT_TRUE (mixes.createDirectory());
        ASSERT_TRUE (mixes.getChildFile ("mix.wav").replaceWithText ("an earlier mix"));
        CancellingReplies replies (flags.cancel, stage);
        const auto sent = runJob (findProgram ("lame"), replies);
        EXPECT_EQ (lastOf (sent, "MIXDOWN_DONE"), nullptr);
        const auto* failed = lastOf (sent, "MIXDOWN_FAILED");
        ASSERT_NE (failed, nullptr);
        EXPECT_EQ (failed->payload["code"].toString(), "cancelled");
        EXPECT_EQ (failed->payload["error"].toString(), "Cancelled.");
        EXPECT_EQ (output.loadFileAsString(), "an earlier mix");
        expectNoTemporaries();
        EXPECT_TRUE (output.deleteFile());
    }
}

// A job killed on its way leaves its ".tmp" and ".f32.tmp" siblings of the
// output and, killed while tagging, the tag rewrite's file beside the
// ".tmp" under a name marked with its dead process. The next job to the
// same output clears them all, however it ends itself.
TEST_F (MixdownJobWorld, ClearsAKilledJobsTemporariesHoweverItEnds)
{
    struct Case
    {
        const char* name;
        MixdownFormat format;
        LoudnessMode mode;
        const char* cancelAt;  // a stage, or null
        bool encoderWritesNothing;
        const char* endsWith;
    };
    const Case cases[] = {
        { "success", MixdownFormat::flac, LoudnessMode::off, nullptr, false, "MIXDOWN_DONE" },
        { "failure", MixdownFormat::mp3, LoudnessMode::off, nullptr, true, "MIXDOWN_FAILED" },
        { "cancel", MixdownFormat::aiff, LoudnessMode::normalize, "normalize-pass2", false, "MIXDOWN_FAILED" },
    };
    const auto silentEncoder = writeScript ("lame-silent", "exit 0");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        request.format = c.format;
        request.loudnessMode = c.mode;
        request.tailSeconds = c.cancelAt != nullptr ? 20.0 : 0.0;
        const auto target = outputFor (c.format);
        const auto finalTemp = target.getSiblingFile (target.getFileName() + ".tmp");
        // This process's id with a start time that is not its own: a maker that is gone.
        const auto abandoned = finalTemp.getFileName() + ".qv" + juce::String (::getpid()) + "-1-0123456789abcdef.tmp";
        ASSERT_TRUE (parseOwnedTemporaryName (abandoned).has_value());
        ASSERT_TRUE (mixes.createDirectory());
        for (const auto& stale : { finalTemp.getFileName(), target.getFileName() + ".f32.tmp", abandoned })
            ASSERT_TRUE (target.getSiblingFile (stale).replaceWithText ("left by a killed job"));

        std::atomic<bool> never { false };
        CancellingReplies replies (c.cancelAt != nullptr ? flags.cancel : never, c.cancelAt != nullptr ? c.cancelAt : "");
        const auto sent = runJob (c.encoderWritesNothing ? silentEncoder : findProgram ("lame"), replies);
        ASSERT_FALSE (sent.empty());
        EXPECT_EQ (sent.back().type, c.endsWith) << sent.back().payload["error"].toString();
        expectNoTemporaries();
        output.deleteFile();
    }
}

TEST_F (MixdownJobWorld, RefusesWhatItCannotRenderBeforeTouchingAFile)
{
    struct Case
    {
        const char* name;
        std::function<void (MixdownRequest&, MixdownSnapshot&)> change;
        juce::String error;
    };
    const Case cases[] = {
        { "no clips", [] (MixdownRequest&, MixdownSnapshot& s) { s.tracks.clear(); }, "No clips to render." },
        { "zero length", [] (MixdownRequest& r, MixdownSnapshot&) { r.lengthMs = 0.0; }, "Mixdown length must be positive." },
        { "longer than a day", [] (MixdownRequest& r, MixdownSnapshot&) { r.lengthMs = 86400000.5; },
          "Mixdown length must be at most a day (86400000 ms; got 86400000.5 ms)." },
        { "start past end", [] (MixdownRequest& r, MixdownSnapshot&) { r.startMs = 1500.0; }, startPastEndText (1500.0, 1000.0) },
        { "rate", [] (MixdownRequest& r, MixdownSnapshot&) { r.sampleRate = 96000; }, "Unsupported output sample rate 96000" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto savedRequest = request;
        auto savedSnapshot = snapshot;
        c.change (request, snapshot);
        const auto sent = runJob();
        request = savedRequest;
        snapshot = savedSnapshot;
        ASSERT_EQ (sent.size(), 1u);
        EXPECT_EQ (sent[0].type, "MIXDOWN_FAILED");
        EXPECT_EQ (sent[0].payload["code"].toString(), "invalid");
        EXPECT_EQ (sent[0].payload["error"].toString(), c.error);
        EXPECT_FALSE (mixes.exists());
    }

    request.format = MixdownFormat::mp3;
    const auto sent = runJob (folder.getChildFile ("no-such-lame"));
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0].payload["code"].toString(), "invalid");
    EXPECT_EQ (sent[0].payload["error"].toString(), missingMp3EncoderText());
    EXPECT_TRUE (missingMp3EncoderText().contains ("apt install lame")) << "it says how to install the encoder here";
}

// Analyse: the file is the mix as it plays, untouched, and the loudness sent
// with MIXDOWN_DONE is what libebur128 measures in it.
TEST_F (MixdownJobWorld, AnalysesWithoutChangingTheMix)
{
    if (! haveReferenceTools())
        GTEST_SKIP() << "ffmpeg is not installed";
    request.format = MixdownFormat::wav;
    request.bitDepth = 24;
    request.sampleRate = (int) rateHz;
    request.loudnessMode = LoudnessMode::analyze;
    request.targetLufs = -6.0;  // ignored: analysis applies no gain
    const auto sent = runJob();
    const auto* done = lastOf (sent, "MIXDOWN_DONE");
    ASSERT_NE (done, nullptr) << (lastOf (sent, "MIXDOWN_FAILED") != nullptr ? lastOf (sent, "MIXDOWN_FAILED")->payload["error"].toString() : "");
    expectNoTemporaries();
    bool analysed = false;
    for (const auto& message : sent)
        analysed = analysed || (message.type == "MIXDOWN_PROGRESS" && message.payload["stage"].toString() == "analyze");
    EXPECT_TRUE (analysed) << "no progress of stage analyze";

    const auto& loudness = done->payload["loudness"];
    ASSERT_TRUE (loudness.isObject());
    EXPECT_EQ ((double) loudness["appliedGainDb"], 0.0);
    EXPECT_FALSE ((bool) loudness["limitedByTruePeak"]);
    EXPECT_EQ ((int) loudness["pass2ClippedSamples"], 0);
    EXPECT_EQ ((double) loudness["pass2PostGainPeak"], 0.0);

    double rate = 0.0;
    const auto take = decode (output, rate);
    ASSERT_EQ (rate, rateHz);
    ASSERT_GE (take.getNumSamples(), playback.getNumSamples());
    EXPECT_LT (test::maxDifference (take, playback), 1.0e-6f) << "analysis changed the mix";
    const auto measured = measureWithLibebur128 (take, rate);
    EXPECT_NEAR ((double) loudness["integratedLufs"], measured.integratedLufs, 0.1);
    EXPECT_NEAR ((double) loudness["truePeakDbtp"], measured.truePeakDbtp, 0.2);
}

// An encoder that writes an MP3 and then reports an error (a full disk, a
// crash at the end) has not written all of it: the old file stays.
TEST_F (MixdownJobWorld, FailsAnEncoderThatExitsWithAnErrorAndKeepsTheOldMp3)
{
    const auto encoder = writeScript ("lame-fails", "for last; do :; done\n"
                                                    "printf 'ID3\\003\\000\\000\\000\\000\\000\\000' > \"$last\"\n"
                                                    "echo 'Error writing mp3 output' >&2\nexit 3");
    request.format = MixdownFormat::mp3;
    for (const auto mode : { LoudnessMode::off, LoudnessMode::normalize })
    {
        SCOPED_TRACE (mode == LoudnessMode::off ? "direct" : "normalised");
        request.loudnessMode = mode;
        ASSERT_TRUE (mixes.createDirectory());
        ASSERT_TRUE (outputFor (MixdownFormat::mp3).replaceWithText ("an earlier mix"));
        const auto sent = runJob (encoder);
        EXPECT_EQ (lastOf (sent, "MIXDOWN_DONE"), nullptr);
        const auto* failed = lastOf (sent, "MIXDOWN_FAILED");
        ASSERT_NE (failed, nullptr);
        EXPECT_EQ (failed->payload["code"].toString(), "encode");
        EXPECT_TRUE (failed->payload["error"].toString().contains ("status 3")) << failed->payload["error"].toString();
        EXPECT_EQ (output.loadFileAsString(), "an earlier mix");
        expectNoTemporaries();
    }
}

/** Starts the next mixdown, as a frontend may, the moment the job answers. */
class StartingAgainReplies : public test::RecordingReplies
{
public:
    explicit StartingAgainReplies (JobFlags& jobFlags) : flags (jobFlags) {}

    void broadcast (const juce::String& type, const juce::var& payload) override
    {
        RecordingReplies::broadcast (type, payload);
        if (type == "MIXDOWN_DONE" || type == "MIXDOWN_FAILED")
            flags.running = true;
    }

private:
    JobFlags& flags;
};

// The job clears the flag its start set once, before it answers: clearing it
// again on its way out would take down the flag of a start that followed the
// answer, and let another mixdown start beside that one.
TEST_F (MixdownJobWorld, LeavesTheRunningFlagOfTheNextStartAlone)
{
    for (const double lengthMs : { 1000.0, 0.0 })
    {
        SCOPED_TRACE (lengthMs > 0.0 ? "done" : "failed");
        request.lengthMs = lengthMs;
        request.outputPath = outputFor (MixdownFormat::wav).getFullPathName();
        auto arrangement = buildOfflineArrangement (services, renderBlockSamples, rateHz);
        ASSERT_TRUE (arrangement->startAt (0, test::backgroundWorkWaitMs));
        flags.running = true;
        StartingAgainReplies replies (flags);
        std::thread job ([&] { runMixdownJob (*arrangement, snapshot, request, findProgram ("lame"), intermediateList,
                                              replies, flags); });
        job.join();
        ASSERT_FALSE (replies.take().empty());
        EXPECT_TRUE (flags.running.load()) << "the finished job cleared the next start's flag";
    }
}

// A disk that fills on the way: the job fails with code "io" and keeps the
// old mix, whichever write met the full disk: one on the way, or the last
// bytes and the header the writers write only when they are closed.
class MixdownOnFullDisk : public MixdownJobWorld
{
protected:
    /** A job under a file size limit `bytes`, with an earlier mix at the output. */
    std::vector<test::Sent> runJobOnDiskFullAt (juce::int64 bytes, const juce::File& encoder = findProgram ("lame"))
    {
        output = outputFor (request.format);
        EXPECT_TRUE (mixes.createDirectory());
        EXPECT_TRUE (output.replaceWithText ("an earlier mix"));
        const test::FileSizeLimit limit ((rlim_t) bytes);
        return runJob (encoder);
    }

    void expectFailedKeepingTheOldMix (const std::vector<test::Sent>& sent)
    {
        EXPECT_EQ (lastOf (sent, "MIXDOWN_DONE"), nullptr) << "a short file was reported as done";
        const auto* failed = lastOf (sent, "MIXDOWN_FAILED");
        ASSERT_NE (failed, nullptr);
        EXPECT_EQ (failed->payload["code"].toString(), "io") << failed->payload["error"].toString();
        EXPECT_EQ (output.loadFileAsString(), "an earlier mix");
        expectNoTemporaries();
    }
};

TEST_F (MixdownOnFullDisk, FailsAndKeepsTheOldMixWhereverTheDiskFills)
{
    struct Case
    {
        const char* name;
        MixdownFormat format;
        int bits;
        LoudnessMode mode;
    };
    const Case cases[] = {
        { "wav", MixdownFormat::wav, 16, LoudnessMode::off },
        { "wav float", MixdownFormat::wav, 32, LoudnessMode::off },
        { "flac", MixdownFormat::flac, 24, LoudnessMode::off },
        { "aiff", MixdownFormat::aiff, 16, LoudnessMode::analyze },
    };
    request.metadata = {};  // the tag rewrite grows the file, and may fail on its own
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        request.format = c.format;
        request.bitDepth = c.bits;
        request.loudnessMode = c.mode;
        ASSERT_NE (lastOf (runJob(), "MIXDOWN_DONE"), nullptr);
        const auto completeBytes = output.getSize();
        for (const juce::int64 shortBy : { 1, 100, 50000 })
        {
            SCOPED_TRACE (juce::String (shortBy) + " bytes short");
            expectFailedKeepingTheOldMix (runJobOnDiskFullAt (completeBytes - shortBy));
        }
        EXPECT_TRUE (output.deleteFile());
    }
}

// The encoder wrote all of its MP3, but the disk filled while it was copied
// to the output: the old MP3 stays. The encoder here puts a large file in
// place by a rename, which no size limit stops.
TEST_F (MixdownOnFullDisk, FailsAnMp3CutShortOnTheWayToTheOutput)
{
    request.metadata = {};
    request.format = MixdownFormat::wav;
    ASSERT_NE (lastOf (runJob(), "MIXDOWN_DONE"), nullptr);
    const auto pcmBytes = output.getSize();  // what the MP3 writer hands the encoder
    ASSERT_TRUE (output.deleteFile());

    const auto encoded = folder.getChildFile ("encoded.mp3");
    juce::MemoryBlock bytes ((size_t) pcmBytes + 400000, true);
    std::memcpy (bytes.getData(), "ID3", 3);
    ASSERT_TRUE (encoded.replaceWithData (bytes.getData(), bytes.getSize()));
    const auto encoder = writeScript ("lame-renames", "for last; do :; done\nmv '" + encoded.getFullPathName() + "' \"$last\"");

    request.format = MixdownFormat::mp3;
    expectFailedKeepingTheOldMix (runJobOnDiskFullAt (pcmBytes + 200000, encoder));
    EXPECT_FALSE (encoded.exists()) << "the encoder did not run";
}

} // namespace
} // namespace quorvalen
