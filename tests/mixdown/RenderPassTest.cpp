// The first pass of a mixdown pulls the arrangement as playback does: its
// output must equal a capture of playback, cut, gained, converted and
// dithered only as the request says.
#include "mixdown/RenderPass.h"

#include "engine/AudioFileCache.h"
#include "engine/OfflineArrangement.h"
#include "engine/SafetyLimiter.h"
#include "mixdown/MixdownSnapshot.h"
#include "mixdown/TpdfDither.h"
#include "project/EngineSyncWorld.h"
#include "project/MixdownSnapshotBuilder.h"
#include "project/ProjectEngineSync.h"
#include "plugins/PluginHost.h"
#include "support/BackgroundWork.h"
#include "support/PluginFixtures.h"
#include "support/TemporaryFolder.h"

#include <cmath>
#include <thread>

namespace quorvalen
{
namespace
{
using test::maxAbs;

/** Keeps what the pass writes, as floats: integer writers get JUCE's
    float-to-int32 conversion, read back at full scale. */
class CaptureWriter : public juce::AudioFormatWriter
{
public:
    // Hands JUCE a null stream, so nothing reaches a disk. The bit depth and the float flag are
    // what a caller can read from the writer to decide how to convert.
    CaptureWriter (double rateHz, int bits, bool floatingPoint)
        : juce::AudioFormatWriter (nullptr, "capture", rateHz, 2, (unsigned int) bits)
    {
        usesFloatingPointData = floatingPoint;
    }

    // JUCE passes samples as int pointers in either case: with usesFloatingPointData set they hold
    // float bits and are reinterpreted, otherwise they are 32-bit integers whatever the bit depth.
    // Dividing by 2 to the power of 31 maps 1073741824 back to 0.5.
    bool write (const int** samples, int numSamples) override
    {
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < numSamples; ++i)
                channels[(size_t) channel].push_back (usesFloatingPointData
                                                          ? reinterpret_cast<const float*> (samples[channel])[i]
                                                          : (float) ((double) samples[channel][i] / 2147483648.0));
        ++writes;
        // Runs after the samples are stored, so a hook that sets a cancel flag takes effect
        // between two writes and not inside one.
        if (onWrite)
            onWrite();
        return true;
    }

    // Copies and leaves the capture in place. Both channels grow together in write, so the length
    // of the first serves for both; with no writes the buffer has no frames.
    juce::AudioBuffer<float> take() const
    {
        juce::AudioBuffer<float> buffer (2, (int) channels[0].size());
        for (int channel = 0; channel < 2; ++channel)
            std::copy (channels[(size_t) channel].begin(), channels[(size_t) channel].end(), buffer.getWritePointer (channel));
        return buffer;
    }

    std::array<std::vector<float>, 2> channels;
    int writes = 0;
    std::function<void()> onWrite;
};

// Largest sample difference over both channels, with frame 0 of the take set against
// referenceStart of the reference. Neither length is checked here: callers make sure both buffers
// hold the frames asked for. referenceGain scales the reference, so 0.5 compares against a
// half-volume mix.
float maxDifferenceFrom (const juce::AudioBuffer<float>& take, const juce::AudioBuffer<float>& reference, int referenceStart,
                         int frames, float referenceGain = 1.0f)
{
    float worst = 0.0f;
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < frames; ++i)
            worst = std::max (worst, std::abs (take.getSample (channel, i)
                                               - referenceGain * reference.getSample (channel, referenceStart + i)));
    return worst;
}

// What one pass leaves behind: its result, the captured samples and the progress calls in the
// order they came.
struct PassRun
{
    RenderPassResult result;
    juce::AudioBuffer<float> output;
    std::vector<std::pair<double, juce::String>> progress;
};

class RenderPassWorld : public test::EngineSyncWorld
{
protected:
    /** The arrangement of the sync world (a warped clip, two tracks, an
        in-point) with the mix glue on and the limiter off, and what playback
        of it sounds like. */
    void SetUp() override
    {
        // The base set-up comes first and the document settings follow, before the arrangement is
        // built. The warp builds must settle before playback is captured, since a clip without its
        // stretcher would leave a gap in the reference.
        EngineSyncWorld::SetUp();
        project.setSafetyLimiterEnabled (false);
        ASSERT_TRUE (project.setMixGlueAmount (0.6f));
        buildArrangement();
        ASSERT_TRUE (settleWarpBuilds());
        playback = render();
        // Guards the comparisons below, which would also hold if both sides were silent.
        ASSERT_GT (maxAbs (playback), 0.1f) << "playback played nothing";
        // A copy of the settings for the pass. Tests that change the document afterwards take a
        // new one; tests that edit the snapshot alone leave the document as it was.
        snapshot = buildMixdownSnapshot (project, {});
        request.sampleRate = (int) rateHz;
        request.lengthMs = 1000.0;
    }

    /** One pass over a fresh offline arrangement of the document, on a thread
        of its own as the job runs it. */
    PassRun runPass (CaptureWriter& writer, bool floatIntermediate = false, const std::atomic<bool>* cancelFlag = nullptr)
    {
        // Built from the document as it stands at the call, so changes made between two passes are
        // picked up. It starts at 0 even when the request has a later start: the pass itself cuts
        // what lies before.
        auto arrangement = buildOfflineArrangement (services, renderBlockSamples, rateHz);
        EXPECT_TRUE (arrangement->startAt (0, test::backgroundWorkWaitMs));
        PassRun run;
        // Seeded alike for every pass, so two runs in one test draw the same dither.
        TpdfDitherStates dither { 12345u, 67890u };
        RenderPassTarget target;
        target.writer = &writer;
        target.dither = &dither;
        target.floatIntermediate = floatIntermediate;
        target.progress = [&run] (double percent, const juce::String& stage) { run.progress.emplace_back (percent, stage); };
        // Captures by reference, which is sound because the thread is joined before any of the
        // captured locals go out of scope or are read. Without a flag of the caller's, the pass
        // watches one that stays false.
        std::thread job ([&] { run.result = runRenderPass (*arrangement, snapshot, request, target, cancelFlag != nullptr ? *cancelFlag : noCancel); });
        job.join();
        run.output = writer.take();
        return run;
    }

    // The writer takes its rate from the request, so a test that changes request.sampleRate gets a
    // matching writer.
    PassRun runFloatPass()
    {
        CaptureWriter writer (request.sampleRate, 32, true);
        return runPass (writer);
    }

    juce::AudioBuffer<float> playback;
    MixdownSnapshot snapshot;
    MixdownRequest request;
    std::atomic<bool> noCancel { false };
};

TEST_F (RenderPassWorld, WritesWhatPlaybackPlaysWithinFloatRounding)
{
    const auto run = runFloatPass();

    ASSERT_TRUE (run.result.ok) << run.result.error;
    // The pass may write a tail after the arrangement, so the take can be longer than the playback
    // capture. The comparison covers arrangementSamples frames, and this makes sure they exist.
    ASSERT_GE (run.output.getNumSamples(), arrangementSamples);
    EXPECT_LT (maxDifferenceFrom (run.output, playback, 0, arrangementSamples), 1.0e-6f);
    EXPECT_NEAR (run.result.peakAmp, maxAbs (playback), 1.0e-6);
    EXPECT_EQ (run.result.clippedSamples, 0);
    EXPECT_EQ (run.result.framesWritten, run.output.getNumSamples());
    // Ties the two lengths together: at 48000 Hz, 1000 ms of rendered time must be 48000 frames.
    EXPECT_EQ (run.result.framesWritten, std::llround (run.result.renderedMs * rateHz / 1000.0)) << "equal rates convert nothing";
}

TEST_F (RenderPassWorld, ConvertsToTheRequestedRate)
{
    const auto same = runFloatPass();
    request.sampleRate = 44100;
    const auto converted = runFloatPass();

    ASSERT_TRUE (converted.result.ok) << converted.result.error;
    // The frame count scales with the rates: 48000 frames would become 44100. Two frames are
    // allowed for rounding at the ends.
    EXPECT_NEAR ((double) converted.result.framesWritten, (double) same.result.framesWritten * 44100.0 / 48000.0, 2.0);
    EXPECT_EQ (converted.result.framesWritten, converted.output.getNumSamples());
    // renderedMs counts time on the timeline and not frames of the file, so the output rate must
    // leave it alone.
    EXPECT_NEAR (converted.result.renderedMs, same.result.renderedMs, 1.0e-9);
    const auto peakIn = maxAbs (same.output), peakOut = maxAbs (converted.output);
    // The converted samples fall between the original ones, so the peak may shift somewhat; a
    // quarter of it is allowed.
    EXPECT_NEAR (peakOut, peakIn, 0.25f * peakIn) << "the conversion lost the signal";
}

TEST_F (RenderPassWorld, DiscardsWhatLiesBeforeTheStart)
{
    request.startMs = 250.0;
    const auto run = runFloatPass();

    ASSERT_TRUE (run.result.ok) << run.result.error;
    // 250 ms at 48000 Hz are 12000 frames. Frame 0 of the file must equal frame 12000 of playback.
    const int skipped = (int) (0.25 * rateHz);
    EXPECT_LT (maxDifferenceFrom (run.output, playback, skipped, arrangementSamples - skipped), 1.0e-6f);
    request.startMs = 0.0;
    const auto fromStart = runFloatPass();
    // A later start moves the beginning and not the end, so the file is shorter by exactly the
    // skipped frames and the rendered time by 250 ms.
    EXPECT_EQ (fromStart.result.framesWritten - run.result.framesWritten, skipped);
    EXPECT_NEAR (fromStart.result.renderedMs - run.result.renderedMs, 250.0, 1.0e-9);
}

TEST_F (RenderPassWorld, DropsAPluginsLatencySoAPureDelayRendersAsNoneAtAll)
{
    const auto dry = runFloatPass();

    // The delay plugin on one track: the graph holds the other back to match,
    // and the pass renders the delay's frames more and writes from after them.
    const auto folder = test::makeTemporaryFolder ("quorvalen-render-plugins-");
    // The catalogue has to know the plugin before a pass builds an arrangement with the slot in
    // it. The local folder hides the world's member of the same name, so the deletion below
    // removes the plugin folder alone.
    services.plugins.useCatalogue (test::makeFixtureCatalogue (folder, { "QuorvalenTestLatency" }));
    PluginSlotSpec slot;
    slot.slotId = "delay";
    slot.identifier = test::pluginFixture ("QuorvalenTestLatency").getFullPathName();
    slot.name = "QuorvalenTestLatency";
    ASSERT_TRUE (project.addPluginSlot ("t2", slot));
    // Taken again because the document now has the slot; runPass builds its arrangement from the
    // document by itself.
    snapshot = buildMixdownSnapshot (project, {});
    const auto delayed = runFloatPass();
    folder.deleteRecursively();

    // The silent tail is cut at a block of the render, which the delay shifts.
    ASSERT_TRUE (delayed.result.ok) << delayed.result.error;
    ASSERT_GE (delayed.output.getNumSamples(), arrangementSamples);
    EXPECT_LE (std::abs (delayed.result.framesWritten - dry.result.framesWritten), renderBlockSamples);
    // The lengths may differ by up to a block, so the comparison stops at the shorter take. A
    // latency left in would shift the samples against each other and show up here.
    EXPECT_LT (maxDifferenceFrom (delayed.output, dry.output, 0, std::min (delayed.output.getNumSamples(), dry.output.getNumSamples())),
               1.0e-6f);
    EXPECT_GT (maxAbs (delayed.output), 0.1f);
}

TEST_F (RenderPassWorld, FailsAStartAtOrPastTheEnd)
{
    // The length is 1000 ms, so the first value lies exactly on the end, which already counts as
    // past it.
    for (const double startMs : { 1000.0, 5000.0 })
    {
        request.startMs = startMs;
        CaptureWriter writer (rateHz, 32, true);
        const auto run = runPass (writer);
        EXPECT_FALSE (run.result.ok);
        EXPECT_EQ (run.result.code, MixdownFailureCode::invalid);
        EXPECT_EQ (run.result.error, startPastEndText (startMs, 1000.0));
        // The refusal comes before the writer is touched, so not even an empty block is written.
        EXPECT_EQ (writer.writes, 0);
    }
}

TEST_F (RenderPassWorld, HalvesTheMixAtHalfMasterVolumeBeforeTheLimiter)
{
    // Changes the snapshot and not the document: volume and limiter are applied by the pass from
    // the snapshot, and playback, captured with the limiter off, stays valid as the reference.
    snapshot.masterVolume = 0.5f;
    snapshot.safetyLimiterEnabled = true;
    const auto quiet = runFloatPass();
    ASSERT_TRUE (quiet.result.ok) << quiet.result.error;
    EXPECT_LT (maxDifferenceFrom (quiet.output, playback, 0, arrangementSamples, 0.5f), 1.0e-6f)
        << "half of a mix below the limiter's knee passes it untouched";

    // A mix above the limiter's ceiling, halved, lies below its knee: the
    // limiter leaves it alone only when the volume comes first.
    ASSERT_TRUE (project.setMixGlueAmount (0.0f));
    ASSERT_TRUE (project.setTrackGain ("t1", 2.5f));
    ASSERT_TRUE (project.setTrackGain ("t2", 2.5f));
    snapshot = buildMixdownSnapshot (project, {});
    // A run without the limiter measures how loud the mix is, and the two assertions after it
    // confirm that the levels suit the check.
    snapshot.safetyLimiterEnabled = false;
    const auto raw = runFloatPass();
    ASSERT_GT (raw.result.peakAmp, 1.05 * SafetyLimiter::ceiling);
    ASSERT_LT (0.5 * raw.result.peakAmp, SafetyLimiter::kneeStart);
    snapshot.safetyLimiterEnabled = true;
    snapshot.masterVolume = 0.5f;
    const auto loud = runFloatPass();
    ASSERT_TRUE (loud.result.ok) << loud.result.error;
    // Raw is above 1.05 times the ceiling, so half of it is above 0.525 times the ceiling. With
    // the limiter first, the peak would be held to the ceiling and then halved, giving 0.5 times
    // at most. The gap is far wider than the tolerance, so the order of the two steps decides the
    // outcome.
    EXPECT_NEAR (loud.result.peakAmp, 0.5 * raw.result.peakAmp, 1.0e-6);
}

TEST_F (RenderPassWorld, StopsWithinABlockOfACancel)
{
    std::atomic<bool> cancel { false };
    CaptureWriter writer (rateHz, 32, true);
    // The flag goes up at the end of the first write, so a second write would mean the pass went
    // on after the cancel.
    writer.onWrite = [&cancel] { cancel = true; };
    const auto run = runPass (writer, false, &cancel);

    EXPECT_FALSE (run.result.ok);
    EXPECT_EQ (run.result.code, MixdownFailureCode::cancelled);
    EXPECT_EQ (run.result.error, "Cancelled.");
    EXPECT_EQ (writer.writes, 1);
}

TEST_F (RenderPassWorld, DithersOnlyASixteenBitIntegerFinalFile)
{
    struct Case
    {
        int bits;
        bool floatingPoint, floatIntermediate, ditherRequested, dithered;
    };
    // The first row is the one that gets dither. The others each break one condition: dither not
    // requested, a float intermediate (whose dither is left to the second pass), 24 bits, and
    // float samples.
    const Case cases[] = {
        { 16, false, false, true, true },
        { 16, false, false, false, false },
        { 16, false, true, true, false },
        { 24, false, false, true, false },
        { 32, true, false, true, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.bits) + (c.floatIntermediate ? " intermediate" : "") + (c.ditherRequested ? " dither" : ""));
        // The depth is given twice, in the request and in the writer below, and the two are kept
        // equal as for a real file.
        request.bitDepth = c.bits;
        request.dither = c.ditherRequested;
        CaptureWriter writer (rateHz, c.bits, c.floatingPoint);
        const auto run = runPass (writer, c.floatIntermediate);
        ASSERT_TRUE (run.result.ok) << run.result.error;
        const auto difference = maxDifferenceFrom (run.output, playback, 0, arrangementSamples);
        if (c.dithered)
        {
            EXPECT_GT (difference, 1.0e-6f);
            // One 16-bit step is 2 to the power of -15, about 0.0000305. The capture keeps the
            // full 32-bit integers, so the difference is the added dither without a rounding to 16
            // bits.
            EXPECT_LE (difference, std::ldexp (1.0f, -15) + 1.0e-6f) << "dither reaches one 16-bit step at most";
        }
        else
        {
            // This bound is about a thirtieth of a 16-bit step. The undithered 16-bit row can meet
            // it because the pass hands the writer unrounded 32-bit values.
            EXPECT_LT (difference, 1.0e-6f);
        }
    }
}

TEST_F (RenderPassWorld, ReportsProgressWithinItsPassShare)
{
    request.tailSeconds = 20.0;
    for (const bool floatIntermediate : { true, false })
    {
        CaptureWriter writer (rateHz, 32, true);
        const auto run = runPass (writer, floatIntermediate);
        ASSERT_TRUE (run.result.ok) << run.result.error;
        for (const auto& [percent, stage] : run.progress)
        {
            EXPECT_GE (percent, 0.0);
            // With an intermediate the first pass has the share up to 45 and leaves the rest to
            // the second; without one it runs up to 90 by itself.
            EXPECT_LE (percent, floatIntermediate ? 45.0 : 90.0);
            EXPECT_EQ (stage, floatIntermediate ? "normalize-pass1" : "render");
        }
    }
}

/** One track playing a tone from 0 ms for `clipMs`, at 120 bpm, its sends
    and the send effects as each case sets them. */
class RenderPassTail : public test::ArrangementWorld
{
protected:
    // Peak of the tone. The RMS of a sine is its peak divided by the square root of 2, here about
    // 0.354, which is why tests ask for more than 0.3 where the tone sounds.
    static constexpr float level = 0.5f;

    // Rounds the frame count up, so the source is not shorter than the clip that plays it.
    static juce::AudioBuffer<float> toneOf (double clipMs)
    {
        juce::AudioBuffer<float> tone (2, (int) std::ceil (clipMs / 1000.0 * rateHz));
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < tone.getNumSamples(); ++i)
                tone.setSample (channel, i, level * (float) std::sin (juce::MathConstants<double>::twoPi * 440.0 * i / rateHz));
        return tone;
    }

    // Puts the clip at 0 ms on track t1 and sets the output rate to that of the render, so nothing
    // is converted. The length stays for the test to set, since some tests end the request before
    // the clip.
    void placeTone (double clipMs)
    {
        project.setBpm (120.0);
        ASSERT_TRUE (project.addTrack ("t1", 0));
        placeClip ("t1", "c1", writeSource ("tone.wav", toneOf (clipMs)), 0.0, clipMs);
        request.sampleRate = (int) rateHz;
    }

    /** A delay of a quarter note (500 ms) whose echoes fall by half each. */
    void sendToDelay()
    {
        // A quarter note is 60000 / 120 = 500 ms at the tempo placeTone sets. The track must exist
        // by now, so placeTone comes first.
        ASSERT_TRUE (project.setDelayParameters ("1/4", 0.5f, 1.0f, 1.0f));
        ASSERT_TRUE (project.setTrackSends ("t1", 0.0f, 1.0f));
    }

    /** betweenBuildAndStart runs once the arrangement is built from the document. */
    PassRun runPass (const std::function<void()>& betweenBuildAndStart = {})
    {
        // Snapshot and arrangement are both made before the hook runs, so what the hook does
        // reaches the pass only through things outside them, such as the source files.
        const auto snapshot = buildMixdownSnapshot (project, {});
        auto arrangement = buildOfflineArrangement (services, renderBlockSamples, rateHz);
        if (betweenBuildAndStart)
            betweenBuildAndStart();
        EXPECT_TRUE (arrangement->startAt (0, test::backgroundWorkWaitMs));
        CaptureWriter writer (rateHz, 32, true);
        TpdfDitherStates dither { 1u, 2u };
        RenderPassTarget target;
        // Progress and floatIntermediate keep their defaults: the tail tests look at samples and
        // lengths alone.
        target.writer = &writer;
        target.dither = &dither;
        PassRun run;
        std::thread job ([&] { run.result = runRenderPass (*arrangement, snapshot, request, target, noCancel); });
        job.join();
        run.output = writer.take();
        return run;
    }

    // RMS of the louder channel in a time window. The end is cut to the take, and a window wholly
    // past it gives 0, so a check for sound fails there while a check for silence passes.
    static float rmsBetween (const juce::AudioBuffer<float>& take, double fromMs, double toMs)
    {
        const auto from = (int) (fromMs * rateHz / 1000.0), to = std::min (take.getNumSamples(), (int) (toMs * rateHz / 1000.0));
        return to > from ? std::max (take.getRMSLevel (0, from, to - from), take.getRMSLevel (1, from, to - from)) : 0.0f;
    }

    // Rounds to the nearest frame: 200 ms at 48000 Hz are 9600.
    static juce::int64 framesFor (double ms) { return std::llround (ms * rateHz / 1000.0); }

    MixdownRequest request;
    std::atomic<bool> noCancel { false };
};

// The project's files moved away once the render was built: it keeps fewer
// files open than it plays, so it opens the first ones again when their
// clips come round, finds them gone, and fails "decode" naming a clip rather
// than writing a mix with gaps.
TEST_F (RenderPassTail, FilesGoneOnceTheRenderWasBuiltFailItWithDecodeNamingAClip)
{
    // Eight more files than the cache keeps open when idle, so some must be closed again before
    // their clips play.
    constexpr int files = AudioFileCache::defaultMaxIdleReaders + 8;
    constexpr double clipMs = 50.0;
    ASSERT_TRUE (project.addTrack ("t1", 0));
    const auto tone = toneOf (clipMs);
    // One source per clip, laid end to end: c0 at 0 ms, c1 at 50 ms and so on. Clips sharing a
    // file would not exceed the cache.
    for (int i = 0; i < files; ++i)
        placeClip ("t1", "c" + juce::String (i), writeSource ("f" + juce::String (i) + ".wav", tone), i * clipMs, clipMs);
    request.sampleRate = (int) rateHz;
    request.lengthMs = files * clipMs;

    // Deletes the folder after the arrangement has been built and before it starts; earlier, the
    // build itself would meet the missing files.
    const auto run = runPass ([this] { ASSERT_TRUE (sources.deleteRecursively()); });
    EXPECT_FALSE (run.result.ok);
    EXPECT_EQ (run.result.code, MixdownFailureCode::decode);
    // The text stops before the number, as which clip is hit first depends on which files are
    // still open.
    EXPECT_TRUE (run.result.error.startsWith ("Could not open source for clip c")) << run.result.error;
    EXPECT_TRUE (run.result.error.endsWith (": the file is gone")) << run.result.error;
}

TEST_F (RenderPassTail, ADryProjectEndsInTheBlockThatHoldsItsEnd)
{
    placeTone (200.0);
    request.lengthMs = 200.0;
    const auto run = runPass();

    ASSERT_TRUE (run.result.ok) << run.result.error;
    // Division rounded up to whole blocks. If a block were 512 samples, 9600 frames would need 19
    // of them, and 9728 frames would be written.
    const auto blocks = (framesFor (200.0) + renderBlockSamples - 1) / renderBlockSamples;
    EXPECT_EQ (run.result.framesWritten, blocks * renderBlockSamples) << "a dry project rang on";
    EXPECT_EQ (run.output.getNumSamples(), run.result.framesWritten);
}

// The clip ends at 200 ms; its echoes come every 500 ms from its start, the
// first at the clip's level, each next one at half the last, until they fall
// under the silence floor.
TEST_F (RenderPassTail, ADelaySendRingsOnAfterTheLastClipUntilItsEchoesAreSilent)
{
    placeTone (200.0);
    sendToDelay();
    request.lengthMs = 200.0;
    const auto run = runPass();

    ASSERT_TRUE (run.result.ok) << run.result.error;
    const auto& take = run.output;
    EXPECT_EQ (take.getNumSamples(), run.result.framesWritten);
    EXPECT_NEAR (run.result.renderedMs, take.getNumSamples() * 1000.0 / rateHz, 1.0e-6);
    // Echoes start at 500, 1000, 1500 ms and so on. The sixth, at 3000 ms, still has a
    // thirty-second of the first one's level, so the render has to go on past its end at 3200 ms.
    EXPECT_GT (run.result.framesWritten, framesFor (200.0 + 3000.0)) << "the echoes were cut";
    // The cap lies at 200 + 8000 = 8200 ms. Stopping before it shows that silence ended the
    // render.
    EXPECT_LT (run.result.framesWritten, framesFor (200.0 + minimumEffectTailSeconds * 1000.0)) << "rang on to the cap";

    const auto dry = rmsBetween (take, 50.0, 150.0);
    ASSERT_GT (dry, 0.3f);
    // The windows stay clear of the edges: the clip stops at 200 ms, the first echo sounds from
    // 500 to 700 ms and the second from 1000 to 1200 ms.
    EXPECT_LT (rmsBetween (take, 250.0, 450.0), 0.01f * dry) << "sound between the clip and its first echo";
    EXPECT_NEAR (rmsBetween (take, 550.0, 650.0), dry, 0.1f * dry) << "the first echo";
    EXPECT_NEAR (rmsBetween (take, 1050.0, 1150.0), 0.5f * dry, 0.05f * dry) << "the second echo";
    const auto endMs = run.result.renderedMs;
    EXPECT_LT (rmsBetween (take, endMs - 50.0, endMs), 0.002f) << "the render ended on a sounding echo";
}

// A delay fed all through the tail never falls silent: the render stops
// eight seconds after the length, the clip still sounding.
TEST_F (RenderPassTail, AnEffectThatNeverFallsSilentIsCutEightSecondsAfterTheLength)
{
    // Ten seconds of tone outlast the cap at 8.2 seconds, so the delay keeps getting input to the
    // end.
    placeTone (10000.0);
    sendToDelay();
    request.lengthMs = 200.0;
    const auto run = runPass();

    ASSERT_TRUE (run.result.ok) << run.result.error;
    // The cut is exact to the frame and not rounded up to a block: 9600 + 384000 = 393600 frames
    // at 48000 Hz.
    EXPECT_EQ (run.result.framesWritten, framesFor (200.0) + (juce::int64) std::ceil (minimumEffectTailSeconds * rateHz));
    EXPECT_EQ (run.output.getNumSamples(), run.result.framesWritten);
    EXPECT_GT (rmsBetween (run.output, 8000.0, 8200.0), 0.3f);
}

// The start is cut at the render's rate, then the rest converted: a click
// at 700 ms of the timeline lands 450 ms into a file that starts at 250 ms,
// counted at the file's own rate, to the sample.
TEST_F (RenderPassTail, AClickLandsOnItsTimeAfterAStartOffsetAndARateChange)
{
    constexpr double clickMs = 700.0, startMs = 250.0;
    // One second of silence with a single sample of 0.5 at frame 33600, which is 700 ms at 48000
    // Hz.
    juce::AudioBuffer<float> clicks (2, (int) rateHz);
    clicks.clear();
    for (int channel = 0; channel < 2; ++channel)
        clicks.setSample (channel, (int) std::lround (clickMs * rateHz / 1000.0), 0.5f);
    ASSERT_TRUE (project.addTrack ("t1", 0));
    placeClip ("t1", "c1", writeSource ("click.wav", clicks), 0.0, 1000.0);
    request.lengthMs = 1000.0;
    request.startMs = startMs;
    for (const int outputRateHz : { 44100, 32000, 96000 })
    {
        SCOPED_TRACE (outputRateHz);
        // Each rate must differ from the render's, or the case would not convert anything.
        ASSERT_NE ((double) outputRateHz, rateHz);
        request.sampleRate = outputRateHz;
        const auto run = runPass();
        ASSERT_TRUE (run.result.ok) << run.result.error;
        // Stays -1 if the output is silent, which then misses the expected position as well.
        int loudest = -1;
        float peak = 0.0f;
        // Searches the left channel for its largest magnitude; the strict comparison keeps the
        // first of equal peaks.
        for (int i = 0; i < run.output.getNumSamples(); ++i)
            if (std::abs (run.output.getSample (0, i)) > peak)
            {
                peak = std::abs (run.output.getSample (0, i));
                loudest = i;
            }
        // Conversion spreads a one-sample click over its neighbours and lowers it, so the bound is
        // well under the 0.5 of the source.
        EXPECT_GT (peak, 0.2f) << "the click was lost";
        // 450 ms is frame 19845 at 44100 Hz, 14400 at 32000 Hz and 43200 at 96000 Hz. One frame of
        // slack covers a position that falls between samples.
        EXPECT_NEAR (loudest, (clickMs - startMs) * outputRateHz / 1000.0, 1.0);
    }
}

TEST (OutputResampler, ReadsOnlyTheFramesItIsGivenAndKeepsTheTone)
{
    OutputResampler resampler (48000.0, 44100.0);
    ASSERT_TRUE (resampler.getInitError().isEmpty());
    std::vector<float> converted;
    // Frames arrive interleaved in stereo, so count frames are 2 * count floats.
    const OutputResampler::Sink keep = [&converted] (const float* frames, int count)
    {
        converted.insert (converted.end(), frames, frames + 2 * count);
        return true;
    };

    int framesIn = 0;
    juce::String error;
    // Uneven sizes, down to a single frame, check that the state carries over from one call to the
    // next. Together they are 11209 frames.
    for (const int chunk : { 4096, 1, 17, 4095, 3000 })
    {
        // Exactly the chunk on the heap: a read past it is a sanitiser error.
        std::vector<float> input ((size_t) chunk * 2);
        // The phase runs on from framesIn, so the tone has no jump where two chunks meet and a dip
        // or click in the result would come from the resampler.
        for (int i = 0; i < chunk; ++i)
            input[(size_t) (2 * i)] = input[(size_t) (2 * i + 1)] = 0.5f * std::sin (juce::MathConstants<float>::twoPi * 1000.0f * (float) (framesIn + i) / 48000.0f);
        ASSERT_TRUE (resampler.process (input.data(), chunk, keep, error)) << error;
        framesIn += chunk;
    }
    // Hands over what the resampler still holds back once the input has ended; the frame count
    // below includes it.
    ASSERT_TRUE (resampler.flush (keep, error)) << error;

    const auto framesOut = (int) converted.size() / 2;
    // 11209 frames at 48000 Hz become about 10298 at 44100 Hz.
    EXPECT_NEAR (framesOut, framesIn * 44100.0 / 48000.0, 2.0);
    float peak = 0.0f;
    // Looks at the middle half, away from the start and end where the filter runs into silence.
    // One cycle of 1000 Hz has about 44 output samples, so one of them lies close enough to the
    // crest for the 0.01 tolerance.
    for (int i = framesOut / 4; i < 3 * framesOut / 4; ++i)
        peak = std::max (peak, std::abs (converted[(size_t) (2 * i)]));
    EXPECT_NEAR (peak, 0.5f, 0.01f);
}

} // namespace
} // namespace quorvalen
