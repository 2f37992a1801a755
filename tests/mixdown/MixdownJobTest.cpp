// A mixdown job from the validated request to the file: every format at
// both output rates decodes back to what playback plays, normalising reaches
// its target, and no failure or cancel leaves a file behind.
#include "mixdown/MixdownJob.h"

#include "core/ExternalProgram.h"
#include "core/JobFlags.h"
#include "core/OwnedTemporaries.h"
#include "engine/OfflineArrangement.h"
#include "mixdown/LoudnessAnalyser.h"
#include "mixdown/RenderPass.h"
#include "project/EngineSyncWorld.h"
#include "project/MixdownSnapshotBuilder.h"
#include "project/ProjectEngineSync.h"
#include "support/RecordingReplies.h"

#include <cmath>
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

/** The tag's text somewhere in the file, as each format stores its text tags. */
bool containsText (const juce::MemoryBlock& bytes, const std::string& text)
{
    const auto* begin = static_cast<const char*> (bytes.getData());
    const auto* end = begin + bytes.getSize();
    return std::search (begin, end, text.begin(), text.end()) != end;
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
        formats.registerBasicFormats();
        mixes = folder.getChildFile ("mixes");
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
        EXPECT_TRUE (arrangement->startAt (0, 5000));
        flags.running = true;
        flags.cancel = false;
        std::thread job ([&] { runMixdownJob (*arrangement, snapshot, request, encoder, replies, flags); });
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

    juce::AudioBuffer<float> decode (const juce::File& file, double& rate)
    {
        auto source = file;
        if (request.format == MixdownFormat::mp3)
        {
            source = folder.getChildFile ("decoded.wav");
            juce::ChildProcess lame;
            EXPECT_TRUE (lame.start (juce::StringArray { findProgram ("lame").getFullPathName(), "--quiet", "--decode",
                                                         file.getFullPathName(), source.getFullPathName() }));
            lame.waitForProcessToFinish (30000);
        }
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (source));
        if (reader == nullptr)
            return {};
        rate = reader->sampleRate;
        juce::AudioBuffer<float> take (2, (int) reader->lengthInSamples);
        reader->read (&take, 0, take.getNumSamples(), 0, true, true);
        return take;
    }

    /** Leaves nothing but what the job delivered: no temporary sibling. */
    void expectNoTemporaries()
    {
        EXPECT_FALSE (output.getSiblingFile (output.getFileName() + ".tmp").exists());
        EXPECT_FALSE (output.getSiblingFile (output.getFileName() + ".f32.tmp").exists());
        EXPECT_EQ (mixes.getNumberOfChildFiles (juce::File::findFiles), output.existsAsFile() ? 1 : 0);
    }

    juce::File writeScript (const juce::String& name, const juce::String& body)
    {
        const auto script = folder.getChildFile (name);
        EXPECT_TRUE (script.replaceWithText ("#!/bin/sh\n" + body + "\n"));
        EXPECT_TRUE (script.setExecutePermission (true));
        return script;
    }

    juce::AudioBuffer<float> playback;
    MixdownSnapshot snapshot;
    MixdownRequest request;
    JobFlags flags;
    juce::AudioFormatManager formats;
    juce::File mixes, output;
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
    if (findProgram ("lame") == juce::File())
        GTEST_SKIP() << "no lame program installed";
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

        juce::MemoryBlock bytes;
        ASSERT_TRUE (output.loadFileAsData (bytes));
        EXPECT_TRUE (containsText (bytes, "Night Drive"))
            << "the title tag is missing";
        EXPECT_TRUE (output.deleteFile());
    }
}

TEST_F (MixdownJobWorld, NormalisesToTheTargetAndHoldsTheCeiling)
{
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
    EXPECT_TRUE (sent[0].payload["error"].toString().startsWith ("MP3 encoder (lame.exe) is not bundled"));
}

} // namespace
} // namespace quorvalen
