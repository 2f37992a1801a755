/*
 * Renders a WarpStretcher on synthetic sine tones and judges it by the audio that comes out and by
 * its own counters. The stretcher pulls its input: each render call hands it a source callback
 * that fills whatever source position it asks for, so the input depends on position alone and
 * needs no audio file. Ratios are written to the stretcher's members and take hold in the next
 * render, so tests that change them render at least one block before reading the applied values.
 * The allocation tests set up their buffers first and count around the render loop alone. The
 * remaining tests cover clamping, option choice, construction from settings and the arithmetic of
 * the stretched length.
 */
#include "engine/WarpStretcher.h"
#include "engine/AudioThreadAllocations.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>
#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

namespace quorvalen
{
namespace
{
using RB = RubberBand::RubberBandStretcher;

constexpr double rateHz = 48000.0;
// This is both the size that prepare is given and the largest block rendered at once, so no test
// asks a prepared stretcher for more than it was prepared for.
constexpr int blockSamples = 256;
constexpr double twoPi = 6.283185307179586;

// A different tone per channel, so a channel mix-up or bleed shows as a wrong frequency.
double toneHz (int channel) { return 440.0 + 220.0 * channel; }

// The phase comes from the absolute source position, not from a running counter, so consecutive
// calls join without a click and a position asked for twice gives the same samples. The peak of
// 0.5 lies well above the 0.1 that loudSpan counts as loud.
void writeTones (float* const* channels, int numChannels, int64_t position, int numFrames)
{
    for (int channel = 0; channel < numChannels; ++channel)
        for (int i = 0; i < numFrames; ++i)
            channels[channel][i] = 0.5f * (float) std::sin (twoPi * toneHz (channel) * (double) (position + i) / rateHz);
}

struct Rendered
{
    std::vector<std::vector<float>> channels;
    // Counted in source samples, including input the stretcher has taken in but not yet turned
    // into output.
    int64_t sourceConsumed = 0;
};

// Renders numFrames of the stretched tones; the tones stop toneLengthSamples
// into the source and silence follows.
Rendered renderTones (WarpStretcher& stretcher, int numFrames,
                      int64_t toneLengthSamples = std::numeric_limits<int64_t>::max())
{
    const auto numChannels = stretcher.getNumChannels();
    Rendered result;
    result.channels.assign ((size_t) numChannels, std::vector<float> ((size_t) numFrames, 0.0f));
    // Taken before the loop because the stretcher may have rendered already: several tests call
    // this more than once on the same one.
    const auto startPosition = stretcher.getSourcePosition();
    std::vector<float*> pointers ((size_t) numChannels);

    for (int done = 0; done < numFrames; done += blockSamples)
    {
        for (int channel = 0; channel < numChannels; ++channel)
            pointers[(size_t) channel] = result.channels[(size_t) channel].data() + done;

        // The last block may be short: 120000 frames make 468 full blocks and one of 192, which
        // keeps the writes inside the result.
        stretcher.render (pointers.data(), std::min (blockSamples, numFrames - done),
                          [&] (float* const* input, int64_t position, int frames)
                          {
                              writeTones (input, numChannels, position, frames);
                              // With tones 48000 samples long, a request for 256 frames at 47900
                              // gets 100 of tone and 156 of silence. Past the end the difference
                              // is negative and clamps to 0, so the whole request is silent.
                              const auto toneFrames = (int) std::clamp<int64_t> (toneLengthSamples - position, 0, frames);

                              for (int channel = 0; channel < numChannels; ++channel)
                                  std::fill (input[channel] + toneFrames, input[channel] + frames, 0.0f);
                          });
    }

    result.sourceConsumed = stretcher.getSourcePosition() - startPosition;
    return result;
}

// Frequency from the span between the first and last rising zero crossings
// after the settling time and before endSample, interpolated to a fraction of
// a sample.
double measureHz (const std::vector<float>& samples, int skipSamples,
                  int64_t endSample = std::numeric_limits<int64_t>::max())
{
    // A negative value marks that no crossing was found yet; a real crossing never lies below 0.
    double first = -1.0, last = -1.0;
    int crossings = 0;

    // Starts one past the skipped samples because each step also looks at the sample before.
    for (size_t i = (size_t) skipSamples + 1; (int64_t) i < std::min ((int64_t) samples.size(), endSample); ++i)
    {
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f)
        {
            // From -0.1 at sample 9 to 0.3 at sample 10 the crossing lies at 9.25. The divisor
            // cannot be 0, since the earlier sample is below zero and the later one is not.
            const auto at = (double) (i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
            if (first < 0.0)
                first = at;
            last = at;
            ++crossings;
        }
    }

    // A run of n crossings spans n - 1 periods: three crossings with 200 samples from first to
    // last give 2 * 48000 / 200 = 480 Hz. Fewer than two give 0, which no expected tone comes
    // near.
    return crossings > 1 ? (crossings - 1) * rateHz / (last - first) : 0.0;
}

// First and one past the last sample louder than a tenth of full scale; both
// 0 when none is.
std::pair<int64_t, int64_t> loudSpan (const std::vector<float>& samples)
{
    const auto isLoud = [] (float sample) { return std::abs (sample) > 0.1f; };
    const auto first = std::find_if (samples.begin(), samples.end(), isLoud);

    if (first == samples.end())
        return { 0, 0 };

    // This search cannot fail, as the one from the front found a loud sample. The distance from a
    // reverse iterator to rend is already one past the index: a last loud sample at index 5 gives
    // 6.
    const auto last = std::find_if (samples.rbegin(), samples.rend(), isLoud);
    return { first - samples.begin(), samples.rend() - last };
}

// The pitch goes to the constructor, so the stretcher starts out with it; a test of a change while
// running writes pitchScale afterwards. The result is prepared and ready to render.
std::unique_ptr<WarpStretcher> makeStretcher (const char* mode, int channels, double pitch = 1.0)
{
    auto stretcher = std::make_unique<WarpStretcher> (channels, rateHz, WarpStretcher::optionsForModeName (mode), pitch, 1024);
    stretcher->prepare (blockSamples);
    return stretcher;
}

struct StretchCase
{
    const char* name;
    const char* mode;
    // Source samples consumed per output sample, so 0.5 makes the output twice as long.
    double tempoRatio;
    // Multiplies the frequency and leaves the length alone: 2.0 turns the 440 Hz tone into 880 Hz.
    double pitchScale;
};

class WarpStretcherStretch : public testing::TestWithParam<StretchCase> {};

// Seven semitones either way.
const double fifthUp = std::exp2 (7.0 / 12.0);
const double fifthDown = std::exp2 (-7.0 / 12.0);

// Length and pitch are measured separately in the rendered audio, so a stretcher that merely
// resampled, changing both together, would fail.
TEST_P (WarpStretcherStretch, ConsumesSourceAtTheTempoRatioAndStretchesEachChannelsDurationAndPitch)
{
    const auto& param = GetParam();
    auto stretcher = makeStretcher (param.mode, 2);
    stretcher->tempoRatio = param.tempoRatio;
    stretcher->pitchScale = param.pitchScale;

    // One second of tones, then silence; the output runs half a second past
    // where the stretched tones should end. The stretcher blurs the tones'
    // start and end by up to about half its analysis window (4096 samples
    // with the long one), far less than any wrong ratio would move them.
    constexpr double toneEdgeSmearSamples = 3072.0;
    constexpr int64_t toneSamples = (int64_t) rateHz;
    const auto stretchedToneSamples = stretchedLength (toneSamples, param.tempoRatio);
    // At tempo 0.5 the 48000 tone samples become 96000 and the render runs to 120000. Without the
    // extra half second a tone that came out too long would be cut off and could pass.
    const auto outputFrames = (int) stretchedToneSamples + (int) rateHz / 2;
    const auto rendered = renderTones (*stretcher, outputFrames, toneSamples);

    // Beyond the output's share the stretcher holds its start delay's worth of
    // source and its input window, under 8192 samples at tempo 1.
    EXPECT_NEAR ((double) rendered.sourceConsumed, outputFrames * param.tempoRatio, 8192.0 * std::max (1.0, param.tempoRatio));
    EXPECT_EQ (stretcher->underruns.load(), 0);
    EXPECT_EQ (stretcher->framesRendered.load(), outputFrames);
    EXPECT_GT (stretcher->processingTicks.load(), 0);

    // The pitch may be off by 2 percent, 8.8 Hz at 440 Hz, while the two tones lie 220 Hz apart
    // before the pitch scale, so swapped channels cannot pass.
    for (int channel = 0; channel < 2; ++channel)
    {
        const auto& samples = rendered.channels[(size_t) channel];
        const auto [first, end] = loudSpan (samples);
        EXPECT_NEAR ((double) (end - first), (double) stretchedToneSamples, toneEdgeSmearSamples) << "channel " << channel;

        // Measured inside the tones, clear of their blurred end.
        EXPECT_NEAR (measureHz (samples, 8192, end - 4096), toneHz (channel) * param.pitchScale,
                     0.02 * toneHz (channel) * param.pitchScale)
            << "channel " << channel;
    }
}

// Each row moves just one of the two ratios away from 1, so a failing row tells a tempo error from
// a pitch error.
INSTANTIATE_TEST_SUITE_P (Modes, WarpStretcherStretch,
                          testing::Values (StretchCase { "RhythmicTwiceAsLong", "rhythmic", 0.5, 1.0 },
                                           StretchCase { "RhythmicHalfAsLong", "rhythmic", 2.0, 1.0 },
                                           StretchCase { "RhythmicOctaveUp", "rhythmic", 1.0, 2.0 },
                                           StretchCase { "RhythmicFifthUp", "rhythmic", 1.0, fifthUp },
                                           StretchCase { "RhythmicFifthDown", "rhythmic", 1.0, fifthDown },
                                           StretchCase { "TonalTwiceAsLong", "tonal", 0.5, 1.0 },
                                           StretchCase { "TonalHalfAsLong", "tonal", 2.0, 1.0 },
                                           StretchCase { "TonalOctaveDown", "tonal", 1.0, 0.5 },
                                           StretchCase { "TonalFifthUp", "tonal", 1.0, fifthUp },
                                           StretchCase { "TonalFifthDown", "tonal", 1.0, fifthDown },
                                           StretchCase { "ComplexTwiceAsLong", "complex", 0.5, 1.0 },
                                           StretchCase { "ComplexHalfAsLong", "complex", 2.0, 1.0 },
                                           StretchCase { "ComplexOctaveUp", "complex", 1.0, 2.0 },
                                           StretchCase { "ComplexFifthUp", "complex", 1.0, fifthUp },
                                           StretchCase { "ComplexFifthDown", "complex", 1.0, fifthDown }),
                          test::rowName);

TEST (WarpStretcher, ClampsChannelsBlockAndRatios)
{
    struct Case { int channels, maxBlock; double pitch; int wantChannels, wantMaxBlock; double wantPitch; };
    // The first two rows lie outside opposite limits: channels stay within 1 to 8, the block
    // within 64 to 65536 and the pitch within 0.25 to 4. NaN compares false with both limits, so a
    // plain clamp would let it through; it must become 1. The last row sits on two of the limits
    // and must pass unchanged.
    const Case cases[] = {
        { 12, 10, 8.0, 8, 64, 4.0 },
        { 0, 100000, 0.1, 1, 65536, 0.25 },
        { -3, 1024, std::numeric_limits<double>::quiet_NaN(), 1, 1024, 1.0 },
        { 8, 64, 1.5, 8, 64, 1.5 },
    };

    for (const auto& c : cases)
    {
        WarpStretcher stretcher (c.channels, rateHz, 0, c.pitch, c.maxBlock);
        EXPECT_EQ (stretcher.getNumChannels(), c.wantChannels);
        EXPECT_EQ (stretcher.getMaxBlockSamples(), c.wantMaxBlock);
        EXPECT_DOUBLE_EQ (stretcher.getAppliedPitchScale(), c.wantPitch);
    }

    // Ratios the owner writes later are clamped when the render applies them.
    struct RatioCase { double written, applied; };
    // A negative ratio written here is clamped up to 0.25, whereas makeWarpStretcher takes a tempo
    // of 0 or below as not given and uses 1.
    const RatioCase ratios[] = { { 0.1, 0.25 }, { 10.0, 4.0 }, { std::numeric_limits<double>::quiet_NaN(), 1.0 },
                                 { -2.0, 0.25 }, { 1.5, 1.5 } };
    auto stretcher = makeStretcher ("rhythmic", 1);

    // One stretcher takes all the rows in turn, so NaN also has to replace the 4.0 applied before
    // it with 1, not leave it standing.
    for (const auto& r : ratios)
    {
        stretcher->tempoRatio = r.written;
        stretcher->pitchScale = r.written;
        renderTones (*stretcher, blockSamples);
        EXPECT_DOUBLE_EQ (stretcher->getAppliedTempoRatio(), r.applied) << r.written;
        EXPECT_DOUBLE_EQ (stretcher->getAppliedPitchScale(), r.applied) << r.written;
    }
}

TEST (WarpStretcher, MapsModeNamesCaseSensitivelyToEngineOptions)
{
    struct Case { const char* name; int options; bool finer; };
    // A name that matches no mode, such as one with a capital letter, is no error: it gets the
    // default options and the faster engine.
    const Case cases[] = {
        { "rhythmic", RB::DefaultOptions, false },
        { "tonal", RB::OptionWindowLong | RB::OptionTransientsSmooth, false },
        { "complex", RB::OptionEngineFiner, true },
        { "Complex", RB::DefaultOptions, false },
        { "", RB::DefaultOptions, false },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (WarpStretcher::optionsForModeName (c.name), c.options) << c.name;
        EXPECT_EQ (makeStretcher (c.name, 2)->usesFinerEngine(), c.finer) << c.name;
    }
}

TEST (WarpStretcher, FasterEngineGainsConsistentPitchAndFollowsPitchWithTransients)
{
    EXPECT_TRUE (makeStretcher ("complex", 2)->hasHighConsistencyPitch());
    // Built with a pitch away from 1, the stretcher has mixed transients before it has rendered
    // anything.
    EXPECT_TRUE (makeStretcher ("rhythmic", 2, 1.5)->hasMixedTransients());

    auto rhythmic = makeStretcher ("rhythmic", 2);
    EXPECT_FALSE (rhythmic->hasHighConsistencyPitch());
    EXPECT_FALSE (rhythmic->hasMixedTransients());

    rhythmic->pitchScale = 1.25;
    renderTones (*rhythmic, blockSamples);
    EXPECT_TRUE (rhythmic->hasHighConsistencyPitch());
    EXPECT_TRUE (rhythmic->hasMixedTransients());

    // Back at pitch 1 the two options part ways: the transients return to what they were, while
    // the consistent pitch option stays once it was gained.
    rhythmic->pitchScale = 1.0;
    renderTones (*rhythmic, blockSamples);
    EXPECT_TRUE (rhythmic->hasHighConsistencyPitch());
    EXPECT_FALSE (rhythmic->hasMixedTransients());

    // A caller's own transients choice is left alone.
    auto tonal = makeStretcher ("tonal", 2);
    // The tonal options already hold OptionTransientsSmooth, so the pitch change that switched the
    // rhythmic stretcher must not switch this one.
    tonal->pitchScale = 1.25;
    renderTones (*tonal, blockSamples);
    EXPECT_FALSE (tonal->hasMixedTransients());
}

class WarpStretcherModes : public testing::TestWithParam<const char*> {};

TEST_P (WarpStretcherModes, ReseekLinesOutputUpWithTheRequestedSourcePosition)
{
    auto stretcher = makeStretcher (GetParam(), 1);
    renderTones (*stretcher, 4096);  // some history that the re-seek must throw away

    // Silence up to onsetAt, a tone after it; seeking 2000 samples before the
    // onset must put the tone 2000 samples into the output.
    constexpr int64_t onsetAt = 100000;
    constexpr int leadSamples = 2000;
    // The position is written before the flag, so the request never stands beside an older
    // position. The next render acts on both.
    stretcher->seekPosition = onsetAt - leadSamples;
    stretcher->reseekRequested = true;

    std::vector<float> output (8192, 0.0f);
    for (int done = 0; done < (int) output.size(); done += blockSamples)
    {
        float* channel = output.data() + done;
        stretcher->render (&channel, blockSamples, [&] (float* const* input, int64_t position, int frames)
        {
            // The sine is at about -0.87 at sample 100000, so the onset is a hard edge that passes
            // the 0.1 threshold at once and does not fade in.
            for (int i = 0; i < frames; ++i)
                input[0][i] = position + i < onsetAt ? 0.0f
                                                     : (float) std::sin (twoPi * 440.0 * (double) (position + i) / rateHz);
        });
    }

    // If nothing loud comes out this stays -1, which is 2001 away from the expected 2000 and fails
    // the check below.
    int firstLoud = -1;
    for (size_t i = 0; i < output.size() && firstLoud < 0; ++i)
        if (std::abs (output[i]) > 0.1f)
            firstLoud = (int) i;

    // A window's worth of smearing either side, far less than the start delay
    // that an undiscarded delay would add.
    EXPECT_NEAR (firstLoud, leadSamples, 600);
    EXPECT_EQ (stretcher->underruns.load(), 0);
}

TEST_P (WarpStretcherModes, RendersWithoutAllocatingOnceRunning)
{
    if (! test::AudioThreadAllocations::isAvailable())
        GTEST_SKIP() << "no allocator hooks in this build";

    // RubberBand rebuilds its resampler table in the first render after a
    // ratio change or a reset, so the warm-up covers both; from then on every
    // render must run on the buffers made in prepare.
    auto stretcher = makeStretcher (GetParam(), 2, 1.2);
    stretcher->tempoRatio = 0.8;
    stretcher->pitchScale = 0.9;
    renderTones (*stretcher, 8192);

    // The output buffers are made before the watch starts, so their own allocations are not
    // counted.
    std::vector<std::vector<float>> output (2, std::vector<float> (blockSamples));
    float* pointers[] = { output[0].data(), output[1].data() };
    // The renders below run on this thread, so it stands in for the audio thread.
    test::AudioThreadAllocations::watch (juce::Thread::getCurrentThreadId());

    for (int block = 0; block < 200; ++block)
        stretcher->render (pointers, blockSamples, [] (float* const* input, int64_t position, int frames)
                           { writeTones (input, 2, position, frames); });

    // The count is copied and the watch ended before the assertions run, because those may
    // allocate themselves.
    const auto allocated = test::AudioThreadAllocations::allocations();
    test::AudioThreadAllocations::stopWatching();
    EXPECT_EQ (allocated, 0);
    EXPECT_EQ (stretcher->underruns.load(), 0);
}

// The mode string itself becomes the test name's suffix, so a value added here may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P (Modes, WarpStretcherModes, testing::Values ("rhythmic", "tonal", "complex"),
                          [] (const testing::TestParamInfo<const char*>& info) { return std::string (info.param); });

struct RatioWalkCase
{
    const char* name;
    const char* mode;
    double initialPitch;  // away from 1 the faster engine starts with another pitch option
    double lowestPitchOverTempo;  // the walk keeps pitch / tempo at or above this
};

class WarpStretcherRatioWalk : public testing::TestWithParam<RatioWalkCase> {};

// Every block gets a new pair of ratios, so a buffer that suffices at one ratio but not at another
// shows up as an allocation or an underrun.
TEST_P (WarpStretcherRatioWalk, NeverAllocatesOrUnderrunsWhileRendering)
{
    if (! test::AudioThreadAllocations::isAvailable())
        GTEST_SKIP() << "no allocator hooks in this build";

    const auto& param = GetParam();
    auto stretcher = makeStretcher (param.mode, 2, param.initialPitch);

    // Steps of up to half an octave, clamped at the limits, so the walk both
    // sits exactly on 0.25 and 4 and passes arbitrary ratios just inside them.
    std::mt19937 random (12);
    std::uniform_real_distribution<double> stepOctaves (-0.5, 0.5);
    // The walk is kept in octaves, where equal steps are equal factors: 0 is ratio 1, and a step
    // of half an octave multiplies by about 1.41.
    double tempoOctaves = 0.0, pitchOctaves = 0.0;
    double lowestTempo = 1.0, highestTempo = 1.0, lowestPitch = 1.0, highestPitch = 1.0;

    std::vector<std::vector<float>> output (2, std::vector<float> (blockSamples));
    float* pointers[] = { output[0].data(), output[1].data() };
    test::AudioThreadAllocations::watch (juce::Thread::getCurrentThreadId());

    for (int block = 0; block < 1500; ++block)
    {
        double tempo, pitch;

        // A refused pair is drawn again from the same place, since the walk moves on only after
        // the loop. With a limit of 1/7, tempo 4 allows pitches down to about 0.571, so a draw of
        // 0.5 is thrown away. The loop ends because the pair before met the limit, and so does any
        // draw that raises the pitch and lowers the tempo.
        do
        {
            // Clamping the exponent and not the ratio makes the limits exact: exp2 of 2 is 4 and
            // of -2 is 0.25, which the equality checks at the end rely on.
            tempo = std::exp2 (std::clamp (tempoOctaves + stepOctaves (random), -2.0, 2.0));
            pitch = std::exp2 (std::clamp (pitchOctaves + stepOctaves (random), -2.0, 2.0));
        } while (pitch / tempo < param.lowestPitchOverTempo);

        // The place is taken back from the clamped ratio, so the walk does not drift beyond a
        // limit: a step of 0.4 from 1.9 octaves lands on 2.0, and the next step down shows at
        // once.
        tempoOctaves = std::log2 (tempo);
        pitchOctaves = std::log2 (pitch);
        stretcher->tempoRatio = tempo;
        stretcher->pitchScale = pitch;
        stretcher->render (pointers, blockSamples, [] (float* const* input, int64_t position, int frames)
                           { writeTones (input, 2, position, frames); });

        lowestTempo = std::min (lowestTempo, tempo);
        highestTempo = std::max (highestTempo, tempo);
        lowestPitch = std::min (lowestPitch, pitch);
        highestPitch = std::max (highestPitch, pitch);
    }

    const auto allocated = test::AudioThreadAllocations::allocations();
    // Frees are counted too, since releasing memory during a render can stall the audio thread
    // just as allocating can.
    const auto freed = test::AudioThreadAllocations::frees();
    test::AudioThreadAllocations::stopWatching();
    EXPECT_EQ (allocated, 0);
    EXPECT_EQ (freed, 0);
    EXPECT_EQ (stretcher->underruns.load(), 0);

    // The walk reached both ends of both ranges.
    EXPECT_EQ (lowestTempo, WarpStretcher::minRatio);
    EXPECT_EQ (highestTempo, WarpStretcher::maxRatio);
    EXPECT_EQ (lowestPitch, WarpStretcher::minRatio);
    EXPECT_EQ (highestPitch, WarpStretcher::maxRatio);
}

// The faster engine lengthens its analysis window when the pitch sits far
// below the tempo, under pitch / tempo of about 1/7 with the default window and
// 1/14 with the long one, and RubberBand 3.1 then rebuilds its onset detector
// on every window change, whatever was prepared. Those walks stop at that
// corner; the finer engine walks the whole square.
INSTANTIATE_TEST_SUITE_P (Modes, WarpStretcherRatioWalk,
                          testing::Values (RatioWalkCase { "Rhythmic", "rhythmic", 1.0, 1.0 / 7.0 },
                                           RatioWalkCase { "RhythmicStartingPitched", "rhythmic", 0.7, 1.0 / 7.0 },
                                           RatioWalkCase { "Tonal", "tonal", 1.0, 1.0 / 14.0 },
                                           RatioWalkCase { "Complex", "complex", 1.0, 0.0 }),
                          test::rowName);

// RubberBand 3.1's finer engine reads outside its analysis buffers beyond a
// tempo / pitch that depends on the rate (just over 8 above 32 768 Hz, about
// 5.7 at and below), which crashes the process when a buffer ends a mapping;
// it never runs there, the faster engine is not held.
struct PitchFloorCase
{
    const char* name;
    const char* mode;
    // The stretcher's own rate. The tones are still computed for the fixed 48000, which does no
    // harm as no frequency is measured here.
    double rateHz;
    double tempoRatio, pitchScale;
    // The pitch applied while the high tempo lasts; it differs from pitchScale only in the rows
    // where the pitch is held.
    double wantPitch;
};

class WarpStretcherPitchFloor : public testing::TestWithParam<PitchFloorCase> {};

TEST_P (WarpStretcherPitchFloor, HoldsTheFinerEnginesPitchWhereItCanRunAndLetsItGoWhenTheTempoFalls)
{
    const auto& row = GetParam();
    WarpStretcher stretcher (2, row.rateHz, WarpStretcher::optionsForModeName (row.mode), 1.0, 1024);
    stretcher.prepare (blockSamples);

    stretcher.tempoRatio = row.tempoRatio;
    stretcher.pitchScale = row.pitchScale;
    renderTones (stretcher, blockSamples);
    // The tempo is applied exactly as written; where the pair cannot run, only the pitch gives
    // way.
    EXPECT_EQ (stretcher.getAppliedTempoRatio(), row.tempoRatio);
    EXPECT_NEAR (stretcher.getAppliedPitchScale(), row.wantPitch, 1e-9);

    // The pitch is not written again. The hold affects only the applied value, so pitchScale still
    // carries the request, and at tempo 1 even 0.25 is a tempo / pitch of just 4 and comes back in
    // full.
    stretcher.tempoRatio = 1.0;
    renderTones (stretcher, blockSamples);
    EXPECT_EQ (stretcher.getAppliedPitchScale(), row.pitchScale);
}

// In the first row 4 / 0.25 is 16, so the pitch is raised to 4 / 7.9, about 0.506. At the low rate
// 8 is already too much and 0.5 becomes 4 / 5.5, about 0.727. The third row's 6 is within the
// limit, and the rhythmic row is not held at all.
INSTANTIATE_TEST_SUITE_P (
    Rows, WarpStretcherPitchFloor,
    testing::Values (PitchFloorCase { "ComplexTwoOctavesDownAtTempoFour", "complex", 48000.0, 4.0, 0.25, 4.0 / 7.9 },
                     PitchFloorCase { "ComplexOneOctaveDownAtTempoFourAndALowRate", "complex", 22050.0, 4.0, 0.5, 4.0 / 5.5 },
                     PitchFloorCase { "ComplexTwoOctavesDownAtTempoOneAndAHalf", "complex", 48000.0, 1.5, 0.25, 0.25 },
                     PitchFloorCase { "RhythmicTwoOctavesDownAtTempoFour", "rhythmic", 48000.0, 4.0, 0.25, 0.25 }),
    test::rowName);

struct FactoryCase
{
    const char* name;
    int channels;
    double rateHz;
    WarpMode mode;
    // An empty optional means the setting was not given, which must lead to a ratio of 1.
    std::optional<double> tempoRatio, semitones, cents;
    int wantChannels;
    double wantRateHz, wantPitch, wantTempo;
};

class MakeWarpStretcher : public testing::TestWithParam<FactoryCase> {};

TEST_P (MakeWarpStretcher, BuildsAPreparedStretcherFromTheEngineSettings)
{
    const auto& param = GetParam();
    const auto stretcher = makeWarpStretcher (param.channels, param.rateHz, blockSamples, param.mode, param.tempoRatio,
                                              param.semitones, param.cents);

    EXPECT_TRUE (stretcher->isPrepared());
    // A request for blocks of 256 gives a limit of 1024, the same that makeStretcher asks for.
    EXPECT_EQ (stretcher->getMaxBlockSamples(), 1024);
    EXPECT_EQ (stretcher->getNumChannels(), param.wantChannels);
    EXPECT_EQ (stretcher->getSampleRateHz(), param.wantRateHz);
    EXPECT_EQ (stretcher->usesFinerEngine(), param.mode == WarpMode::complex);
    EXPECT_NEAR (stretcher->pitchScale.load(), param.wantPitch, 1e-12);
    // No render has run yet, so the pitch must have been applied during construction and not just
    // stored for later.
    EXPECT_NEAR (stretcher->getAppliedPitchScale(), param.wantPitch, 1e-12);
    EXPECT_DOUBLE_EQ (stretcher->tempoRatio.load(), param.wantTempo);
}

constexpr auto none = std::nullopt;
constexpr auto rhythmic = WarpMode::rhythmic;

// Semitones and cents add up before the conversion: 7 and 50 cents are 7.5 semitones, a ratio of
// about 1.54. 36 semitones would be 8 and -30 about 0.18, so both are clamped. A small positive
// tempo is clamped as well, but 0 and negative ones count as not given.
INSTANTIATE_TEST_SUITE_P (
    Settings, MakeWarpStretcher,
    testing::Values (FactoryCase { "NothingGiven", 2, 48000.0, rhythmic, none, none, none, 2, 48000.0, 1.0, 1.0 },
                     FactoryCase { "SemitonesAndCentsAdd", 2, 48000.0, rhythmic, none, 7.0, 50.0, 2, 48000.0, std::exp2 (7.5 / 12.0), 1.0 },
                     FactoryCase { "CentsAlone", 2, 48000.0, rhythmic, none, none, -1200.0, 2, 48000.0, 0.5, 1.0 },
                     FactoryCase { "SemitonesAlone", 2, 48000.0, rhythmic, none, -5.0, none, 2, 48000.0, std::exp2 (-5.0 / 12.0), 1.0 },
                     FactoryCase { "PitchAboveFourClamped", 2, 48000.0, rhythmic, none, 36.0, none, 2, 48000.0, 4.0, 1.0 },
                     FactoryCase { "PitchBelowQuarterClamped", 2, 48000.0, rhythmic, none, -30.0, none, 2, 48000.0, 0.25, 1.0 },
                     FactoryCase { "TempoKept", 2, 48000.0, rhythmic, 1.5, none, none, 2, 48000.0, 1.0, 1.5 },
                     FactoryCase { "TempoEightClampedToFour", 2, 48000.0, rhythmic, 8.0, none, none, 2, 48000.0, 1.0, 4.0 },
                     FactoryCase { "TempoTenthClampedToQuarter", 2, 48000.0, rhythmic, 0.1, none, none, 2, 48000.0, 1.0, 0.25 },
                     FactoryCase { "TempoZeroIgnored", 2, 48000.0, rhythmic, 0.0, none, none, 2, 48000.0, 1.0, 1.0 },
                     FactoryCase { "TempoNegativeIgnored", 2, 48000.0, rhythmic, -2.0, none, none, 2, 48000.0, 1.0, 1.0 },
                     FactoryCase { "RateZeroIs44100", 2, 0.0, rhythmic, none, none, none, 2, 44100.0, 1.0, 1.0 },
                     FactoryCase { "RateNegativeIs44100", 2, -48000.0, rhythmic, none, none, none, 2, 44100.0, 1.0, 1.0 },
                     FactoryCase { "NoChannelsGivesOne", 0, 48000.0, rhythmic, none, none, none, 1, 48000.0, 1.0, 1.0 },
                     FactoryCase { "TwelveChannelsGiveEight", 12, 48000.0, rhythmic, none, none, none, 8, 48000.0, 1.0, 1.0 },
                     FactoryCase { "ComplexIsTheFinerEngine", 2, 96000.0, WarpMode::complex, 2.0, 12.0, none, 2, 96000.0, 2.0, 2.0 }),
    test::rowName);

TEST (WarpStretcher, ZeroFillsWhenNotPrepared)
{
    WarpStretcher stretcher (1, rateHz, 0, 1.0, 1024);
    // Filled with ones, so the zeros checked below can only come from render itself.
    std::vector<float> output (blockSamples, 1.0f);
    float* channel = output.data();
    bool asked = false;

    // The return value is 0 although the whole block was written: silence that stands in for
    // missing output does not count as rendered frames.
    EXPECT_EQ (stretcher.render (&channel, blockSamples, [&] (float* const*, int64_t, int) { asked = true; }), 0);
    EXPECT_FALSE (asked);
    EXPECT_TRUE (std::all_of (output.begin(), output.end(), [] (float s) { return s == 0.0f; }));
}

TEST (WarpStretcher, IsActiveOnlyBeyondTheNeutralTolerance)
{
    WarpStretcher stretcher (1, rateHz, 0, 1.0, 1024);
    EXPECT_FALSE (stretcher.isActive());
    // Off by 0.00005, which still counts as neutral. The pitch below is off by 0.001 and is enough
    // on its own, as the tempo stays where it is.
    stretcher.tempoRatio = 1.00005;
    EXPECT_FALSE (stretcher.isActive());
    stretcher.pitchScale = 0.999;
    EXPECT_TRUE (stretcher.isActive());
}

TEST (WarpStretcher, StretchedLengthIsTheCeilingOfSamplesOverRatio)
{
    struct Case { int64_t samples; double ratio; int64_t want; };
    // 10 / 3 is 3.33 and rounds up to 4, so the last partial sample is kept. A ratio that is zero,
    // negative or NaN leaves the length as it was, and so does a negative length: -5 stays -5 and
    // is not divided.
    const Case cases[] = {
        { 48000, 2.0, 24000 },
        { 48000, 0.5, 96000 },
        { 10, 3.0, 4 },
        { 100, 0.0, 100 },
        { 100, -1.0, 100 },
        { 100, std::numeric_limits<double>::quiet_NaN(), 100 },
        { -5, 2.0, -5 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (stretchedLength (c.samples, c.ratio), c.want) << c.samples << " / " << c.ratio;
}

} // namespace
} // namespace quorvalen
