/*
 * Checks how a source placed on a timeline maps each timeline sample to a file sample and a gain.
 * The input is a ramp file whose sample values name their own positions, so small formulas can
 * state the expected output. Table rows set timing, direction, envelope, fades and stops on a
 * fresh world, prepare it, render it in blocks and compare both channels. Further tests change the
 * timing from a second thread, follow seeks into the time stretcher, measure a warped region and
 * count allocations while rendering.
 */
#include "engine/OffsetSource.h"
#include "engine/AudioThreadAllocations.h"
#include "engine/ClipPlaybackParameters.h"
#include "engine/WarpStretcher.h"
#include "support/Json.h"
#include "support/ParamNames.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace quorvalen
{
namespace
{
using Timing = OffsetSource::Timing;

constexpr double fileRateHz = 48000.0;
constexpr int64_t fileSamples = 20000;
constexpr int preparedBlockSamples = 512;
constexpr int64_t endless = std::numeric_limits<int64_t>::max();
// A ramp step is 1 / fileSamples = 5e-5: an output off by one source sample
// misses by ten times this, float rounding of the gains stays well inside it.
constexpr double tolerance = 4.0e-6;
// Written into every block before a render, so a sample the source forgets to write cannot pass.
constexpr float unwritten = 9.0f;

/** File sample k on the left channel, silence outside the file; the right
    channel is its negative. No sample is 0, so every rendered sample names
    the file sample it came from, and silence is told apart from sample 0. */
double ramp (int64_t k) { return k >= 0 && k < fileSamples ? (double) (k + 1) / (double) fileSamples : 0.0; }

/** The ramp between samples: what an exact interpolator reads at a fractional position. */
double rampAt (double position) { return (position + 1.0) / (double) fileSamples; }

// Writes the ramp file on the first call and hands out the same file afterwards. The temporary
// file is a static, so it lasts until the program ends and is deleted then.
const juce::File& rampFile()
{
    static const juce::TemporaryFile file (".wav");
    // Initialised once, after the file object above that it writes to.
    static const bool written = []
    {
        juce::AudioBuffer<float> samples (2, (int) fileSamples);
        for (int k = 0; k < (int) fileSamples; ++k)
        {
            samples.setSample (0, k, (float) ramp (k));
            samples.setSample (1, k, (float) -ramp (k));
        }

        // 32-bit WAV stores floats, so the file holds the ramp exactly.
        auto stream = file.getFile().createOutputStream();
        juce::WavAudioFormat wav;
        // createWriterFor takes over the stream only on success. On failure it returns null and
        // the unique_ptr still owns the stream.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), fileRateHz, 2, 32, {}, 0));
        if (writer == nullptr)
            return false;
        // The writer now deletes the stream, so keeping ownership here would delete it twice.
        stream.release();
        return writer->writeFromAudioSampleBuffer (samples, 0, (int) fileSamples);
    }();

    // Checked on each call, so every test that asks for the file reports a failed write, not just
    // the first one.
    EXPECT_TRUE (written);
    return file.getFile();
}

/** An input whose length is unknown, as a stream's would be. */
class EndlessInput final : public juce::PositionableAudioSource
{
public:
    // Keeps a reference, so the inner source has to outlive this object.
    explicit EndlessInput (juce::PositionableAudioSource& inner) : inner (inner) {}
    void prepareToPlay (int block, double rate) override { inner.prepareToPlay (block, rate); }
    void releaseResources() override { inner.releaseResources(); }
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override { inner.getNextAudioBlock (info); }
    void setNextReadPosition (juce::int64 p) override { inner.setNextReadPosition (p); }
    juce::int64 getNextReadPosition() const override { return inner.getNextReadPosition(); }
    // The largest int64_t stands for an unknown length. The other calls pass through, apart from
    // isLooping().
    juce::int64 getTotalLength() const override { return endless; }
    bool isLooping() const override { return false; }

private:
    juce::PositionableAudioSource& inner;
};

// With an unknown length and a region length of 0 there is no end to work with: that row expects
// no de-click ramp at either edge and an endless total length.
enum class InputLength { known, unknown };

/** The ramp file behind an offset source, and the parameter objects the
    source points at (the world owns them, as a clip would). */
struct RampWorld
{
    // Members are built in declaration order, not in the order written here, so reader and
    // endlessInput exist before source takes a reference to one of them. Moving source above them
    // would break this.
    explicit RampWorld (InputLength length = InputLength::known)
        : source (length == InputLength::known ? static_cast<juce::PositionableAudioSource&> (reader) : endlessInput)
    {
    }

    // The caller owns the returned reader; the member reader below takes it over, with true as its
    // delete flag.
    static juce::AudioFormatReader* openRamp()
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        return formats.createReaderFor (rampFile());
    }

    // Has to run before render(). Some tests then pull blocks longer than the size announced here,
    // such as 4096 against 512.
    void prepare() { source.prepareToPlay (preparedBlockSamples, fileRateHz); }

    /** Channels of [from, from + length) pulled in blocks of blockSamples. */
    std::vector<std::vector<float>> render (int64_t from, int64_t length, int blockSamples)
    {
        std::vector<std::vector<float>> out (2, std::vector<float> ((size_t) length));
        juce::AudioBuffer<float> block (2, blockSamples);
        // The position is set once and the blocks then follow on from each other, so the source
        // sees a single seek per render.
        source.setNextReadPosition (from);

        for (int64_t done = 0; done < length; done += blockSamples)
        {
            // The last block shrinks to what is left, so out is never written past its end.
            const auto n = (int) std::min ((int64_t) blockSamples, length - done);
            block.clear();
            for (int channel = 0; channel < 2; ++channel)
                juce::FloatVectorOperations::fill (block.getWritePointer (channel), unwritten, n);

            source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, n));

            for (int channel = 0; channel < 2; ++channel)
                std::copy_n (block.getReadPointer (channel), n, out[(size_t) channel].begin() + done);
        }

        return out;
    }

    juce::AudioFormatReaderSource reader { openRamp(), true };
    EndlessInput endlessInput { reader };
    OffsetSource source;
    ClipEnvelope envelope;
    ClipFadeRegions fades;
    BackspinSettings backspin;
    BrakeSettings brake;
};

//==============================================================================
/** The de-click ramps of a bounded region [start, end) without fades. */
double edgeGain (int64_t a, int64_t start, int64_t end)
{
    // Each ramp is 32 samples long, or half the region if that is shorter, and at least 1 so that
    // nothing divides by zero. A region of 64 has two ramps that just meet; one of 3 gets ramps of
    // one sample and the gains 0, 1, 0.
    const auto d = std::clamp ((end - start) / 2, (int64_t) 1, (int64_t) 32);
    auto gain = 1.0;
    if (a < start + d)
        gain *= (double) (a - start) / (double) d;
    // Runs from 1 at end - d down to 0 on the last sample, hence d - 1 steps. The fade at the
    // start takes d steps and reaches 1 only at start + d. With d = 1 the divisor would be 0, so
    // it is raised to 1.
    if (a >= end - d)
        gain *= (double) (end - a - 1) / (double) std::max (d - 1, (int64_t) 1);
    return gain;
}

/** A forward region with its edge ramps and nothing else. */
double plainRegion (int64_t a, int64_t start, int64_t inPoint, int64_t length)
{
    // The end is exclusive. A negative in-point needs no extra case, because ramp() is silent
    // outside the file.
    return a >= start && a < start + length ? ramp (inPoint + a - start) * edgeGain (a, start, start + length) : 0.0;
}

double reversedRegion (int64_t a)  // start 100, in-point 1000, length 4000
{
    // The first sample at 100 plays file sample 4999 and the last at 4099 plays 1000. The edge
    // ramps follow the timeline and are not mirrored.
    return a >= 100 && a < 4100 ? ramp (1000 + 4000 - 1 - (a - 100)) * edgeGain (a, 100, 4100) : 0.0;
}

/** Region start 0, in-point 0, length 12000 with a 4000-sample stop at its end. */
double stoppingRegion (int64_t a, bool backspin)
{
    // Outside the stop the region plays as usual, and from 12000 on plainRegion() gives silence.
    if (a < 8000 || a >= 12000)
        return plainRegion (a, 0, 0, 12000);

    const auto elapsed = (double) (a - 8000);
    // The two values are starting speed and curve. A brake starts at normal speed, so its first
    // value is 1.
    const StopShape shape = backspin ? StopShape { 6.0, 3.0 } : StopShape { 1.0, 2.0 };
    const auto travelled = stopDistance (shape, 4000.0, elapsed);
    // A backspin runs back from the stop point, a brake runs on forwards while slowing. This
    // backspin travels 6000 samples and ends near 2000, still ahead of the in-point, so no
    // clamping is needed here.
    const auto sourcePosition = backspin ? 8000.0 - travelled : 8000.0 + travelled;
    return rampAt (sourcePosition) * stopGain (shape, 4000.0, elapsed) * edgeGain (a, 0, 12000);
}

BackspinSettings backspinOf (int64_t samples, double speed, double curve) { return { samples, speed, curve }; }
BrakeSettings brakeOf (int64_t samples, double curve) { return { samples, curve }; }

ClipFadeRegions fadesOf (bool in, bool out, FadeShape shape)
{
    // All positions are filled in even when a flag is off, so a row with only a fade-in also shows
    // that the fade-out positions are ignored.
    ClipFadeRegions f;
    f.hasFadeIn = in;
    f.hasFadeOut = out;
    f.fadeInStartSamples = 1000;
    f.fadeInEndSamples = 3000;
    f.fadeOutStartSamples = 9000;
    f.fadeOutEndSamples = 11000;
    f.fadeInShape = f.fadeOutShape = shape;
    return f;
}

// One row of the render table. The setters return the row itself, so a row can be built and
// adjusted in one expression before testing::Values copies it.
struct RenderCase
{
    const char* name;
    Timing timing;
    int64_t totalLength;
    // A plain function pointer, so the lambdas in the table cannot capture anything and write
    // their numbers out.
    double (*expected) (int64_t timelineSample);  // left channel; the right one is its negative
    // Longer than any bounded region in the table (the longest ends at 23500), so the silence
    // after the end is checked as well.
    int64_t renderLength = 24000;
    int blockSamples = preparedBlockSamples;
    bool reversed = false;
    bool envelope = false;  // 0 ms at 1, 200 ms at 0.25
    std::optional<ClipFadeRegions> fades {};
    std::optional<BackspinSettings> backspin {};
    std::optional<BrakeSettings> brake {};
    InputLength inputLength = InputLength::known;

    RenderCase& reverse() { reversed = true; return *this; }
    RenderCase& withEnvelope() { envelope = true; return *this; }
    RenderCase& with (ClipFadeRegions f) { fades = f; return *this; }
    RenderCase& with (BackspinSettings b) { backspin = b; return *this; }
    RenderCase& with (BrakeSettings b) { brake = b; return *this; }
    // A block of 1000 puts both edges of the region from 700 to 2200 inside a block; one of 4096
    // is longer than the prepared size.
    RenderCase& inBlocksOf (int samples) { blockSamples = samples; return *this; }
    RenderCase& fromUnknownLength() { inputLength = InputLength::unknown; return *this; }
    friend void PrintTo (const RenderCase& c, std::ostream* os) { *os << c.name; }
};

class OffsetSourceRender : public testing::TestWithParam<RenderCase> {};

TEST_P (OffsetSourceRender, PlaysEachTimelineSampleFromItsSourceSample)
{
    const auto& row = GetParam();
    RampWorld world (row.inputLength);
    world.source.setTiming (row.timing);
    world.source.setReversed (row.reversed);

    if (row.envelope)
    {
        world.envelope = parseEnvelopePoints ({ test::jsonObject ({ { "timeMs", 0.0 }, { "gain", 1.0 } }),
                                                test::jsonObject ({ { "timeMs", 200.0 }, { "gain", 0.25 } }) });
        world.source.setEnvelope (&world.envelope);
    }
    // The settings are copied into the world first, because the source is given a pointer and
    // reads through it during the render.
    if (row.fades)
        world.source.setFades (&(world.fades = *row.fades));
    if (row.backspin)
        world.source.setBackspin (&(world.backspin = *row.backspin));
    if (row.brake)
        world.source.setBrake (&(world.brake = *row.brake));

    world.prepare();
    // The rows with a known input expect the start plus the longer of file and region: 1000 +
    // 20000 for a region of 5000, but 500 + 23000 when the in-point lies 3000 before the file.
    EXPECT_EQ (world.source.getTotalLength(), row.totalLength);

    const auto out = world.render (0, row.renderLength, row.blockSamples);
    int reported = 0;

    // Stops after five mismatches, since a shift by one sample would otherwise report thousands of
    // lines.
    for (int64_t a = 0; a < row.renderLength && reported < 5; ++a)
    {
        const auto want = row.expected (a);
        const auto left = out[0][(size_t) a], right = out[1][(size_t) a];

        // The right channel is the negated ramp, so the sum with the expected value must vanish.
        // Swapped channels would fail here.
        if (std::abs (left - want) > tolerance || std::abs (right + want) > tolerance)
        {
            ADD_FAILURE() << "timeline sample " << a << ": got " << left << " / " << right << ", want " << want;
            ++reported;
        }
    }
}

INSTANTIATE_TEST_SUITE_P (
    Regions, OffsetSourceRender,
    testing::Values (
        RenderCase { "region", { 1000, 0, 5000 }, 21000, [] (int64_t a) { return plainRegion (a, 1000, 0, 5000); } },
        RenderCase { "inPoint", { 0, 7000, 3000 }, 20000, [] (int64_t a) { return plainRegion (a, 0, 7000, 3000); } },
        // Starts 3000 samples before the file: a silent lead, then the whole
        // file, and the source must last until the region's end, not the
        // file's length after the start.
        RenderCase { "negativeInPoint", { 500, -3000, 0 }, 23500,
                     [] (int64_t a) { return plainRegion (a, 500, -3000, 23000); } },
        RenderCase { "negativeInPointWithLength", { 500, -3000, 22000 }, 22500,
                     [] (int64_t a) { return plainRegion (a, 500, -3000, 22000); } },
        RenderCase { "lengthZeroToEndOfFile", { 0, 15000, 0 }, 20000,
                     [] (int64_t a) { return plainRegion (a, 0, 15000, 5000); } },
        // Blocks longer than the scratch buffer: the mirrored reads go in chunks.
        RenderCase { "reverse", { 100, 1000, 4000 }, 20100, reversedRegion }.reverse().inBlocksOf (4096),
        RenderCase { "envelopeDb", { 0, 0, 0 }, 20000,
                     [] (int64_t a)
                     {
                         // The gain moves evenly in decibels between the points: halfway, at 100
                         // ms or sample 4800, it is 0.5, where a straight line would give 0.625.
                         // From sample 9600 on it stays at 0.25.
                         const auto timeMs = std::min ((double) a * 1000.0 / fileRateHz, 200.0);
                         return plainRegion (a, 0, 0, 20000) * std::pow (0.25, timeMs / 200.0);
                     } }.withEnvelope(),
        RenderCase { "fadeLinear", { 0, 0, 12000 }, 20000,
                     [] (int64_t a)
                     {
                         // The region runs from 0 to 12000, yet it is silent up to the start of
                         // the fade-in and from the end of the fade-out. An edge that has a fade
                         // gets no de-click ramp.
                         if (a <= 1000 || a >= 11000)
                             return 0.0;
                         const auto in = std::min ((double) (a - 1000) / 2000.0, 1.0);
                         const auto out = a < 9000 ? 1.0 : 1.0 - (double) (a - 9000) / 2000.0;
                         return ramp (a) * in * out;
                     } }.with (fadesOf (true, true, FadeShape::linear)),
        // Only a fade-in: the end gets its de-click ramp, the start does not.
        RenderCase { "fadeEqualPower", { 0, 0, 12000 }, 20000,
                     [] (int64_t a)
                     {
                         if (a <= 1000 || a >= 12000)
                             return 0.0;
                         // The ramp over the last 32 samples falls from 31/31 to 0 at sample
                         // 11999.
                         const auto v = std::min ((double) (a - 1000) / 2000.0, 1.0);
                         const auto end = a >= 12000 - 32 ? (double) (12000 - a - 1) / 31.0 : 1.0;
                         return ramp (a) * std::sin (v * juce::MathConstants<double>::halfPi) * end;
                     } }.with (fadesOf (true, false, FadeShape::equalPower)),
        RenderCase { "backspin", { 0, 0, 12000 }, 20000, [] (int64_t a) { return stoppingRegion (a, true); } }
            .with (backspinOf (4000, 6.0, 3.0)),
        // Speed 6, curve 3 would travel 6000 samples back, but the in-point
        // is 1000 behind the stop: the spin is slowed to end exactly there.
        RenderCase { "backspinClampedToInPoint", { 0, 1000, 5000 }, 20000,
                     [] (int64_t a)
                     {
                         // The stop fills the last 4000 of 5000 samples, so it begins at timeline
                         // sample 1000, which is file sample 2000.
                         if (a < 1000 || a >= 5000)
                             return plainRegion (a, 0, 1000, 5000);
                         const auto elapsed = (double) (a - 1000);
                         // Only 1000 of the 6000 samples are available, so the distance is divided
                         // by 6. The lower bound catches rounding just below the in-point.
                         const auto position = std::max (2000.0 - stopDistance ({ 6.0, 3.0 }, 4000.0, elapsed) / 6.0, 1000.0);
                         // The gain still follows the requested shape; only the distance is scaled
                         // down.
                         return rampAt (position) * stopGain ({ 6.0, 3.0 }, 4000.0, elapsed) * edgeGain (a, 0, 5000);
                     } }.with (backspinOf (4000, 6.0, 3.0)),
        RenderCase { "brake", { 0, 0, 12000 }, 20000, [] (int64_t a) { return stoppingRegion (a, false); } }
            .with (brakeOf (4000, 2.0)),
        RenderCase { "reverseIgnoresStops", { 100, 1000, 4000 }, 20100, reversedRegion }
            .reverse().with (backspinOf (1000, 6.0, 3.0)).with (brakeOf (1000, 2.0)),
        RenderCase { "backspinWinsOverBrake", { 0, 0, 12000 }, 20000, [] (int64_t a) { return stoppingRegion (a, true); } }
            .with (backspinOf (4000, 6.0, 3.0)).with (brakeOf (4000, 2.0)),
        RenderCase { "declickOneSampleEdges", { 10, 0, 3 }, 20010, [] (int64_t a) { return plainRegion (a, 10, 0, 3); } },
        RenderCase { "declick64", { 0, 0, 64 }, 20000, [] (int64_t a) { return plainRegion (a, 0, 0, 64); } },
        RenderCase { "unboundedNoRamp", { 100, 0, 0 }, endless, [] (int64_t a) { return ramp (a - 100); } }
            .fromUnknownLength(),
        RenderCase { "blockStraddlesRegion", { 700, 2000, 1500 }, 20700,
                     [] (int64_t a) { return plainRegion (a, 700, 2000, 1500); } }.inBlocksOf (1000)),
    test::rowName);

//==============================================================================
TEST (OffsetSource, TimingIsNeverTorn)
{
    RampWorld world;
    world.prepare();

    // Each field shows in the output (start as the silent lead, in-point as
    // the values, length as the end), so any mix of the two triples renders
    // a block that is neither of theirs.
    const Timing a { 0, 0, 3000 }, b { 200, 5000, 1000 };
    // Both references are rendered before the second thread exists. Each render is a single block
    // of 4096, so a timing change between two blocks cannot pass for a torn one.
    world.source.setTiming (a);
    const auto renderedA = world.render (0, 4096, 4096);
    world.source.setTiming (b);
    const auto renderedB = world.render (0, 4096, 4096);
    // Has to stand before the thread starts: a failing ASSERT leaves the function, and destroying
    // a thread that was not joined ends the program.
    ASSERT_NE (renderedA, renderedB);

    std::atomic<bool> stop { false };
    std::thread writer ([&]
    {
        for (int i = 0; ! stop.load(); ++i)
            world.source.setTiming (i % 2 == 0 ? a : b);
    });

    // Results are counted rather than asserted inside the loop, so the thread is joined whatever
    // the outcome.
    int seenA = 0, seenB = 0, torn = 0;
    for (int i = 0; i < 3000; ++i)
    {
        const auto rendered = world.render (0, 4096, 4096);
        seenA += rendered == renderedA ? 1 : 0;
        seenB += rendered == renderedB ? 1 : 0;
        torn += rendered != renderedA && rendered != renderedB ? 1 : 0;
    }

    stop = true;
    writer.join();
    EXPECT_EQ (torn, 0);
    EXPECT_GT (seenA + seenB, 0);
}

//==============================================================================
struct JumpCase
{
    const char* name;
    // Negative values go backwards. The threshold itself still counts as within reach, in both
    // directions.
    int64_t gapSamples;  // from the end of the previous block
    bool isJump;
    friend void PrintTo (const JumpCase& c, std::ostream* os) { *os << c.name; }
};

class OffsetSourceJumps : public testing::TestWithParam<JumpCase> {};

// Separates two reactions to a seek: a reset is requested only beyond the threshold, while the
// read position of the stretcher is set again for any gap.
TEST_P (OffsetSourceJumps, ResetTheStretcherAndReseekItThroughTheTempoRatio)
{
    const auto& row = GetParam();
    RampWorld world;
    WarpStretcher warp (2, fileRateHz, WarpStretcher::optionsForMode (WarpMode::rhythmic), 1.0, 1024);
    warp.prepare (preparedBlockSamples);
    warp.tempoRatio = 0.5;  // the file lasts 40000 timeline samples
    world.source.setStretcher (&warp);
    world.source.setTiming ({ 0, 0, 0 });
    world.prepare();

    // Timeline sample 17000 at a tempo ratio of 0.5 is file sample 8500. The reset flag must be
    // clear by now, or the check after the next seek would prove nothing.
    world.render (17000, preparedBlockSamples, preparedBlockSamples);
    ASSERT_EQ (warp.seekPosition.load(), 8500);
    ASSERT_FALSE (warp.resetRequested.load());

    const auto next = 17000 + preparedBlockSamples + row.gapSamples;
    world.source.setNextReadPosition (next);
    EXPECT_EQ (warp.resetRequested.load(), row.isJump);

    // Any gap re-seeks the stretcher to the source sample of the new
    // position; a block that follows on keeps the stretcher's stream.
    juce::AudioBuffer<float> block (2, preparedBlockSamples);
    world.source.getNextAudioBlock (juce::AudioSourceChannelInfo (block));
    // After a gap of 0 the value stays 8500 although the block begins at 17512, which shows that
    // no new seek took place. Otherwise next / 2 applies the ratio of 0.5 in whole samples.
    EXPECT_EQ (warp.seekPosition.load(), row.gapSamples == 0 ? 8500 : next / 2);
}

INSTANTIATE_TEST_SUITE_P (Gaps, OffsetSourceJumps,
                          testing::Values (JumpCase { "followsOn", 0, false },
                                           JumpCase { "withinReach", OffsetSource::jumpThresholdSamples, false },
                                           JumpCase { "beyondReach", OffsetSource::jumpThresholdSamples + 1, true },
                                           JumpCase { "backWithinReach", -OffsetSource::jumpThresholdSamples, false },
                                           JumpCase { "backBeyondReach", -OffsetSource::jumpThresholdSamples - 1, true }),
                          test::rowName);

TEST (OffsetSource, WarpedRegionLastsItsStretchedLength)
{
    RampWorld world;
    WarpStretcher warp (2, fileRateHz, WarpStretcher::optionsForMode (WarpMode::rhythmic), 1.0, 1024);
    warp.prepare (preparedBlockSamples);
    warp.tempoRatio = 2.0;
    world.source.setStretcher (&warp);
    world.source.setTiming ({ 1000, 0, 8000 });  // 4000 timeline samples at twice the speed
    world.prepare();

    // The whole file lasts 10000 timeline samples at this ratio, which is longer than the region's
    // 4000, so it decides the total.
    EXPECT_EQ (world.source.getTotalLength(), 1000 + fileSamples / 2);

    const auto out = world.render (0, 8000, preparedBlockSamples);
    // Compares with exactly 0, so even a faint tail of the stretcher outside the region from 1000
    // to 5000 would fail.
    const auto silentOutside = [&] (int from, int to)
    {
        for (int i = from; i < to; ++i)
            if (out[0][(size_t) i] != 0.0f || out[1][(size_t) i] != 0.0f)
                return false;
        return true;
    };

    EXPECT_TRUE (silentOutside (0, 1000));
    EXPECT_TRUE (silentOutside (5000, 8000));

    // Covers the second half of the region, where the file's ramp runs from about 0.2 to 0.4. The
    // stretcher's output is not compared sample by sample; an RMS above 0.05 only shows that sound
    // lasts up to the stretched end.
    double sumOfSquares = 0.0;
    for (int i = 3000; i < 5000; ++i)
        sumOfSquares += (double) out[0][(size_t) i] * out[0][(size_t) i];
    EXPECT_GT (std::sqrt (sumOfSquares / 2000.0), 0.05);
    EXPECT_EQ (warp.underruns.load(), 0);
}

TEST (OffsetSource, RendersWithoutAllocating)
{
    if (! test::AudioThreadAllocations::isAvailable())
        GTEST_SKIP() << "no allocator hooks in this build";

    RampWorld world;
    WarpStretcher warp (2, fileRateHz, WarpStretcher::optionsForMode (WarpMode::rhythmic), 1.0, 1024);
    warp.prepare (preparedBlockSamples);
    warp.tempoRatio = 0.8;  // 25000 timeline samples
    // The last point at 500 ms is timeline sample 24000, so the envelope is still moving during
    // most of the watched span.
    world.envelope = parseEnvelopePoints ({ test::jsonObject ({ { "timeMs", 0.0 }, { "gain", 1.0 } }),
                                            test::jsonObject ({ { "timeMs", 300.0 }, { "gain", 0.5 } }),
                                            test::jsonObject ({ { "timeMs", 500.0 }, { "gain", 0.8 } }) });
    world.fades = fadesOf (true, false, FadeShape::equalPower);
    world.backspin = backspinOf (6000, 6.0, 3.0);
    world.source.setStretcher (&warp);
    world.source.setEnvelope (&world.envelope);
    world.source.setFades (&world.fades);
    world.source.setBackspin (&world.backspin);
    world.source.setTiming ({ 0, 0, 0 });
    world.prepare();

    juce::AudioBuffer<float> block (2, preparedBlockSamples);
    // Renders from one position to another and returns the allocations counted after the warm-up.
    // The comparison happens at the call, after the watch has ended, so a failure message cannot
    // add to the count.
    const auto renderFrom = [&] (int64_t from, int64_t warmUp, int64_t to)
    {
        // The stretcher settles in the first renders after its re-seek;
        // everything after that, the stop included, runs on prepared buffers.
        world.source.setNextReadPosition (from);
        for (auto a = from; a < to; a += preparedBlockSamples)
        {
            // Needs an exact hit, so warmUp has to be a multiple of the block size (8192 = 16 x
            // 512); otherwise the watch would never start and the count would mean nothing.
            if (a == from + warmUp)
                test::AudioThreadAllocations::watch (juce::Thread::getCurrentThreadId());
            world.source.getNextAudioBlock (juce::AudioSourceChannelInfo (block));
        }

        const auto allocated = test::AudioThreadAllocations::allocations();
        test::AudioThreadAllocations::stopWatching();
        return allocated;
    };

    // 26112 is 51 blocks. The file ends at 25000, inside the 49th, so two whole blocks are
    // rendered past the end.
    EXPECT_EQ (renderFrom (0, 8192, 26112), 0) << "forwards, through the backspin and past the end";

    // Switched without preparing again, so the mirrored reads have to manage with the buffers that
    // exist already. The second pass starts at 0 with its own warm-up.
    world.source.setReversed (true);
    EXPECT_EQ (renderFrom (0, 8192, 26112), 0) << "reversed";
    EXPECT_EQ (warp.underruns.load(), 0);
}

} // namespace
} // namespace quorvalen
