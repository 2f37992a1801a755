#include "stems/RhythmRoformerSeparator.h"
#include "stems/RoformerVocalSeparator.h"

#include "stems/StemModels.h"
#include "support/ParamNames.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvalen
{
namespace
{
constexpr double rateHz = 44100.0;
constexpr double twoPi = 2 * juce::MathConstants<double>::pi;
// The hops expected below fix both sizes: 363825 is 0.75 of 485100 samples (11 s at 44.1 kHz), and
// 264600 is 0.75 of 352800 (8 s).
constexpr int vocalChunk = RoformerVocalStft::chunkSamples;
constexpr int rhythmChunk = RhythmRoformerStft::chunkSamples;

void noGpu (const OrtApi&, OrtSessionOptions&)
{
    throw OrtError (ORT_FAIL, "no GPU in the tests");
}

juce::String model (const char* name)
{
    return test::standInModels().getChildFile (name).getFullPathName();
}

/** Sum of sines per channel: (frequency, amplitude, phase) each. */
struct Partial
{
    double frequencyHz, amplitude, phase = 0;
};

// Phases are in radians. The sum is kept in double and rounded to float once per sample, so the
// reference is more exact than the tolerances it is used with.
std::vector<float> sines (int samples, std::initializer_list<Partial> partials)
{
    std::vector<float> out ((size_t) samples);
    for (int i = 0; i < samples; ++i)
    {
        double v = 0;
        for (const auto& p : partials)
            v += p.amplitude * std::sin (twoPi * p.frequencyHz * i / rateHz + p.phase);
        out[(size_t) i] = (float) v;
    }
    return out;
}

// The buffer takes its length from the left channel, so the right one must have the same length.
juce::AudioBuffer<float> stereo (const std::vector<float>& left, const std::vector<float>& right)
{
    juce::AudioBuffer<float> buffer (2, (int) left.size());
    buffer.copyFrom (0, 0, left.data(), (int) left.size());
    buffer.copyFrom (1, 0, right.data(), (int) right.size());
    return buffer;
}

/** Largest difference over [from, to) of one channel. */
float channelError (const juce::AudioBuffer<float>& buffer, int channel, const std::vector<float>& expected, int from, int to)
{
    float worst = 0;
    for (int i = from; i < to; ++i)
        worst = std::max (worst, std::abs (buffer.getSample (channel, i) - expected[(size_t) i]));
    return worst;
}

// The samples, overlap and chunk size are the input of a row; the hop, the chunks and the progress
// count are what must come out.
struct ChunkCase
{
    const char* name;
    int samples;
    double overlap;
    int chunkSamples;
    int hop;
    std::vector<RoformerChunk> chunks;
    int progressCount;
};

class RoformerChunking : public testing::TestWithParam<ChunkCase>
{
};

TEST_P (RoformerChunking, HopAndChunkPlacesFollowTheOverlap)
{
    const auto& c = GetParam();
    const int hop = roformerHopSamples (c.overlap, c.chunkSamples);
    EXPECT_EQ (hop, c.hop);
    const auto chunks = roformerChunks (c.samples, hop, c.chunkSamples);
    // Stops the test when the counts differ, because the loop indexes both lists with the same i.
    ASSERT_EQ (chunks.size(), c.chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i)
    {
        EXPECT_EQ (chunks[i].start, c.chunks[i].start) << i;
        EXPECT_EQ (chunks[i].length, c.chunks[i].length) << i;
    }
    // The progress count comes from the length and hop alone, yet must agree with the chunk list:
    // 100000 / 48509 rounds up to 3.
    EXPECT_EQ (roformerProgressChunkCount (c.samples, hop), c.progressCount);
}

// The hop is the chunk times (1 - overlap), cut to an integer: 1 - 0.9 is just under 0.1 in
// double, so 485100 gives 48509 and not 48510. An overlap of 0.97 gives the same hop as 0.9, and
// -0.5 the same as 0. Input shorter than a chunk gets a shorter tail (100000 - 97018 = 2982).
// Otherwise a last chunk that would overrun is moved back to end with the input: 485101 samples
// put it at 1, and exactly 485100 put it at 0, on top of the first.
INSTANTIATE_TEST_SUITE_P (
    Chunks, RoformerChunking,
    testing::Values (ChunkCase { "VocalShortOneChunk", 100000, 0.25, vocalChunk, 363825, { { 0, 100000 } }, 1 },
                     ChunkCase { "VocalShortDenseThree", 100000, 0.9, vocalChunk, 48509, { { 0, 100000 }, { 48509, 51491 }, { 97018, 2982 } }, 3 },
                     ChunkCase { "VocalOverlapAboveTheLimit", 100000, 0.97, vocalChunk, 48509, { { 0, 100000 }, { 48509, 51491 }, { 97018, 2982 } }, 3 },
                     ChunkCase { "VocalExactNoOverlap", vocalChunk, 0.0, vocalChunk, vocalChunk, { { 0, vocalChunk } }, 1 },
                     ChunkCase { "VocalExactMovedBack", vocalChunk, 0.25, vocalChunk, 363825, { { 0, vocalChunk }, { 0, vocalChunk } }, 2 },
                     ChunkCase { "VocalOneOver", vocalChunk + 1, 0.1, vocalChunk, 436590, { { 0, vocalChunk }, { 1, vocalChunk } }, 2 },
                     ChunkCase { "VocalNegativeOverlap", 1000, -0.5, vocalChunk, vocalChunk, { { 0, 1000 } }, 1 },
                     ChunkCase { "RhythmShortTwo", 300000, 0.25, rhythmChunk, 264600, { { 0, 300000 }, { 264600, 35400 } }, 2 },
                     ChunkCase { "RhythmShortNoOverlap", 300000, 0.0, rhythmChunk, rhythmChunk, { { 0, 300000 } }, 1 },
                     ChunkCase { "RhythmOneOver", rhythmChunk + 1, 0.25, rhythmChunk, 264600, { { 0, rhythmChunk }, { 1, rhythmChunk } }, 2 },
                     ChunkCase { "RhythmFast", 10, 0.1, rhythmChunk, 317520, { { 0, 10 } }, 1 },
                     ChunkCase { "RhythmDense", 10, 0.9, rhythmChunk, 35279, { { 0, 10 } }, 1 }),
    test::rowName);

/** Records what an engine reported. */
struct Reported
{
    std::vector<double> progress;
    std::vector<bool> loads;
    int cancelChecks = 0;
    // The default of -1 disables cancelling; 0 would cancel at the very first check.
    int cancelAfterProgress = -1;  // cancel once this many progress reports arrived

    RoformerCallbacks callbacks()
    {
        // The lambdas hold a pointer to this object, so it must outlive the call they are passed
        // to and must not be moved meanwhile.
        return { [this] (double f) { progress.push_back (f); },
                 [this] { ++cancelChecks; return cancelAfterProgress >= 0 && (int) progress.size() >= cancelAfterProgress; },
                 [this] (bool loading) { loads.push_back (loading); } };
    }
};

struct VocalCase
{
    const char* name;
    const char* model;
    float leftLowGain, leftHighGain;  // the left channel's 200 Hz and 8 kHz tones come back this way
    bool lowShifted;                  // the low tone a quarter period early (the mask i)
    float rightGain;
};

class RoformerVocalEngine : public testing::TestWithParam<VocalCase>
{
};

TEST_P (RoformerVocalEngine, StandInMasksGiveTheirVocalsInTheMixturesScale)
{
    // Loud (peak 1.6), so the engine's normalising to 0.9 and back shows; a
    // different signal per channel, so a channel read from the other's rows shows.
    constexpr int samples = 100000;
    const auto& c = GetParam();
    const auto mixture = stereo (sines (samples, { { 200, 0.8 }, { 8000, 0.8 } }), sines (samples, { { 3000, 0.7 } }));
    RoformerVocalSeparator engine (noGpu);
    Reported reported;
    const auto vocals = engine.separate (model (c.model), mixture, false, 0.25, reported.callbacks(), {});
    ASSERT_EQ (vocals.getNumChannels(), 2);
    ASSERT_EQ (vocals.getNumSamples(), samples);
    // The expected signal is built from the mask's effect on each tone: a gain scales the
    // amplitude, and the mask i adds a quarter turn (twoPi / 4) to the low tone's phase.
    const auto left = sines (samples, { { 200, 0.8 * c.leftLowGain, c.lowShifted ? twoPi / 4 : 0 }, { 8000, 0.8 * c.leftHighGain } });
    const auto right = sines (samples, { { 3000, 0.7 * c.rightGain } });
    // Away from the reflected start and the cut at the end, where a mask
    // that is not 1 changes the splatter of the cut too.
    EXPECT_LT (channelError (vocals, 0, left, 2048, samples - 2048), 2.0e-3f);
    EXPECT_LT (channelError (vocals, 1, right, 2048, samples - 2048), 2.0e-3f);
    // 100000 samples are one chunk at a hop of 363825, so 1.0 comes once for the chunk and once
    // for completion.
    EXPECT_EQ (reported.progress, (std::vector<double> { 1.0, 1.0 }));
    EXPECT_EQ (reported.loads, (std::vector<bool> { true, false }));
}

// Identity and Half would still pass if bins, channels or real and imaginary parts were mixed up
// alike on the way in and out. Layout treats the low tone, the high tone and the right channel
// differently, so such a mix-up changes the result.
INSTANTIATE_TEST_SUITE_P (Masks, RoformerVocalEngine,
                          testing::Values (VocalCase { "Identity", "roformer_vocal_identity.onnx", 1, 1, false, 1 },
                                           VocalCase { "Half", "roformer_vocal_half.onnx", 0.5f, 0.5f, false, 0.5f },
                                           VocalCase { "Layout", "roformer_vocal_layout.onnx", 1, 0.5f, true, 0 }),
                          test::rowName);

TEST (RoformerVocalEngineRuns, ChunksJoinSeamlesslyAndAMonoMixtureGivesTwoEqualChannels)
{
    // One sample past a chunk: the second chunk is moved back to [1, 485101).
    constexpr int samples = vocalChunk + 1;
    const auto signal = sines (samples, { { 330, 0.4 }, { 5000, 0.2 } });
    juce::AudioBuffer<float> mono (1, samples);
    mono.copyFrom (0, 0, signal.data(), samples);
    RoformerVocalSeparator engine (noGpu);
    Reported reported;
    const auto vocals = engine.separate (model ("roformer_vocal_identity.onnx"), mono, false, 0.1, reported.callbacks(), {});
    // The whole length is compared, both edges included, because a mask of 1 leaves nothing to
    // differ at the cuts. This also takes in the stretch where the two chunks overlap.
    EXPECT_LT (channelError (vocals, 0, signal, 0, samples), 1.0e-3f);
    for (int i = 0; i < samples; ++i)
        ASSERT_EQ (vocals.getSample (0, i), vocals.getSample (1, i)) << i;
    // At an overlap of 0.1 the hop is 436590, so 485101 samples make two chunks: 1/2, 2/2, then
    // completion.
    EXPECT_EQ (reported.progress, (std::vector<double> { 0.5, 1.0, 1.0 }));
}

TEST (RoformerVocalEngineRuns, AnEmptyMixtureTouchesNoModelAndNoCallback)
{
    RoformerVocalSeparator engine (noGpu);
    // Each callback fails the test when called, and the model path does not exist, so the engine
    // must return before it loads, polls or reports anything.
    const RoformerCallbacks failing { [] (double) { ADD_FAILURE() << "progress"; }, [] { ADD_FAILURE() << "cancel check"; return false; },
                                      [] (bool) { ADD_FAILURE() << "model load"; } };
    const auto vocals = engine.separate ("/no/such/model.onnx", juce::AudioBuffer<float> (2, 0), false, 0.25, failing, "job");
    // The two engines differ on empty input: the vocals keep two channels of no samples, while the
    // rhythm stems come back without channels.
    EXPECT_EQ (vocals.getNumChannels(), 2);
    EXPECT_EQ (vocals.getNumSamples(), 0);
    const auto stems = separateRhythm (*std::make_unique<RhythmRoformerSeparator> (noGpu), "/no/such/model.onnx",
                                       juce::AudioBuffer<float> (2, 0), false, 0.25, failing, "job");
    EXPECT_EQ (stems.drums.getNumSamples(), 0);
    EXPECT_EQ (stems.bass.getNumChannels(), 0);
}

TEST (RoformerVocalEngineRuns, TheSessionIsKeptForTheSamePathAndLoadedAgainForAnother)
{
    test::TestLog log;
    ASSERT_TRUE (log.isOurs());
    RoformerVocalSeparator engine (noGpu);
    const auto mixture = stereo (sines (5000, { { 440, 0.3 } }), sines (5000, { { 550, 0.3 } }));
    std::vector<std::vector<bool>> loads;
    // The second run repeats the path of the first and must reuse its session; the third changes
    // the path and must load again. A fresh Reported per run keeps their load reports apart, so
    // the reuse shows as an empty list.
    for (const char* name : { "roformer_vocal_identity.onnx", "roformer_vocal_identity.onnx", "roformer_vocal_half.onnx" })
    {
        Reported reported;
        engine.separate (model (name), mixture, false, 0.25, reported.callbacks(), "job-3");
        loads.push_back (reported.loads);
    }
    EXPECT_EQ (loads, (std::vector<std::vector<bool>> { { true, false }, {}, { true, false } }));
    EXPECT_EQ (log.count ({ "session model=roformer_vocal_identity provider=cpu cache=miss" }), 1);
    EXPECT_EQ (log.count ({ "session model=roformer_vocal_identity provider=cpu cache=hit" }), 1);
    EXPECT_EQ (log.count ({ "session model=roformer_vocal_half provider=cpu cache=miss" }), 1);
    // The space after chunks=1 keeps counts such as 10 from matching.
    EXPECT_EQ (log.count ({ "roformer-profile job=job-3 model=vocals chunks=1 " }), 3);
    // Two sessions are created on this engine, but the provider is announced only once.
    EXPECT_EQ (log.count ({ "RoFormer ONNX execution provider: CPU (" }), 1);

    EXPECT_THROW (engine.separate (model ("missing.onnx"), mixture, false, 0.25, {}, {}), StemSeparationError);
}

TEST (RoformerVocalEngineRuns, ACancelBeforeTheThirdChunkEndsTheCallAfterTwoReports)
{
    RoformerVocalSeparator engine (noGpu);
    const auto mixture = stereo (sines (100000, { { 440, 0.3 } }), sines (100000, { { 550, 0.3 } }));
    Reported reported;
    // An overlap of 0.9 cuts 100000 samples into three chunks. After the second report the check
    // turns true, so the third chunk does not run and neither it nor completion is reported.
    reported.cancelAfterProgress = 2;
    try
    {
        engine.separate (model ("roformer_vocal_identity.onnx"), mixture, false, 0.9, reported.callbacks(), {});
        ADD_FAILURE() << "not cancelled";
    }
    catch (const StemSeparationError& e)
    {
        EXPECT_EQ (e.getCode(), StemFailureCode::cancelled);
    }
    EXPECT_EQ (reported.progress.size(), 2u);
}

TEST (RhythmRoformerEngine, StemsComeFromTheirOwnPlanesOfTheModelsOutput)
{
    // Two chunks, [0, 300000) and [264600, 300000); loud, and not scaled.
    constexpr int samples = 300000;
    const auto left = sines (samples, { { 200, 2.0 }, { 8000, 1.0 } });
    const auto right = sines (samples, { { 150, 1.5 }, { 3000, 1.0 } });
    RhythmRoformerSeparator engine (noGpu);
    Reported reported;
    const auto stems = separateRhythm (engine, model ("roformer_rhythm.onnx"), stereo (left, right), false, 0.25, reported.callbacks(), {});
    ASSERT_EQ (stems.drums.getNumSamples(), samples);
    ASSERT_EQ (stems.bass.getNumChannels(), 2);
    // Drums: the left channel alone, from the second sample on (the first
    // chunk's window is tiny there, but not 0); bass: the low bins of both.
    EXPECT_LT (channelError (stems.drums, 0, left, 1, samples), 2.0e-3f);
    EXPECT_LT (stems.drums.getMagnitude (1, 0, samples), 1.0e-4f);
    // The bass must have lost the 8 kHz and 3 kHz tones. The ends are left out because cutting
    // bins smears the signal's abrupt start and stop.
    EXPECT_LT (channelError (stems.bass, 0, sines (samples, { { 200, 2.0 } }), 2048, samples - 2048), 5.0e-3f);
    EXPECT_LT (channelError (stems.bass, 1, sines (samples, { { 150, 1.5 } }), 2048, samples - 2048), 5.0e-3f);
    // Only the first chunk covers sample 0, with window weight 0.
    EXPECT_EQ (stems.drums.getSample (0, 0), 0.0f);
    EXPECT_EQ (stems.bass.getSample (1, 0), 0.0f);
    EXPECT_EQ (reported.progress, (std::vector<double> { 0.5, 1.0, 1.0 }));

    juce::AudioBuffer<float> mono (1, 50000);
    mono.copyFrom (0, 0, left.data(), 50000);
    const auto monoStems = separateRhythm (engine, model ("roformer_rhythm.onnx"), mono, false, 0.25, {}, {});
    for (int i = 0; i < 50000; ++i)
        ASSERT_EQ (monoStems.bass.getSample (0, i), monoStems.bass.getSample (1, i)) << i;
}
} // namespace
} // namespace quorvalen
