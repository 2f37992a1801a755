// Rendering a window of a file into a sample WAV, and the names and folders
// samples are written under: contents against the source frame by frame,
// the warped render's length and sound, the failures, and the numbering rule.
#include "library/SampleExport.h"

#include "core/AtomicFileReplace.h"
#include "core/OwnedTemporaries.h"
#include "library/SampleAudio.h"
#include "project/ProjectWorkDir.h"
#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <thread>
#include <vector>

namespace quorvalen
{
namespace
{
using test::sampleTestRateHz;

// Gives each test a temporary folder of its own: sources are written at its top and the render
// goes one level down. GoogleTest builds a new fixture for each test, so no file of one test
// reaches the next.
class SampleRenderWorld : public testing::Test
{
protected:
    SampleRenderWorld() { formats.registerBasicFormats(); }
    ~SampleRenderWorld() override { folder.deleteRecursively(); }

    juce::File writeSource (const juce::String& name, const juce::AudioBuffer<float>& audio)
    {
        const auto file = folder.getChildFile (name);
        test::writeWav (file, audio, sampleTestRateHz);
        return file;
    }

    SampleRender render (const juce::File& source, double inMs, double durationMs, std::optional<SampleWarp> warp = {},
                         int copyChannel = keepAllChannels)
    {
        return renderSampleAudio (source, target, inMs, durationMs, formats, warp, copyChannel);
    }

    /** Nothing but the source (and the target when `withTarget`) in the folder:
        no temporary left behind. */
    juce::StringArray leftovers (const juce::File& source) const
    {
        // Looks at folders as well as files, at every depth. The target's parent is let through,
        // because a successful render has to create it.
        juce::StringArray names;
        for (const auto& file : folder.findChildFiles (juce::File::findFilesAndDirectories, true))
            if (file != source && file != target && file != target.getParentDirectory())
                names.add (file.getFileName());
        return names;
    }

    juce::AudioFormatManager formats;
    juce::File folder = test::makeTemporaryFolder ("quorvalen-sample-render-");
    // Initialised from `folder`, so it must stay declared after it. Nothing here creates "out":
    // the render has to, and one failure case puts a file in its place.
    juce::File target = folder.getChildFile ("out").getChildFile ("s-sample-001.wav");
};

//==============================================================================
/** A window, how it is asked for and which source frames and channels it must hold. */
struct PlainCase
{
    const char* name;
    double inMs, durationMs;
    std::optional<SampleWarp> warp;
    int copyChannel;
    // Counted in frames of the source at 44.1 kHz. The second is also the length of the written
    // file, since in no row does a warp take effect.
    int expectedStart, expectedFrames;
    int sourceChannelOf[2];  // the source channel each output channel carries
    friend void PrintTo (const PlainCase& row, std::ostream* os) { *os << row.name; }
};

// Adds the parameter through WithParamInterface, because the fixture already derives from
// testing::Test and TestWithParam would bring in a second one.
class PlainSampleRender : public SampleRenderWorld, public testing::WithParamInterface<PlainCase> {};

TEST_P (PlainSampleRender, WritesTheWindowAsReadAt24Bits)
{
    const auto& row = GetParam();
    // One second of audio. The buffer stays in memory as the reference, so the written file is
    // compared with what went into the source and not with a second read of it.
    const auto noise = test::channelNoise (2, 44100);
    const auto source = writeSource ("noise.wav", noise);

    const auto result = render (source, row.inMs, row.durationMs, row.warp, row.copyChannel);

    ASSERT_TRUE (result.ok) << result.error;
    EXPECT_EQ (result.sampleRateHz, sampleTestRateHz);
    EXPECT_EQ (result.channelCount, 2);
    // The reported length follows the whole frames written, not the length asked for: from 900 ms
    // with 5000 ms asked, 4410 frames remain, which is 100 ms.
    EXPECT_DOUBLE_EQ (result.durationMs, row.expectedFrames * 1000.0 / sampleTestRateHz);
    const auto written = test::readWavFile (target);
    EXPECT_EQ (written.bitsPerSample, 24);
    EXPECT_EQ (written.rateHz, sampleTestRateHz);
    ASSERT_EQ (written.audio.getNumChannels(), 2);
    ASSERT_EQ (written.audio.getNumSamples(), row.expectedFrames);
    // A result of -1 means that no frame differs. In the row that copies the right channel, { 1, 1
    // } compares both output channels with source channel 1.
    for (int channel = 0; channel < 2; ++channel)
        EXPECT_EQ (test::firstMismatch (written.audio, noise, row.expectedStart, channel, row.sourceChannelOf[channel]), -1)
            << "channel " << channel;
    EXPECT_TRUE (leftovers (source).isEmpty()) << leftovers (source).joinIntoString (", ").toStdString();
}

// The negative start moves to 0 without shortening the window: 100 ms from -50 ms still gives 4410
// frames, not 2205. The ratio 1.00005 would leave the length at 4410 even if it were applied, so
// that row rests on the frames matching exactly. The disabled warp's ratio of 2 would have given
// 2205 frames.
INSTANTIATE_TEST_SUITE_P (
    Windows, PlainSampleRender,
    testing::Values (
        // 250 ms at 44.1 kHz is frame 11025; 100 ms is 4410 frames.
        PlainCase { "Window", 250.0, 100.0, std::nullopt, keepAllChannels, 11025, 4410, { 0, 1 } },
        PlainCase { "NoLengthRunsToTheEnd", 250.0, 0.0, std::nullopt, keepAllChannels, 11025, 44100 - 11025, { 0, 1 } },
        PlainCase { "LengthPastTheEndStopsAtIt", 900.0, 5000.0, std::nullopt, keepAllChannels, 39690, 44100 - 39690, { 0, 1 } },
        PlainCase { "NegativeStartIsTheFileStart", -50.0, 100.0, std::nullopt, keepAllChannels, 0, 4410, { 0, 1 } },
        PlainCase { "RatioWithinTheToleranceOfOneIsNoWarp", 250.0, 100.0, SampleWarp { true, "rhythmic", 1.00005, 0.0, 0.0 },
                    keepAllChannels, 11025, 4410, { 0, 1 } },
        PlainCase { "DisabledWarpIsNoWarp", 250.0, 100.0, SampleWarp { false, "complex", 2.0, 3.0, 0.0 }, keepAllChannels,
                    11025, 4410, { 0, 1 } },
        PlainCase { "LeftCopiedIntoEveryChannel", 250.0, 100.0, std::nullopt, 0, 11025, 4410, { 0, 0 } },
        PlainCase { "RightCopiedIntoEveryChannel", 250.0, 100.0, std::nullopt, 1, 11025, 4410, { 1, 1 } }),
    test::rowName);

//==============================================================================
class SampleRenderFailure;

struct FailureCase
{
    const char* name;
    // Runs inside the test body. The table is built before any fixture exists, so a row can only
    // describe how to prepare its source, not hold the file.
    std::function<juce::File (SampleRenderFailure&)> arrange;  // gives the source
    double inMs;
    std::optional<SampleWarp> warp;
    const char* error;
    friend void PrintTo (const FailureCase& row, std::ostream* os) { *os << row.name; }
};

// The two using-declarations make protected members public, since the lambdas in the table are not
// members of the class.
class SampleRenderFailure : public SampleRenderWorld, public testing::WithParamInterface<FailureCase>
{
public:
    using SampleRenderWorld::folder;
    using SampleRenderWorld::target;
    juce::File source (const juce::String& name, int channels)
    {
        // 4410 frames are 100 ms, so the case that starts at 150 ms lies wholly past the end.
        return writeSource (name, test::channelNoise (channels, 4410));
    }
};

TEST_P (SampleRenderFailure, SaysWhyAndLeavesNoFile)
{
    const auto& row = GetParam();
    const auto source = row.arrange (*this);

    // Half the length of the sources made by `source`, so from 0 ms the window fits and only what
    // the row arranged can make the render fail.
    const auto result = render (source, row.inMs, 50.0, row.warp);

    EXPECT_FALSE (result.ok);
    EXPECT_EQ (result.error, row.error);
    EXPECT_FALSE (target.exists());
    // In the row that blocks the folder, the blocking file has the path of the target's parent and
    // so is not counted as left behind.
    EXPECT_TRUE (leftovers (source).isEmpty()) << leftovers (source).joinIntoString (", ").toStdString();
}

INSTANTIATE_TEST_SUITE_P (
    Cases, SampleRenderFailure,
    testing::Values (
        FailureCase { "MissingSource", [] (SampleRenderFailure& w) { return w.folder.getChildFile ("gone.wav"); }, 0.0,
                      std::nullopt, "Could not decode source file" },
        FailureCase { "SourceIsNoAudio",
                      [] (SampleRenderFailure& w)
                      {
                          const auto text = w.folder.getChildFile ("notes.wav");
                          text.replaceWithText ("not audio");
                          return text;
                      },
                      0.0, std::nullopt, "Could not decode source file" },
        FailureCase { "WindowPastTheEnd", [] (SampleRenderFailure& w) { return w.source ("short.wav", 2); }, 150.0,
                      std::nullopt, "Clip has no audio to export" },
        FailureCase { "WarpedTenChannels", [] (SampleRenderFailure& w) { return w.source ("ten.wav", 10); }, 0.0,
                      SampleWarp { true, "rhythmic", 2.0, 0.0, 0.0 }, "Warped export supports audio with up to 8 channels" },
        FailureCase { "FolderCannotBeMade",
                      [] (SampleRenderFailure& w)
                      {
                          // Creates a plain file named "out", so the folder cannot be made. The
                          // source is valid, which leaves the folder as the only reason to fail.
                          w.target.getParentDirectory().replaceWithText ("a file where the folder goes");
                          return w.source ("ok.wav", 2);
                      },
                      0.0, std::nullopt, "Could not create sample folder" }),
    test::rowName);

// The warp is given but disabled, so the eight-channel limit on warped export must not apply. A
// length of 0 takes the whole file.
TEST_F (SampleRenderWorld, ExportsTenChannelsUnwarped)
{
    const auto noise = test::channelNoise (10, 4410);
    const auto source = writeSource ("ten.wav", noise);

    const auto result = render (source, 0.0, 0.0, SampleWarp { false, "rhythmic", 2.0, 0.0, 0.0 });

    ASSERT_TRUE (result.ok) << result.error;
    const auto written = test::readWavFile (target);
    ASSERT_EQ (written.audio.getNumChannels(), 10);
    EXPECT_EQ (test::firstMismatch (written.audio, noise, 0, 9), -1);
}

//==============================================================================
// RubberBand's output is not bit-exact: a warped sample is checked by its
// length, its level and its pitch, on a steady sine.
constexpr double toneHz = 441.0;

TEST_F (SampleRenderWorld, WarpedWindowTakesTheLengthOfItsRatioAndKeepsItsPitch)
{
    const auto tone = test::sineWave (2, 3 * 44100, toneHz);
    const auto source = writeSource ("tone.wav", tone);

    // 88200 frames at ratio 2 become 44100.
    const auto result = render (source, 500.0, 2000.0, SampleWarp { true, "rhythmic", 2.0, 0.0, 0.0 });

    ASSERT_TRUE (result.ok) << result.error;
    EXPECT_DOUBLE_EQ (result.durationMs, 1000.0);
    const auto written = test::readWavFile (target);
    ASSERT_EQ (written.audio.getNumSamples(), 44100);
    // Measures from 250 to 750 ms of the one-second result, which keeps the edges of the stretch
    // out of the figures.
    const auto middle = 11025, span = 22050;
    EXPECT_NEAR (test::rmsOf (written.audio, 0, middle, span), test::rmsOf (tone, 0, middle, span), 0.05f);
    // A plain speed-up by 2 would raise the tone to 882 Hz; the 3 % allowed is about 13 Hz around
    // 441.
    EXPECT_NEAR (test::crossingsPerSecond (written.audio, 0, middle, span), toneHz, toneHz * 0.03);
}

TEST_F (SampleRenderWorld, PitchShiftKeepsTheLengthAndMovesThePitch)
{
    const auto tone = test::sineWave (1, 2 * 44100, toneHz);
    const auto source = writeSource ("tone.wav", tone);

    // A ratio of 1 alone counts as no warp, so here the 12 semitones must be what makes the warp
    // take effect.
    const auto result = render (source, 0.0, 0.0, SampleWarp { true, "tonal", 1.0, 12.0, 0.0 });

    ASSERT_TRUE (result.ok) << result.error;
    const auto written = test::readWavFile (target);
    ASSERT_EQ (written.audio.getNumSamples(), 2 * 44100);
    // Twelve semitones are one octave, so 882 Hz is expected, give or take about 26 Hz, over the
    // middle second of two.
    EXPECT_NEAR (test::crossingsPerSecond (written.audio, 0, 22050, 44100), 2.0 * toneHz, toneHz * 0.06);
}

TEST_F (SampleRenderWorld, RatioBeyondTheStretchersRangeMeasuresTheOutputByTheRatioItPlays)
{
    const auto tone = test::sineWave (1, 4 * 44100, toneHz);
    const auto source = writeSource ("tone.wav", tone);

    // The stretcher plays at most 4 times as fast: the whole window, at 4,
    // is a quarter of its length, and it sounds to the end.
    const auto result = render (source, 0.0, 4000.0, SampleWarp { true, "rhythmic", 8.0, 0.0, 0.0 });

    ASSERT_TRUE (result.ok) << result.error;
    const auto written = test::readWavFile (target);
    // Ratio 8 taken literally would give 22050 frames; held to 4, 176400 frames become 44100.
    ASSERT_EQ (written.audio.getNumSamples(), 44100);
    // Measures frames 35280 to 39690, near the end. Had the length been worked out at 4 but the
    // sound played at 8, it would stop around frame 22050 and this part would be silent.
    EXPECT_GT (test::rmsOf (written.audio, 0, 44100 - 8820, 4410), 0.5f * test::rmsOf (tone, 0, 0, 44100));
}

//==============================================================================
struct NameCase
{
    const char* name;
    const char* typed;
    const char* expected;
    friend void PrintTo (const NameCase& row, std::ostream* os) { *os << row.name; }
};

class SampleBaseName : public testing::TestWithParam<NameCase> {};

TEST_P (SampleBaseName, IsSafeAsAFileAndFolderName)
{
    // Wrapped as UTF-8 because juce::String takes a plain char pointer for ASCII.
    EXPECT_EQ (sanitizeSampleBaseName (juce::CharPointer_UTF8 (GetParam().typed)), juce::CharPointer_UTF8 (GetParam().expected));
}

// Trimming has to come before the suffix is dropped, or the blanks after "Sample" would hide it. A
// name of dots alone falls back to "Sample", because "." and ".." mean the folder itself and its
// parent; dots within or before other characters stay.
INSTANTIATE_TEST_SUITE_P (
    Names, SampleBaseName,
    testing::Values (NameCase { "TrimmedAndSampleSuffixDropped", "  my Kick Sample  ", "my Kick" },
                     NameCase { "SuffixInAnyCase", "Snare SAMPLE", "Snare" },
                     NameCase { "UnsafeCharactersBecomeUnderscores", "a/b:c", "a_b_c" },
                     NameCase { "EveryUnsafeCharacter", "<>:\"/\\|?*", "_________" },
                     NameCase { "EmptyIsSample", "", "Sample" },
                     NameCase { "BlankIsSample", "   ", "Sample" },
                     NameCase { "OnlyTheSuffixIsSample", "x sample", "x" },
                     NameCase { "TwoDotsIsSample", "..", "Sample" },
                     NameCase { "OneDotIsSample", " . ", "Sample" },
                     NameCase { "ManyDotsIsSample", ".....", "Sample" },
                     NameCase { "DotsInsideAName", "a..b", "a..b" },
                     NameCase { "LeadingDotKept", ".hidden", ".hidden" }),
    test::rowName);

//==============================================================================
TEST (SampleOutputFolder, IsTheSourcesFolderInsideTheArtefactFolderWhateverTheSourceIsCalled)
{
    const juce::String project = "/work/songs/set.qvp";
    const auto samples = projectWorkDir (project, "samples");
    EXPECT_EQ (sampleOutputFolder (project, "samples", "/music/Drum Loop.wav"), samples.getChildFile ("Drum Loop"));
    EXPECT_EQ (sampleOutputFolder (project, "channels", "/music/a:b.flac"), projectWorkDir (project, "channels").getChildFile ("a_b"));
    // Without a source path no subfolder is added, not even the "Sample" that an empty name falls
    // back to.
    EXPECT_EQ (sampleOutputFolder (project, "samples", ""), samples);
    // "...wav" is ".." without its extension, "..wav" is ".".
    for (const auto* dotted : { "/music/...wav", "/music/..wav", "/music/...", "C:\\music\\...wav" })
    {
        const auto folder = sampleOutputFolder (project, "samples", dotted);
        // getChildFile resolves "..", so a name left as two dots would lead out of the samples
        // folder to its parent.
        EXPECT_TRUE (folder.isAChildOf (samples)) << dotted << " gives " << folder.getFullPathName();
        EXPECT_EQ (folder.getFileName(), "Sample") << dotted;
    }
}

//==============================================================================
struct NumberCase
{
    const char* name;
    int existing;  // base-sample-001 .. this number exist already
    const char* expected;  // file name; empty: the UUID form
    friend void PrintTo (const NumberCase& row, std::ostream* os) { *os << row.name; }
};

class SampleNumbering : public testing::TestWithParam<NumberCase>
{
protected:
    ~SampleNumbering() override { folder.deleteRecursively(); }
    juce::File folder = test::makeTemporaryFolder ("quorvalen-sample-names-");
};

TEST_P (SampleNumbering, TakesTheFirstFreeNumberThenUuidDigits)
{
    // Padding to three digits is a minimum, so the names run from 001 to 999 and then from 1000
    // onwards. With 0 existing the loop creates nothing.
    for (int n = 1; n <= GetParam().existing; ++n)
        ASSERT_TRUE (folder.getChildFile ("Kick-sample-" + juce::String (n).paddedLeft ('0', 3) + ".wav").create());

    const auto chosen = uniqueSampleFile (folder, "Kick");

    EXPECT_EQ (chosen.getParentDirectory(), folder);
    if (juce::String (GetParam().expected).isNotEmpty())
    {
        EXPECT_EQ (chosen.getFileName(), GetParam().expected);
        return;
    }
    const auto name = chosen.getFileName();
    ASSERT_TRUE (name.startsWith ("Kick-sample-") && name.endsWith (".wav")) << name;
    // Leaves what stands between the prefix and the extension, which must be exactly eight
    // lowercase hexadecimal digits.
    const auto digits = name.fromFirstOccurrenceOf ("Kick-sample-", false, false).upToLastOccurrenceOf (".wav", false, false);
    EXPECT_EQ (digits.length(), 8) << name;
    EXPECT_TRUE (digits.containsOnly ("0123456789abcdef")) << name;
}

INSTANTIATE_TEST_SUITE_P (Rule, SampleNumbering,
                          testing::Values (NumberCase { "NoneYet", 0, "Kick-sample-001.wav" },
                                           NumberCase { "OneTaken", 1, "Kick-sample-002.wav" },
                                           NumberCase { "NineTaken", 9, "Kick-sample-010.wav" },
                                           NumberCase { "ThreeDigitsTaken", 999, "Kick-sample-1000.wav" },
                                           NumberCase { "NextToLast", 9998, "Kick-sample-9999.wav" },
                                           NumberCase { "AllTaken", 9999, "" }),
                          test::rowName);

TEST (SampleReservation, GivesEveryConcurrentExportItsOwnFile)
{
    const auto folder = test::makeTemporaryFolder ("quorvalen-sample-reserve-");
    constexpr int exports = 8;
    std::vector<SampleFileReservation> reserved (exports);
    std::vector<std::thread> threads;
    // Each thread writes only its own element of a vector sized beforehand, so no lock is needed.
    // The folder "new" does not exist yet, so the threads also compete to create it.
    for (int i = 0; i < exports; ++i)
        threads.emplace_back ([&, i] { reserved[(size_t) i] = reserveSampleFile (folder.getChildFile ("new"), "Kick"); });
    for (auto& thread : threads)
        thread.join();

    std::set<juce::String> names;
    for (const auto& reservation : reserved)
    {
        EXPECT_TRUE (reservation.error.isEmpty()) << reservation.error;
        // The name is held by the render's temporary: a kill before the
        // render is done leaves nothing at the sample's name.
        EXPECT_FALSE (reservation.file.exists());
        ASSERT_NE (reservation.output, nullptr);
        EXPECT_TRUE (reservation.output->getFile().existsAsFile());
        names.insert (reservation.file.getFileName());
    }
    // The set drops duplicates, so eight entries mean eight different names; with 001 first and
    // 008 last, no number was skipped either.
    EXPECT_EQ ((int) names.size(), exports);
    EXPECT_EQ (*names.begin(), "Kick-sample-001.wav");
    EXPECT_EQ (*names.rbegin(), "Kick-sample-008.wav");

    // Released, each leaves nothing behind.
    for (auto& reservation : reserved)
        releaseSampleFile (reservation);
    EXPECT_EQ (folder.getChildFile ("new").getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    folder.deleteRecursively();
}

TEST (SampleReservation, PassesOverANameAnotherExportsTemporaryHolds)
{
    const auto folder = test::makeTemporaryFolder ("quorvalen-sample-reserve-");
    // As another backend exporting into the folder would hold its name.
    const auto held = folder.getChildFile (makeOwnedTemporaryName ("Kick-sample-001.wav", ".tmp"));
    // Only a temporary exists, no finished 001 file, so getting 002 shows that a name counts as
    // taken while it is being rendered.
    ASSERT_TRUE (held.create());

    auto reservation = reserveSampleFile (folder, "Kick");
    EXPECT_EQ (reservation.file.getFileName(), "Kick-sample-002.wav");
    releaseSampleFile (reservation);
    // Releasing the reservation must remove its own temporary only, not the one held by another.
    EXPECT_TRUE (held.existsAsFile());
    folder.deleteRecursively();
}
} // namespace
} // namespace quorvalen
