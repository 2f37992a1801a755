// Preparing a scratch source: the window, reverse and warp, the cache entry
// and what stays on disk when a preparation fails, is cancelled or races another.
#include "engine/AudioFileReader.h"
#include "scratch/ScratchSourcePreparation.h"
#include "support/AudioFixtures.h"
#include "support/FileSizeLimit.h"
#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvalen
{
namespace
{
constexpr double twoPi = 6.283185307179586;
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// Error texts that are compared character for character. The cancellation text is expected both
// from a cancelled preparation and from the predicate check alone; the window text covers an empty
// window as well as one over the length bound, so the refusal and oversize cases share it.
constexpr const char* cancelled = "Scratch preparation cancelled";
constexpr const char* emptyOrTooLarge = "Scratch clip window is empty or too large";

/** Two different ramps, so a reversed, shifted or swapped channel shows sample for sample. */
juce::AudioBuffer<float> makeRamps (int frames)
{
    // Frames start at 1/frames instead of 0, so even the first sample differs from silence: with
    // 8000 frames the left channel begins at 0.000125 and ends at 1.0. The right channel runs
    // negative at half the size, which makes a swap visible. The bitwise comparisons that use
    // these ramps hold only if the WAV round trip keeps the floats unchanged.
    juce::AudioBuffer<float> ramps (2, frames);
    for (int i = 0; i < frames; ++i)
    {
        ramps.setSample (0, i, (float) (i + 1) / (float) frames);
        ramps.setSample (1, i, -0.5f * (float) (i + 1) / (float) frames);
    }
    return ramps;
}

/** One sine per channel at its own frequency. */
juce::AudioBuffer<float> makeSines (const std::vector<double>& frequenciesHz, double rateHz, int frames, float level = 0.5f)
{
    // The list sets the channel count, one frequency per channel, and the phase is zero at frame
    // 0. Giving the channels different frequencies lets a test notice that two of them changed
    // places.
    juce::AudioBuffer<float> sines ((int) frequenciesHz.size(), frames);
    for (int channel = 0; channel < sines.getNumChannels(); ++channel)
        for (int i = 0; i < frames; ++i)
            sines.setSample (channel, i, level * (float) std::sin (twoPi * frequenciesHz[(size_t) channel] * i / rateHz));
    return sines;
}

/** Frequency from the upward zero crossings of frames [from, to). */
double measuredFrequencyHz (const juce::AudioBuffer<float>& buffer, int channel, int from, int to, double rateHz)
{
    // Whole periods are counted between the first and the last upward crossing, so a partial
    // period at either edge does not distort the result. For 800 Hz at 16000 Hz the crossings lie
    // 20 frames apart: 100 periods over 2000 frames give 100 * 16000 / 2000 = 800.
    const auto* samples = buffer.getReadPointer (channel);
    int first = -1, last = -1, crossings = 0;
    // Starts one frame late because the loop looks back at i - 1, which keeps the read inside the
    // range.
    for (int i = from + 1; i < to; ++i)
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f)
        {
            // The first crossing just marks where the measurement begins; a period is complete
            // from the second one on.
            if (first < 0)
                first = i;
            else
                ++crossings;
            last = i;
        }
    // With a single crossing, last equals first and the division would be by zero. Silence or one
    // lone crossing therefore reads as 0 Hz, which fails the frequency check.
    return crossings > 0 ? crossings * rateHz / (double) (last - first) : 0.0;
}

// Compares bit patterns rather than values, with no tolerance: 0.0 and -0.0 count as different, so
// use it where the audio must come through untouched or from the same run of the stretcher.
bool sameSamples (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    // The sizes must match before memcmp runs, or it would read past the end of the shorter
    // buffer.
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int channel = 0; channel < a.getNumChannels(); ++channel)
        if (std::memcmp (a.getReadPointer (channel), b.getReadPointer (channel), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;
    return true;
}

// Gathers what one call gives back: the return value, the two output arguments and the progress
// values in the order they were reported.
struct Preparation
{
    bool ok = false;
    PreparedScratchSource result;
    juce::String error;
    std::vector<double> progress;
};

// Shared ground for the preparation tests. Source files go straight into the temporary folder and
// the cache lives in a subfolder that the fixture names but does not create, so a test can take
// its absence as proof that nothing was written. Readers are opened through a counting factory,
// which tells a cache hit from a decode.
class PreparationFiles : public testing::Test
{
protected:
    // A format manager knows no formats until they are registered; without this no WAV source
    // could be opened.
    PreparationFiles() { formats.registerBasicFormats(); }

    juce::File writeSource (const juce::String& name, const juce::AudioBuffer<float>& signal, double rateHz)
    {
        const auto file = temp.folder.getChildFile (name);
        test::writeWav (file, signal, rateHz);
        return file;
    }

    // Runs one preparation to its end on the calling thread and records its progress. A test whose
    // cancel predicate depends on that progress cannot use this helper, since the record is local
    // to it until the call returns; CancelledPreparation makes the call itself.
    Preparation prepare (const ScratchPreparationRequest& request, const std::function<bool()>& isCancelled = {})
    {
        Preparation run;
        run.ok = prepareScratchSource (request, cacheFolder, createReader, run.result, run.error, isCancelled,
                                       [&run] (double value) { run.progress.push_back (value); });
        return run;
    }

    /** Everything in the cache folder, temporaries included. */
    juce::StringArray cacheFolderNames() const
    {
        juce::StringArray names;
        for (const auto& file : cacheFolder.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
            names.add (file.getFileName());
        // Directory listings come in no fixed order, so the names are sorted before a test
        // compares them with an expected list.
        names.sort (false);
        return names;
    }

    test::ScopedTemporaryFolder temp { "scratch-preparation-" };
    // Built from temp.folder, so it has to stay declared after temp: members are initialised in
    // the order of their declaration.
    const juce::File cacheFolder = temp.folder.getChildFile ("scratch-cache");
    juce::AudioFormatManager formats;
    // Atomic because the concurrent test calls the factory from several threads at once.
    std::atomic<int> readersOpened { 0 };
    const AudioReaderFactory createReader = [this] (const juce::File& file)
    {
        // Counted before the attempt to open, so a file that turns out to be unreadable counts as
        // well.
        ++readersOpened;
        return openAudioFileReader (formats, file);
    };
};

//==============================================================================
// The window, read and reversed as it is when nothing warps it.

constexpr double rampRateHz = 8000.0;
// At 8000 Hz a millisecond is 8 frames, which keeps the expected positions in the table easy to
// work out: 100 ms is frame 800.
constexpr int rampFrames = 8000;  // one second

// One window in milliseconds and the source frames it must yield. The expected start and count
// refer to the source before reversal. The warp fields default to no warp, so just the rows about
// neutral or ignored warp have to set them.
struct WindowCase
{
    const char* name;
    double inMs, durationMs;
    bool reversed;
    int expectedStart, expectedCount;
    bool warpEnabled = false;
    double tempoRatio = 1.0, semitones = 0.0, cents = 0.0;
};

class PreparedWindow : public PreparationFiles, public testing::WithParamInterface<WindowCase> {};

// Builds the expected audio straight from the ramps and requires both the handed out buffer and
// the file on disk to match it bit for bit. The warp rows belong here because a warp judged
// neutral has to leave the samples alone; even a stretcher running at ratio 1 could alter them.
TEST_P (PreparedWindow, HoldsTheWindowSampleForSampleAndCachesIt)
{
    const auto& row = GetParam();
    const auto ramps = makeRamps (rampFrames);
    ScratchPreparationRequest request;
    request.sourceFile = writeSource ("ramps.wav", ramps, rampRateHz);
    request.inMs = row.inMs;
    request.durationMs = row.durationMs;
    request.reversed = row.reversed;
    request.warpEnabled = row.warpEnabled;
    request.tempoRatio = row.tempoRatio;
    request.semitones = row.semitones;
    request.cents = row.cents;

    const auto run = prepare (request);
    ASSERT_TRUE (run.ok) << run.error;

    // Reversal happens inside the window, not over the whole file. For ReversedWindow, start 800
    // and count 1600, output frame 0 is source frame 800 + 1600 - 1 = 2399 and the last output
    // frame is source frame 800.
    juce::AudioBuffer<float> expected (2, row.expectedCount);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < row.expectedCount; ++i)
            expected.setSample (channel, i,
                                ramps.getSample (channel, row.reversed ? row.expectedStart + row.expectedCount - 1 - i
                                                                       : row.expectedStart + i));
    // Stops the test on a null buffer, because the next line dereferences it.
    ASSERT_NE (run.result.buffer, nullptr);
    EXPECT_TRUE (sameSamples (*run.result.buffer, expected));
    EXPECT_EQ (run.result.sampleRate, rampRateHz);

    // Short windows are cached, and the session plays what the entry holds.
    EXPECT_EQ (run.result.cacheFile, scratchCacheFileName (request, cacheFolder));
    EXPECT_TRUE (sameSamples (test::readAudioFile (run.result.cacheFile), expected));
    EXPECT_EQ (run.progress.front(), 0.0);
    // A cached preparation ends at 1.0. A long unwarped window, which is not cached, ends at 0.25
    // instead, as a later test shows.
    EXPECT_EQ (run.progress.back(), 1.0);
}

// The rows fix how odd numbers are read. An in point that is NaN, negative or minus infinity means
// the start. A duration that is zero, negative, NaN or longer than what is left means up to the
// end: 900 ms starts at frame 7200, so a duration of 5000 ms yields the remaining 800 frames. A
// tempo of 1.00005 is close enough to 1 to skip the warp, as are a NaN or negative tempo and a NaN
// pitch.
INSTANTIATE_TEST_SUITE_P (
    Windows, PreparedWindow,
    testing::Values (WindowCase { "WholeFile", 0.0, 0.0, false, 0, rampFrames },
                     WindowCase { "ReversedWindow", 100.0, 200.0, true, 800, 1600 },
                     WindowCase { "NegativeInMsCountsAsZero", -250.0, 100.0, false, 0, 800 },
                     WindowCase { "DurationZeroTakesTheRest", 250.0, 0.0, true, 2000, 6000 },
                     WindowCase { "DurationPastTheEndStopsAtTheEnd", 900.0, 5000.0, false, 7200, 800 },
                     WindowCase { "NanInMsCountsAsZero", notANumber, 100.0, false, 0, 800 },
                     WindowCase { "MinusInfinityInMsCountsAsZero", -infinity, 100.0, false, 0, 800 },
                     WindowCase { "NanDurationTakesTheRest", 500.0, notANumber, false, 4000, 4000 },
                     WindowCase { "InfiniteDurationTakesTheRest", 500.0, infinity, true, 4000, 4000 },
                     WindowCase { "HugeDurationTakesTheRest", 500.0, 1.0e300, false, 4000, 4000 },
                     WindowCase { "NegativeDurationTakesTheRest", 500.0, -1.0e300, false, 4000, 4000 },
                     // Warp that would not change the sound is not run.
                     WindowCase { "TempoWithinTheNeutralTolerance", 100.0, 200.0, true, 800, 1600, true, 1.00005 },
                     WindowCase { "WarpOffIgnoresItsTempo", 100.0, 200.0, false, 800, 1600, false, 2.0, 7.0 },
                     WindowCase { "NanTempoIsNoWarp", 0.0, 0.0, false, 0, rampFrames, true, notANumber },
                     WindowCase { "NegativeTempoIsNoWarp", 0.0, 0.0, false, 0, rampFrames, true, -2.0 },
                     WindowCase { "NanPitchIsNoWarp", 0.0, 0.0, false, 0, rampFrames, true, 1.0, notANumber, notANumber }),
    test::rowName);

struct RefusalCase
{
    const char* name;
    double inMs, durationMs;
};

class RefusedWindow : public PreparationFiles, public testing::WithParamInterface<RefusalCase> {};

// A refused window must fail before the cache folder is even created, and must hand out no buffer.
TEST_P (RefusedWindow, FailsWithoutWritingAnything)
{
    ScratchPreparationRequest request;
    request.sourceFile = writeSource ("ramps.wav", makeRamps (rampFrames), rampRateHz);
    request.inMs = GetParam().inMs;
    request.durationMs = GetParam().durationMs;

    const auto run = prepare (request);
    EXPECT_FALSE (run.ok);
    EXPECT_EQ (run.error, emptyOrTooLarge);
    EXPECT_EQ (run.result.buffer, nullptr);
    EXPECT_FALSE (cacheFolder.exists());
}

// A far too large in point is refused rather than clamped, unlike a negative or NaN one. 1000 ms
// is frame 8000, one past the last frame 7999, so nothing remains. 0.1 ms is 0.8 of a frame and is
// refused as empty, so the count rounds down; rounding to the nearest frame would give 1 and
// accept it.
INSTANTIATE_TEST_SUITE_P (Windows, RefusedWindow,
                          testing::Values (RefusalCase { "InMsPastTheEnd", 2000.0, 0.0 },
                                           RefusalCase { "InMsAtTheEnd", 1000.0, 100.0 },
                                           RefusalCase { "InfiniteInMs", infinity, 0.0 },
                                           RefusalCase { "HugeInMs", 1.0e300, 100.0 },
                                           RefusalCase { "DurationBelowOneFrame", 0.0, 0.1 }),
                          test::rowName);

//==============================================================================
// Sources that give no window.

struct SourceCase
{
    // The name identifies the row; the source itself comes from a function because the temporary
    // folder belongs to the fixture and does not exist yet when the table is built.
    const char* name;
    std::function<juce::File (const juce::File& folder)> makeSource;
    const char* error;
};

class UnusableSource : public PreparationFiles, public testing::WithParamInterface<SourceCase> {};

// These sources fail before any window can be worked out, so the request keeps its default window
// and the message alone tells the cases apart.
TEST_P (UnusableSource, FailsWithItsReason)
{
    ScratchPreparationRequest request;
    request.sourceFile = GetParam().makeSource (temp.folder);
    const auto run = prepare (request);
    EXPECT_FALSE (run.ok);
    EXPECT_EQ (run.error, GetParam().error);
    EXPECT_FALSE (cacheFolder.exists());
}

INSTANTIATE_TEST_SUITE_P (
    Sources, UnusableSource,
    testing::Values (SourceCase { "Missing", [] (const juce::File& folder) { return folder.getChildFile ("gone.wav"); },
                                  "Scratch source file does not exist" },
                     SourceCase { "AFolder",
                                  [] (const juce::File& folder)
                                  {
                                      // Named like a sound file, so that the kind of the path has
                                      // to give it away and not its extension. A folder gets the
                                      // same message as a missing file.
                                      const auto dir = folder.getChildFile ("folder.wav");
                                      dir.createDirectory();
                                      return dir;
                                  },
                                  "Scratch source file does not exist" },
                     SourceCase { "NotAudio",
                                  [] (const juce::File& folder)
                                  {
                                      const auto text = folder.getChildFile ("notes.wav");
                                      // The file exists and ends in .wav, but its content has no
                                      // WAV header, so it gets past the existence check and fails
                                      // at decoding.
                                      text.replaceWithText ("not a sound");
                                      return text;
                                  },
                                  "Could not decode scratch source" },
                     // Opened for reading without a writer, a FIFO would hold the job forever.
                     SourceCase { "Fifo",
                                  [] (const juce::File& folder)
                                  {
                                      // The result of mkfifo is not asserted here, yet a failure
                                      // would still show: the path would then be missing and the
                                      // error would be the one for a source that does not exist.
                                      const auto fifo = folder.getChildFile ("pipe.wav");
                                      ::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600);
                                      return fifo;
                                  },
                                  "Could not decode scratch source" }),
    test::rowName);

//==============================================================================
// Warped audio: length from the tempo, pitch from the semitones and cents.

constexpr double sineRateHz = 16000.0;
// The RMS of a sine is its peak divided by the square root of two, here about 0.354. The peak of
// 0.5 is the default level of makeSines, so the two have to change together.
const float sineRms = 0.5f / std::sqrt (2.0f);
constexpr int sineFrames = 32000;  // two seconds
// Neither is a multiple of the other, so an output with swapped or merged channels misses the
// expected frequencies.
constexpr double leftHz = 800.0, rightHz = 1300.0;

// The raw warp request and what must come of it. The expected values are those after clamping,
// which is why an infinite tempo can be listed with an expected tempo of 4. The pitch scale is 2
// to the power (semitones + cents / 100) / 12: 3 semitones and 50 cents make 3.5 semitones, about
// 1.224.
struct WarpCase
{
    const char* name;
    double tempoRatio, semitones, cents;
    const char* mode;
    double expectedTempo;      // the ratio the length follows
    double expectedPitchScale;
};

class WarpedWindow : public PreparationFiles, public testing::WithParamInterface<WarpCase> {};

// Length and pitch have to move independently: the tempo alone sets the number of frames and the
// shift alone sets the frequency. Exact samples are not compared, because they depend on the
// stretcher's inner workings.
TEST_P (WarpedWindow, HasTheStretchedLengthAndTheShiftedPitchOnEachChannel)
{
    const auto& row = GetParam();
    ScratchPreparationRequest request;
    request.sourceFile = writeSource ("sines.wav", makeSines ({ leftHz, rightHz }, sineRateHz, sineFrames), sineRateHz);
    request.warpEnabled = true;
    request.warpMode = row.mode;
    request.tempoRatio = row.tempoRatio;
    request.semitones = row.semitones;
    request.cents = row.cents;

    const auto run = prepare (request);
    ASSERT_TRUE (run.ok) << run.error;
    const auto& output = *run.result.buffer;
    ASSERT_EQ (output.getNumChannels(), 2);
    // A fractional length is rounded up. 32000 frames at tempo 1.5 would be 21333.33, so 21334 are
    // expected; at the clamped tempo of 0.25 it is exactly 128000.
    EXPECT_EQ (output.getNumSamples(), (int) std::ceil (sineFrames / row.expectedTempo));
    EXPECT_TRUE (run.result.cacheFile.existsAsFile());

    // The middle half: clear of the stretcher's ramp in and of the window's end.
    const auto from = output.getNumSamples() / 4, to = output.getNumSamples() * 3 / 4;
    const double expectedHz[] = { leftHz * row.expectedPitchScale, rightHz * row.expectedPitchScale };
    for (int channel = 0; channel < 2; ++channel)
    {
        // The tolerance is 2 % of the expected frequency, 16 Hz for an unshifted 800 Hz, so it
        // stays equally strict across octaves.
        EXPECT_NEAR (measuredFrequencyHz (output, channel, from, to, sineRateHz), expectedHz[channel], expectedHz[channel] * 0.02)
            << "channel " << channel;
        // Sounding, and never louder than a little above the source: the
        // stretcher itself plays a sine held four times as long at about a
        // quarter of its level, and one an octave up at 16 kHz at 60 %.
        const auto rms = output.getRMSLevel (channel, from, to - from);
        // The floor is about 0.071. A sine stretched four times at a quarter of its level has an
        // RMS near 0.088 and still passes, while silence or a nearly lost channel does not.
        EXPECT_GT (rms, 0.2f * sineRms) << "channel " << channel;
        EXPECT_LT (rms, 1.5f * sineRms) << "channel " << channel;
    }

    // Progress climbs through the warp.
    EXPECT_TRUE (std::is_sorted (run.progress.begin(), run.progress.end()));
    // The values 0.0, 0.25, 0.9 and 1.0 turn up elsewhere in these tests as marks between the
    // stages, so more than four reports are asked for here.
    EXPECT_GT (run.progress.size(), 4u);
}

// Tempo is held between 0.25 and 4 and pitch within two octaves either way. The sources are chosen
// to stay measurable at those limits: 1300 Hz two octaves up is 5200 Hz, still below the 8000 Hz
// that a 16 kHz rate can carry, and 800 Hz two octaves down is 200 Hz, or 80 frames a period.
INSTANTIATE_TEST_SUITE_P (
    Warps, WarpedWindow,
    testing::Values (WarpCase { "TempoTwoHalvesTheLength", 2.0, 0.0, 0.0, "rhythmic", 2.0, 1.0 },
                     WarpCase { "TempoHalfDoublesTheLength", 0.5, 0.0, 0.0, "rhythmic", 0.5, 1.0 },
                     WarpCase { "OctaveUpKeepsTheLength", 1.0, 12.0, 0.0, "rhythmic", 1.0, 2.0 },
                     WarpCase { "CentsShiftThePitch", 1.0, 0.0, -1200.0, "tonal", 1.0, 0.5 },
                     WarpCase { "TonalStretch", 1.5, 0.0, 0.0, "tonal", 1.5, 1.0 },
                     WarpCase { "ComplexStretchAndShift", 0.8, 3.0, 50.0, "complex", 0.8, 1.2240535433 },
                     WarpCase { "HugeTempoIsHeldAtFour", 1.0e300, 0.0, 0.0, "rhythmic", 4.0, 1.0 },
                     WarpCase { "InfiniteTempoIsHeldAtFour", infinity, 0.0, 0.0, "rhythmic", 4.0, 1.0 },
                     WarpCase { "TinyTempoIsHeldAtAQuarter", 1.0e-300, 0.0, 0.0, "rhythmic", 0.25, 1.0 },
                     WarpCase { "HugeShiftIsHeldTwoOctavesUp", 1.0, 1.0e300, 0.0, "rhythmic", 1.0, 4.0 },
                     WarpCase { "MinusInfiniteCentsAreHeldTwoOctavesDown", 1.0, 0.0, -infinity, "rhythmic", 1.0, 0.25 }),
    test::rowName);

//==============================================================================
// The cache entry.

class ScratchPreparationCache : public PreparationFiles
{
protected:
    // A reversed and warped half second: 8000 frames at tempo 1.25 become 6400. The call writes
    // sines.wav anew, and the file's modification time is part of the entry's name, so a test
    // calls this once and copies the request if it needs a variant.
    ScratchPreparationRequest warpedRequest()
    {
        ScratchPreparationRequest request;
        request.sourceFile = writeSource ("sines.wav", makeSines ({ leftHz, rightHz }, sineRateHz, sineFrames / 4), sineRateHz);
        request.reversed = true;
        request.warpEnabled = true;
        request.tempoRatio = 1.25;
        return request;
    }
};

// The reader count is the proof of the hit: it stays at 1 because a valid entry is loaded without
// going through the source's reader factory.
TEST_F (ScratchPreparationCache, SecondPreparationReadsTheEntryWithoutDecoding)
{
    const auto request = warpedRequest();
    const auto first = prepare (request);
    ASSERT_TRUE (first.ok) << first.error;
    EXPECT_EQ (readersOpened.load(), 1);

    const auto second = prepare (request);
    ASSERT_TRUE (second.ok) << second.error;
    // A hit reports its start and its end and nothing between, unlike the first run, which passes
    // through decoding and warping.
    EXPECT_EQ (second.progress, (std::vector<double> { 0.0, 1.0 }));
    EXPECT_EQ (readersOpened.load(), 1);
    EXPECT_EQ (second.result.cacheFile, first.result.cacheFile);
    EXPECT_EQ (second.result.sampleRate, sineRateHz);
    EXPECT_TRUE (sameSamples (*second.result.buffer, *first.result.buffer));
    // A single name in the folder also shows that no temporary was left behind by the write.
    EXPECT_EQ (cacheFolderNames(), juce::StringArray (first.result.cacheFile.getFileName()));
}

// A changed source is noticed through its modification time, without comparing content. The
// outdated entry is not removed on that occasion; dropping entries is left to the bound on the
// folder's size.
TEST_F (ScratchPreparationCache, ATouchedSourceGetsANewEntryAndTheOldOneStays)
{
    const auto request = warpedRequest();
    const auto first = prepare (request);
    ASSERT_TRUE (first.ok) << first.error;

    // Moved by whole seconds, since some file systems store times too coarsely to show a smaller
    // step.
    ASSERT_TRUE (request.sourceFile.setLastModificationTime (request.sourceFile.getLastModificationTime() + juce::RelativeTime::seconds (5)));
    EXPECT_NE (scratchCacheFileName (request, cacheFolder), first.result.cacheFile);
    const auto second = prepare (request);
    ASSERT_TRUE (second.ok) << second.error;
    EXPECT_EQ (readersOpened.load(), 2);
    EXPECT_NE (second.result.cacheFile, first.result.cacheFile);
    EXPECT_TRUE (first.result.cacheFile.existsAsFile());
    EXPECT_TRUE (second.result.cacheFile.existsAsFile());
}

// One change to a request, applied to a copy of the base, and whether the name must survive it.
struct KeyCase
{
    const char* name;
    std::function<void (ScratchPreparationRequest&)> change;
    bool sameEntry;
};

class ScratchCacheName : public PreparationFiles, public testing::WithParamInterface<KeyCase> {};

// Two requests whose audio could differ must not share a name, or one would be handed the other's
// audio. The base leaves warp off and the warp rows still expect a new name: the name follows
// these fields even while they have no effect, which costs an extra entry at worst.
TEST_P (ScratchCacheName, FollowsEveryFieldThatChangesTheAudio)
{
    ScratchPreparationRequest base;
    base.sourceFile = writeSource ("ramps.wav", makeRamps (100), rampRateHz);
    base.inMs = 10.0;
    base.durationMs = 20.0;
    base.warpMode = "tonal";
    base.tempoRatio = 1.5;
    base.semitones = 2.0;
    base.cents = 10.0;
    // Taken before the change is applied, because some rows alter the source file on disk, and a
    // name worked out afterwards would already see the altered file.
    const auto baseName = scratchCacheFileName (base, cacheFolder);
    auto changed = base;
    GetParam().change (changed);
    const auto changedName = scratchCacheFileName (changed, cacheFolder);
    EXPECT_EQ (baseName.getParentDirectory(), cacheFolder);
    EXPECT_TRUE (baseName.getFileName().startsWith ("prepared-"));
    EXPECT_TRUE (baseName.getFileName().endsWith (".wav"));
    EXPECT_EQ (baseName == changedName, GetParam().sameEntry);
}

INSTANTIATE_TEST_SUITE_P (
    Fields, ScratchCacheName,
    testing::Values (KeyCase { "Unchanged", [] (ScratchPreparationRequest&) {}, true },
                     KeyCase { "InMs", [] (ScratchPreparationRequest& r) { r.inMs = 11.0; }, false },
                     KeyCase { "DurationMs", [] (ScratchPreparationRequest& r) { r.durationMs = 21.0; }, false },
                     KeyCase { "Reversed", [] (ScratchPreparationRequest& r) { r.reversed = true; }, false },
                     KeyCase { "WarpEnabled", [] (ScratchPreparationRequest& r) { r.warpEnabled = true; }, false },
                     KeyCase { "WarpMode", [] (ScratchPreparationRequest& r) { r.warpMode = "complex"; }, false },
                     KeyCase { "TempoRatio", [] (ScratchPreparationRequest& r) { r.tempoRatio = 1.25; }, false },
                     KeyCase { "Semitones", [] (ScratchPreparationRequest& r) { r.semitones = 3.0; }, false },
                     KeyCase { "Cents", [] (ScratchPreparationRequest& r) { r.cents = 11.0; }, false },
                     KeyCase { "SourcePath",
                               [] (ScratchPreparationRequest& r) {
                                   const auto copy = r.sourceFile.getSiblingFile ("copy.wav");
                                   r.sourceFile.copyFileTo (copy);
                                   // The copy has the same content and size; giving it the same
                                   // time as well leaves the path as the sole difference.
                                   copy.setLastModificationTime (r.sourceFile.getLastModificationTime());
                                   r.sourceFile = copy;
                               },
                               false },
                     KeyCase { "SourceSize",
                               [] (ScratchPreparationRequest& r) {
                                   const auto time = r.sourceFile.getLastModificationTime();
                                   r.sourceFile.appendText ("tail");
                                   // Appending updates the modification time, so the old one is
                                   // put back. Otherwise the row would pass on the time alone and
                                   // say nothing about the size.
                                   r.sourceFile.setLastModificationTime (time);
                               },
                               false },
                     KeyCase { "SourceTime",
                               [] (ScratchPreparationRequest& r) {
                                   r.sourceFile.setLastModificationTime (r.sourceFile.getLastModificationTime()
                                                                         - juce::RelativeTime::seconds (60));
                               },
                               false }),
    test::rowName);

// The name is made from the values after clamping, so requests that lead to the same audio share
// one entry. Here the NaN in point and the infinite negative duration count as zero, the tempo
// comes down to 4 and the NaN pitch to no shift.
TEST_F (ScratchPreparationCache, NumbersOutOfRangeNameTheEntryOfTheirClampedValue)
{
    ScratchPreparationRequest clean;
    clean.sourceFile = writeSource ("ramps.wav", makeRamps (100), rampRateHz);
    clean.tempoRatio = 4.0;
    clean.warpMode = "rhythmic";

    auto wild = clean;
    wild.inMs = notANumber;
    wild.durationMs = -infinity;
    wild.tempoRatio = 1.0e300;
    wild.semitones = notANumber;
    wild.cents = notANumber;
    // Mode names are case sensitive: with a capital letter this is not the complex mode, and it
    // falls back to rhythmic, the mode of the clean request.
    wild.warpMode = "Complex";
    EXPECT_EQ (scratchCacheFileName (wild, cacheFolder), scratchCacheFileName (clean, cacheFolder));

    // Both in points are held at the same upper limit. A preparation would refuse either of them
    // as lying past the end, but the name still has to be well defined.
    auto huge = clean;
    huge.inMs = 1.0e300;
    auto larger = clean;
    larger.inMs = infinity;
    EXPECT_EQ (scratchCacheFileName (huge, cacheFolder), scratchCacheFileName (larger, cacheFolder));
}

//==============================================================================
// Long windows, many channels.

TEST_F (ScratchPreparationCache, LongUnwarpedWindowIsHandedOutUncachedAndLongWarpedOneIsCached)
{
    constexpr double rateHz = 8000.0;
    // Forty seconds, 320000 frames. The same source is prepared twice, so whether it is warped is
    // what decides about the cache here.
    constexpr int frames = 40 * 8000;
    ScratchPreparationRequest request;
    request.sourceFile = writeSource ("long.wav", makeSines ({ 300.0 }, rateHz, frames), rateHz);

    const auto plain = prepare (request);
    ASSERT_TRUE (plain.ok) << plain.error;
    EXPECT_EQ (plain.result.buffer->getNumSamples(), frames);
    // A default constructed File means that there is no entry. Code using the result has to take
    // the audio from the buffer and cannot count on a file.
    EXPECT_EQ (plain.result.cacheFile, juce::File());
    // Progress ends at 0.25 when neither a warp nor a cache write follows the read, so reaching
    // 1.0 is no test for completion; the return value is.
    EXPECT_EQ (plain.progress.back(), 0.25);
    EXPECT_FALSE (cacheFolder.exists());

    request.warpEnabled = true;
    request.tempoRatio = 2.0;
    const auto warped = prepare (request);
    ASSERT_TRUE (warped.ok) << warped.error;
    EXPECT_EQ (warped.result.buffer->getNumSamples(), frames / 2);
    EXPECT_TRUE (warped.result.cacheFile.existsAsFile());
    EXPECT_EQ (warped.progress.back(), 1.0);
}

// The channel limit belongs to the warp, not to the preparation as a whole. With ten different
// frequencies from 200 to 1100 Hz, the unwarped run also shows that the channels keep their order.
TEST_F (ScratchPreparationCache, TenChannelsPrepareUnwarpedButDoNotWarp)
{
    std::vector<double> frequencies;
    for (int channel = 0; channel < 10; ++channel)
        frequencies.push_back (200.0 + 100.0 * channel);
    const auto signal = makeSines (frequencies, rampRateHz, 1600);
    ScratchPreparationRequest request;
    request.sourceFile = writeSource ("ten.wav", signal, rampRateHz);

    const auto plain = prepare (request);
    ASSERT_TRUE (plain.ok) << plain.error;
    EXPECT_TRUE (sameSamples (*plain.result.buffer, signal));

    request.warpEnabled = true;
    request.semitones = 1.0;
    const auto warped = prepare (request);
    EXPECT_FALSE (warped.ok);
    EXPECT_EQ (warped.error, "Scratch preparation cannot warp this channel count");
    EXPECT_EQ (warped.result.buffer, nullptr);
    // Looks for the warped entry by name and not for an empty folder, as the plain run before it
    // may have stored an entry of its own.
    EXPECT_FALSE (scratchCacheFileName (request, cacheFolder).exists());
}

//==============================================================================
// Cancelling.

struct CancelCase
{
    // The two triggers are alternatives. A row switches one off with a value out of reach: 2.0 for
    // the progress, which ends at 1.0, or 1000 for the number of questions.
    const char* name;
    int fromQuestion;         // cancel from this call of the predicate on (1 = the first)
    double fromProgress;      // or once this progress was reported
    double progressBeforeIt;  // the last progress reported before the cancel took; below 0: somewhere in the warp
};

class CancelledPreparation : public PreparationFiles, public testing::WithParamInterface<CancelCase> {};

// Cancels at chosen moments and checks by the last progress that the work stopped there. The
// folder is checked for any name at all, so a temporary left by an interrupted write would fail
// the test too.
TEST_P (CancelledPreparation, StopsThereAndLeavesNoFile)
{
    const auto& row = GetParam();
    constexpr double rateHz = 48000.0;
    ScratchPreparationRequest request;
    request.sourceFile = writeSource ("sines.wav", makeSines ({ leftHz, rightHz }, rateHz, 96000), rateHz);
    request.warpEnabled = true;
    request.tempoRatio = 0.8;

    // Declared before the predicate, which reads the progress while the preparation is still
    // adding to it.
    Preparation run;
    int questions = 0;
    const auto isCancelled = [&]
    {
        ++questions;
        // Both conditions stay true once met, so the predicate keeps answering yes if it is asked
        // again. The empty check matters for a question asked before the first report.
        return questions >= row.fromQuestion || (! run.progress.empty() && run.progress.back() >= row.fromProgress);
    };
    run.ok = prepareScratchSource (request, cacheFolder, createReader, run.result, run.error, isCancelled,
                                   [&run] (double value) { run.progress.push_back (value); });

    EXPECT_FALSE (run.ok);
    EXPECT_EQ (run.error, cancelled);
    EXPECT_EQ (run.result.buffer, nullptr);
    EXPECT_LT (run.progress.back(), 0.92);
    // During the warp the exact value depends on how the work is split into blocks, so that row
    // gives -1 and relies on the upper limit above.
    if (row.progressBeforeIt >= 0.0)
        EXPECT_NEAR (run.progress.back(), row.progressBeforeIt, 1.0e-9);
    EXPECT_TRUE (cacheFolderNames().isEmpty()) << cacheFolderNames().joinIntoString (", ");
}

// DuringTheRead cancels at the third question, while the progress is still 0.0. The last row
// subtracts a billionth from 0.9 so that rounding in the reported value cannot make the comparison
// miss.
INSTANTIATE_TEST_SUITE_P (
    Moments, CancelledPreparation,
    testing::Values (CancelCase { "BeforeAnyWork", 1, 2.0, 0.0 },
                     // 96000 frames are read in two blocks.
                     CancelCase { "DuringTheRead", 3, 2.0, 0.0 },
                     CancelCase { "BeforeTheFirstWarpBlock", 1000, 0.25, 0.25 },
                     CancelCase { "DuringTheWarp", 1000, 0.5, -1.0 },
                     CancelCase { "BeforeTheCacheWrite", 1000, 0.9 - 1.0e-9, 0.9 }),
    test::rowName);

//==============================================================================
// What lies at the entry's name.

struct EntryCase
{
    const char* name;
    std::function<void (const juce::File& entry)> plant;
};

class DamagedEntry : public ScratchPreparationCache, public testing::WithParamInterface<EntryCase> {};

// Whatever lies at the entry's name, an unusable entry is treated as absent and not as an error:
// the source is decoded once, and a whole entry takes the place of the damaged one.
TEST_P (DamagedEntry, IsAMissAndIsReplacedWhole)
{
    const auto request = warpedRequest();
    // The name depends on the source's size and time, so it can be worked out only once
    // warpedRequest has written the file.
    const auto entry = scratchCacheFileName (request, cacheFolder);
    // The fixture leaves the cache folder uncreated, and the planted file needs it to exist.
    ASSERT_TRUE (cacheFolder.createDirectory());
    GetParam().plant (entry);

    const auto run = prepare (request);
    ASSERT_TRUE (run.ok) << run.error;
    EXPECT_EQ (readersOpened.load(), 1);
    EXPECT_EQ (run.result.cacheFile, entry);
    EXPECT_TRUE (sameSamples (test::readAudioFile (entry), *run.result.buffer));
    EXPECT_EQ (cacheFolderNames(), juce::StringArray (entry.getFileName()));
}

// The two false headers test different checks. The first claims more than any prepared source may
// hold. The second claims 80000000 bytes, ten million stereo frames of 8 bytes, while 64 frames
// are really there, so it takes a comparison with the file's own size to catch it.
INSTANTIATE_TEST_SUITE_P (
    Plants, DamagedEntry,
    testing::Values (EntryCase { "Garbage", [] (const juce::File& entry) { entry.replaceWithText ("RIFF and nothing else"); } },
                     EntryCase { "EmptyFile", [] (const juce::File& entry) { entry.create(); } },
                     // Trusted, the claims would size a buffer of half a billion frames, or hand
                     // out ten million frames of padding as a prepared source.
                     EntryCase { "HeaderClaimingBeyondTheBound",
                                 [] (const juce::File& entry)
                                 {
                                     // A valid file first, then just its data size is altered, so
                                     // the rest of the header gives no other reason to reject it.
                                     test::writeWav (entry, makeRamps (64), sineRateHz);
                                     test::patchFile (entry, [] (juce::MemoryBlock& bytes)
                                                      { test::claimWavDataBytes (bytes, test::largestWavDataBytes); });
                                 } },
                     EntryCase { "HeaderClaimingMoreThanTheFileHolds",
                                 [] (const juce::File& entry)
                                 {
                                     test::writeWav (entry, makeRamps (64), sineRateHz);
                                     test::patchFile (entry, [] (juce::MemoryBlock& bytes)
                                                      { test::claimWavDataBytes (bytes, 80000000u); });
                                 } },
                     // Opened for reading without a writer, a FIFO would hold the job forever.
                     EntryCase { "Fifo",
                                 [] (const juce::File& entry)
                                 { ASSERT_EQ (::mkfifo (entry.getFullPathName().toRawUTF8(), 0600), 0); } }),
    test::rowName);

// An entry has to be replaced as a name in the folder. Opening it for writing would follow the
// link and overwrite the file it points to.
TEST_F (ScratchPreparationCache, ASymlinkAtTheEntryIsReplacedAndItsTargetLeftAlone)
{
    const auto request = warpedRequest();
    const auto entry = scratchCacheFileName (request, cacheFolder);
    ASSERT_TRUE (cacheFolder.createDirectory());
    const auto userFile = temp.folder.getChildFile ("user.txt");
    ASSERT_TRUE (userFile.replaceWithText ("the user's own"));
    // The link is created at the entry's place and points to the user's file; false means that
    // nothing already there is overwritten.
    ASSERT_TRUE (userFile.createSymbolicLink (entry, false));

    const auto run = prepare (request);
    ASSERT_TRUE (run.ok) << run.error;
    EXPECT_EQ (userFile.loadFileAsString(), "the user's own");
    EXPECT_FALSE (entry.isSymbolicLink());
    EXPECT_TRUE (sameSamples (test::readAudioFile (entry), *run.result.buffer));
}

// Jobs for the same request share one entry name and nothing here keeps them apart, so a job may
// find the entry missing, just replaced, or replaced again while it works. Each must succeed with
// the same audio, and one file must remain afterwards.
TEST_F (ScratchPreparationCache, ConcurrentPreparationsOfOneRequestAllGetTheWholeAudio)
{
    // Unwarped and long enough that the jobs write the entry at the same
    // time: each of them must still read back the whole audio.
    constexpr double rateHz = 48000.0;
    ScratchPreparationRequest request;
    request.sourceFile = writeSource ("sines.wav", makeSines ({ leftHz, rightHz }, rateHz, 20 * 48000), rateHz);
    request.reversed = true;
    const auto entry = scratchCacheFileName (request, cacheFolder);

    constexpr int rounds = 3, jobs = 4;
    for (int round = 0; round < rounds; ++round)
    {
        // Emptied before each round, so that every round starts with a miss and the jobs compete
        // to write; otherwise the later rounds would merely read the entry.
        cacheFolder.deleteRecursively();
        // Sized before the first thread starts. The threads hold references to the elements, which
        // a growing vector would move.
        std::vector<Preparation> runs (jobs);
        std::vector<std::thread> threads;
        for (auto& run : runs)
            threads.emplace_back ([&]
            { run.ok = prepareScratchSource (request, cacheFolder, createReader, run.result, run.error, {}, {}); });
        // The results are plain data without a lock, so they may be read only after the join.
        for (auto& thread : threads)
            thread.join();

        for (const auto& run : runs)
        {
            ASSERT_TRUE (run.ok) << run.error;
            EXPECT_TRUE (sameSamples (*run.result.buffer, *runs.front().result.buffer));
        }
        EXPECT_EQ (runs.front().result.buffer->getNumSamples(), 20 * 48000);
        EXPECT_EQ (cacheFolderNames(), juce::StringArray (entry.getFileName()));
        EXPECT_TRUE (sameSamples (test::readAudioFile (entry), *runs.front().result.buffer));
    }
}

//==============================================================================
// Bounds: the prepared length and the cache folder's size.

struct LengthCase
{
    const char* name;
    int channels;
    // The byte count gives the length: divided by two bytes a sample and by the channels, it is
    // the number of frames.
    juce::uint32 dataBytes;  // 16-bit samples the sparse source truly holds
    bool warpEnabled;
    double tempoRatio;
    const char* error;
};

class OversizedPreparation : public PreparationFiles, public testing::WithParamInterface<LengthCase> {};

// The length has to be judged from the header, before a buffer is sized. A single progress value
// of 0.0 shows that the run ended before the read moved it on.
TEST_P (OversizedPreparation, FailsBeforeAnythingIsAllocated)
{
    const auto& row = GetParam();
    ScratchPreparationRequest request;
    request.sourceFile = temp.folder.getChildFile ("long.wav");
    // A sparse file has its full length without taking up the disk space, so hours of audio can be
    // claimed truthfully and quickly.
    test::writeSparseWav (request.sourceFile, 48000.0, row.channels, 16, row.dataBytes);
    request.warpEnabled = row.warpEnabled;
    request.tempoRatio = row.tempoRatio;

    const auto run = prepare (request);
    EXPECT_FALSE (run.ok);
    EXPECT_EQ (run.error, row.error);
    EXPECT_EQ (run.progress, (std::vector<double> { 0.0 }));
    EXPECT_FALSE (cacheFolder.exists());
}

// Two hours of stereo are 345600000 frames but 691200000 samples, so the bound has to count the
// channels. One hour of mono is 172800000 samples and passes as a window; at tempo 0.25 it would
// grow to the same 691200000, which is refused under a different message.
INSTANTIATE_TEST_SUITE_P (
    Lengths, OversizedPreparation,
    testing::Values (
        // 2^31 - 1 frames: twelve hours of mono.
        LengthCase { "TwelveHoursOfMono", 1, test::largestWavDataBytes, false, 1.0, emptyOrTooLarge },
        // Fewer frames than an int holds, more samples than the bound over both channels.
        LengthCase { "TwoHoursOfStereo", 2, 2u * 2u * 48000u * 7200u, false, 1.0, emptyOrTooLarge },
        // The window fits; stretched four times it would not.
        LengthCase { "AnHourOfMonoSlowedFourTimes", 1, 2u * 48000u * 3600u, true, 0.25,
                     "Prepared scratch audio is too large" }),
    test::rowName);

// Recency is kept as the file's modification time, and a cache hit renews it. The older request's
// entry is set to be the oldest of three and then used once; without that renewal it would be the
// first to go. Dropping one of the two gigabyte entries is enough to get back under the bound.
TEST_F (ScratchPreparationCache, KeepsTheFolderUnderItsBoundDroppingTheLeastRecentlyUsedEntries)
{
    const auto older = warpedRequest();
    auto newer = older;
    newer.tempoRatio = 1.5;

    const auto first = prepare (older);
    ASSERT_TRUE (first.ok) << first.error;

    // Two other entries of a gigabyte each (sparse: no disk), used after the
    // first one; then a hit on the first makes it the most recent again.
    const auto now = juce::Time::getCurrentTime();
    constexpr juce::int64 gigabyte = (juce::int64) 1024 * 1024 * 1024;
    const auto addEntry = [&] (const char* name, int hoursAgo)
    {
        const auto file = cacheFolder.getChildFile (name);
        EXPECT_TRUE (file.create());
        EXPECT_EQ (::truncate (file.getFullPathName().toRawUTF8(), (off_t) gigabyte), 0);
        // Set after the truncate, which itself updates the modification time.
        EXPECT_TRUE (file.setLastModificationTime (now - juce::RelativeTime::hours (hoursAgo)));
        return file;
    };
    ASSERT_TRUE (first.result.cacheFile.setLastModificationTime (now - juce::RelativeTime::hours (3)));
    const auto leastRecent = addEntry ("prepared-1eas7.wav", 2);
    const auto lessRecent = addEntry ("prepared-2e55.wav", 1);
    // Not an entry: never counted, never dropped.
    const auto userFile = cacheFolder.getChildFile ("notes.wav");
    ASSERT_TRUE (userFile.create());
    // Three gigabytes, more than both large entries together: if it were counted, dropping one
    // entry could not bring the folder under the bound, and lessRecent would not survive.
    ASSERT_EQ (::truncate (userFile.getFullPathName().toRawUTF8(), (off_t) (3 * gigabyte)), 0);

    ASSERT_TRUE (prepare (older).ok);  // a hit: a use
    // Writing this new entry brings the folder over its bound. The copied request shares the
    // source file, so only the tempo sets the two names apart.
    const auto second = prepare (newer);
    ASSERT_TRUE (second.ok) << second.error;

    EXPECT_FALSE (leastRecent.exists());
    EXPECT_TRUE (lessRecent.exists());
    EXPECT_TRUE (first.result.cacheFile.existsAsFile());
    EXPECT_TRUE (second.result.cacheFile.existsAsFile());
    EXPECT_TRUE (userFile.exists());
}

//==============================================================================
// The entry's own writer.

TEST_F (ScratchPreparationCache, WrittenEntryReadsBackAsWritten)
{
    const auto signal = makeRamps (1000);
    // Neither this folder nor the cache folder above it exists yet, so the writer has to create
    // the whole path.
    const auto entry = cacheFolder.getChildFile ("deeper").getChildFile ("prepared-1.wav");
    juce::String error;
    ASSERT_TRUE (writePreparedScratchCache (entry, signal, 22050.0, error)) << error;

    PreparedScratchSource loaded;
    ASSERT_TRUE (loadPreparedScratchCache (entry, loaded));
    EXPECT_TRUE (sameSamples (*loaded.buffer, signal));
    EXPECT_EQ (loaded.sampleRate, 22050.0);
    EXPECT_EQ (loaded.cacheFile, entry);
    // The entry is the one child of its folder, so whatever the writer used on the way there is
    // gone.
    EXPECT_EQ (entry.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
}

// A caller can try the cache first and go on with the same result object after a miss. The rate of
// 123 is just a mark that an overwritten result would lose.
TEST_F (ScratchPreparationCache, AFailedLoadLeavesTheResultAsItWas)
{
    PreparedScratchSource result;
    result.sampleRate = 123.0;
    EXPECT_FALSE (loadPreparedScratchCache (cacheFolder.getChildFile ("prepared-none.wav"), result));
    EXPECT_EQ (result.sampleRate, 123.0);
    EXPECT_EQ (result.buffer, nullptr);
}

// An empty predicate means that the preparation cannot be cancelled, and it must not be called,
// since calling an empty std::function throws. The order matters: the error has to be still empty
// after the two negative answers, before the positive one fills it.
TEST (ScratchPreparationCancelCheck, AsksOnlyAPredicateThatExists)
{
    juce::String error;
    EXPECT_FALSE (checkScratchPreparationCancelled ({}, error));
    EXPECT_FALSE (checkScratchPreparationCancelled ([] { return false; }, error));
    EXPECT_TRUE (error.isEmpty());
    EXPECT_TRUE (checkScratchPreparationCancelled ([] { return true; }, error));
    EXPECT_EQ (error, cancelled);
}

//==============================================================================
// A full disk (a file size limit, process-wide: a suite of its own).

class ScratchCacheOnFullDisk : public ScratchPreparationCache {};

// A failed write must not cost the entry that was there before. A writer that opened the entry
// itself would have cut it short by the time the limit stops it, so the new audio may take the
// name only once it is complete.
TEST_F (ScratchCacheOnFullDisk, AFailedWriteLeavesTheEntryAlreadyThereAndNoTemporary)
{
    const auto request = warpedRequest();
    const auto earlier = prepare (request);
    ASSERT_TRUE (earlier.ok) << earlier.error;
    const auto entry = earlier.result.cacheFile;

    // Another preparation of the same request fails to write its copy.
    const auto longer = makeSines ({ leftHz, rightHz }, sineRateHz, sineFrames);
    juce::String error;
    {
        // The limit is confined to this block so that it covers the write and nothing after it.
        // The 32000 stereo frames are far more than 16384 bytes can hold.
        const test::FileSizeLimit limit (16384);
        EXPECT_FALSE (writePreparedScratchCache (entry, longer, sineRateHz, error));
    }
    EXPECT_EQ (error, "Could not write prepared scratch audio");
    EXPECT_TRUE (sameSamples (test::readAudioFile (entry), *earlier.result.buffer));
    EXPECT_EQ (cacheFolderNames(), juce::StringArray (entry.getFileName()));
}

// If the entry cannot be written, the preparation as a whole fails, although the audio was already
// warped in memory, and no buffer is handed out.
TEST_F (ScratchCacheOnFullDisk, APreparationThatCannotWriteItsEntryFailsAndLeavesNothing)
{
    // The source has to be written before the limit applies, because it is itself larger than
    // 16384 bytes.
    auto request = warpedRequest();
    Preparation run;
    {
        const test::FileSizeLimit limit (16384);
        // The warped result is 6400 stereo frames, 25600 bytes even at two bytes a sample, so the
        // write is sure to run into the limit.
        run = prepare (request);
    }
    EXPECT_FALSE (run.ok);
    EXPECT_EQ (run.error, "Could not write prepared scratch audio");
    EXPECT_EQ (run.result.buffer, nullptr);
    EXPECT_TRUE (cacheFolderNames().isEmpty()) << cacheFolderNames().joinIntoString (", ");

    // The next preparation writes the entry.
    const auto again = prepare (request);
    // With the limit gone, the same request succeeds, so the failure left nothing behind that
    // stands in the way of a retry.
    ASSERT_TRUE (again.ok) << again.error;
    EXPECT_TRUE (again.result.cacheFile.existsAsFile());
}

} // namespace
} // namespace quorvalen
