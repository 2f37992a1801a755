// The second pass over a real float WAV intermediate: what reaches the final
// file, what is metered, which files are left, and what progress is sent.
#include "mixdown/NormalizePass.h"
#include "mixdown/TpdfDither.h"
#include "support/AudioFixtures.h"
#include "support/FileSizeLimit.h"
#include "support/ParamNames.h"
#include "support/RecordingReplies.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quorvalen
{
namespace
{
// Rate of the intermediate and its analyser; at 44100 Hz the 10000 frames below last about 0.23 s.
constexpr double rateHz = 44100.0;
constexpr int frames = 10000;  // two whole blocks and a part

/** Different material per channel, so a channel mix-up cannot pass. */
juce::AudioBuffer<float> mixSignal()
{
    // The generator has a fixed seed, so repeated calls return the same samples. The dither and
    // full-disk tests rely on this when they compare the output of separate runs. The left sine
    // peaks at 0.5 and the right noise stays within 0.3 of zero, so neither channel clips at the
    // gains these tests apply to it.
    juce::AudioBuffer<float> signal (2, frames);
    juce::Random random (3);
    for (int i = 0; i < frames; ++i)
    {
        signal.setSample (0, i, 0.5f * std::sin ((float) i * 0.031f));
        signal.setSample (1, i, 0.6f * (random.nextFloat() - 0.5f));
    }
    return signal;
}

// One MIXDOWN_PROGRESS message, reduced to the two payload fields the tests compare.
struct Progress
{
    double percent;
    juce::String stage;
};

// Holds the two files, the analyser and the dither state that one pass works on. A test calls
// writeIntermediate first, because run dereferences the analyser made there, and calls it again
// before a further run, because the pass removes the intermediate.
class NormalizePass : public testing::Test
{
protected:
    ~NormalizePass() override { folder.deleteRecursively(); }

    // Stands in for the first pass: it stores the signal as a 32-bit WAV and feeds the same
    // samples to a new analyser. Making the analyser anew keeps the loudness of an earlier signal
    // out of a later run in the same test.
    void writeIntermediate (const juce::AudioBuffer<float>& signal)
    {
        test::writeWav (intermediate, signal, rateHz, 32);
        analyser = std::make_unique<LoudnessAnalyser> (rateHz);
        analyser->process (signal.getArrayOfReadPointers(), 2, signal.getNumSamples());
        analyser->finish();
    }

    // Passes the fixture's own files, dither state, replies and cancel flag, so a test sets those
    // members before the call and inspects them after it.
    NormalizePassResult run (const MixdownRequest& request, const FinalSampleFormat& finalFormat, double gainDb)
    {
        return runNormalizePass (intermediate, output, request, {}, finalFormat, gainDb, *analyser, dither, replies,
                                 cancel);
    }

    // Keeps the order of sending and drops other message types, so positions in the result can be
    // checked directly.
    std::vector<Progress> progress()
    {
        std::vector<Progress> sent;
        for (const auto& message : replies.take())
            if (message.type == "MIXDOWN_PROGRESS")
                sent.push_back ({ message.payload["percent"], message.payload["stage"].toString() });
        return sent;
    }

    // Decodes the final file to floats. A file the format cannot read gives a buffer of no
    // samples, so the frame count asserted by the caller fails before a sample is touched. The
    // true flag makes JUCE delete the stream when no reader is created; otherwise the reader owns
    // it.
    juce::AudioBuffer<float> readOutput (juce::AudioFormat& format)
    {
        std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (new juce::FileInputStream (output), true));
        if (reader == nullptr)
            return {};
        juce::AudioBuffer<float> decoded ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&decoded, 0, decoded.getNumSamples(), 0, true, true);
        return decoded;
    }

    // Must stay declared before the two files: members are initialised in declaration order and
    // both paths are built from it.
    juce::File folder = test::makeTemporaryFolder ("quorvalen-normalize-");
    juce::File intermediate = folder.getChildFile ("song.wav.f32.tmp");
    juce::File output = folder.getChildFile ("song.wav.tmp");
    std::unique_ptr<LoudnessAnalyser> analyser;
    // Known seeds let a test tell whether the pass drew from a generator: left still being 11
    // means it did not.
    TpdfDitherStates dither { 11, 22 };
    test::RecordingReplies replies;
    std::atomic<bool> cancel { false };
};

TEST_F (NormalizePass, AtZeroGainCopiesTheMixAndReportsThePassOneLoudness)
{
    const auto signal = mixSignal();
    writeIntermediate (signal);
    const auto result = run ({}, { 24, SampleKind::integral }, 0.0);

    ASSERT_TRUE (result.ok) << result.error;
    EXPECT_EQ (result.framesWritten, frames);
    EXPECT_EQ (result.clippedSamples, 0);
    // At 0 dB the factor is 1, so the peak after the gain is the larger of the two channel peaks
    // of the input.
    EXPECT_NEAR (result.postGainPeak, std::max (signal.getMagnitude (0, 0, frames), signal.getMagnitude (1, 0, frames)),
                 1e-7);
    // Asks the analyser handed to the pass for its measurement again and expects the result to
    // agree with it, to within double rounding.
    const auto passOne = analyser->finish();
    EXPECT_DOUBLE_EQ (result.measurement.integratedLufs, passOne.integratedLufs);
    EXPECT_DOUBLE_EQ (result.measurement.truePeakDbtp, passOne.truePeakDbtp);
    EXPECT_EQ (result.measurement.gatedBlockCount, passOne.gatedBlockCount);

    EXPECT_FALSE (intermediate.exists());
    juce::WavAudioFormat wav;
    const auto decoded = readOutput (wav);
    ASSERT_EQ (decoded.getNumSamples(), frames);
    // The tolerance is 2 to the power of -23, one step of a 24-bit sample at full scale 1.0, which
    // leaves room for the rounding to integers and nothing more.
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < frames; ++i)
            ASSERT_NEAR (decoded.getSample (channel, i), signal.getSample (channel, i), 1.0 / 8388608.0) << channel;
    EXPECT_EQ (dither.left, 11u) << "24 bits are not dithered";
}

TEST_F (NormalizePass, ProgressRunsFromPassTwoStartToNinetyThenFinalises)
{
    // Twenty seconds are 882000 frames, far more than the 10000 used elsewhere, to give the pass
    // room for intermediate progress. Silence is enough since just the messages are checked, but
    // it needs the clear call: JUCE does not zero a new buffer.
    juce::AudioBuffer<float> longSignal (2, 44100 * 20);
    longSignal.clear();
    writeIntermediate (longSignal);
    ASSERT_TRUE (run ({}, { 16, SampleKind::integral }, 0.0).ok);

    const auto sent = progress();
    ASSERT_GE (sent.size(), 2u);
    // Lowest value accepted for the first message. A render into a float intermediate reports at
    // most 45, so the second pass carries on above the first and the bar does not move back.
    double previous = 46.0;
    // Leaves out the last two messages, which are checked by value below. Writing the bound as i +
    // 2 avoids an unsigned wrap that subtracting from the size could cause.
    for (size_t i = 0; i + 2 < sent.size(); ++i)
    {
        EXPECT_EQ (sent[i].stage, "normalize-pass2");
        EXPECT_GE (sent[i].percent, previous);
        EXPECT_LE (sent[i].percent, 90.0);
        previous = sent[i].percent;
    }
    EXPECT_EQ (sent[sent.size() - 2].percent, 90.0);
    EXPECT_EQ (sent[sent.size() - 2].stage, "normalize-pass2");
    EXPECT_EQ (sent.back().percent, 92.0);
    EXPECT_EQ (sent.back().stage, "finalize");
}

TEST_F (NormalizePass, CountsClippedFramesAndWritesThemUnlimited)
{
    // Left over 1.0 after the gain in frames 0-99, right in 50-149: 150
    // frames, though 200 samples clip.
    juce::AudioBuffer<float> signal (2, frames);
    signal.clear();
    for (int i = 0; i < frames; ++i)
        signal.setSample (0, i, i < 100 ? 0.9f : 0.1f);
    for (int i = 50; i < 150; ++i)
        signal.setSample (1, i, -0.9f);
    writeIntermediate (signal);

    // This many decibels (about 6.02) is a factor of 2: 0.9 becomes 1.8 and counts as clipped,
    // while the left channel's 0.1 becomes 0.2 and does not. The overlap in frames 50-99 counts
    // once, so 100 + 100 - 50 gives 150.
    const auto result = run ({}, { 32, SampleKind::floatingPoint }, 20.0 * std::log10 (2.0));
    ASSERT_TRUE (result.ok) << result.error;
    EXPECT_EQ (result.clippedSamples, 150);
    EXPECT_NEAR (result.postGainPeak, 1.8, 1e-5);
    juce::WavAudioFormat wav;
    const auto decoded = readOutput (wav);
    ASSERT_EQ (decoded.getNumSamples(), frames);
    // A float file can hold values beyond 1.0, so 1.8 must come back as it is. Frame 60 of the
    // right channel checks the negative side as well.
    EXPECT_NEAR (decoded.getSample (0, 0), 1.8f, 1e-5f);
    EXPECT_NEAR (decoded.getSample (1, 60), -1.8f, 1e-5f);
}

TEST_F (NormalizePass, EmptyIntermediateGivesAnEmptyFinalFile)
{
    writeIntermediate (juce::AudioBuffer<float> (2, 0));
    const auto result = run ({}, { 16, SampleKind::integral }, 3.0);

    ASSERT_TRUE (result.ok) << result.error;
    EXPECT_EQ (result.framesWritten, 0);
    const auto sent = progress();
    // With no audio to report on, exactly the two closing messages remain: 90 percent, then the
    // finalize stage.
    ASSERT_EQ (sent.size(), 2u);
    EXPECT_EQ (sent[0].percent, 90.0);
    EXPECT_EQ (sent[1].stage, "finalize");
    juce::WavAudioFormat wav;
    // Opens the reader directly instead of through readOutput, which returns an empty buffer both
    // for an unreadable file and for a valid one of no frames. Here the file must be valid.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (output), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, 0);
    EXPECT_FALSE (intermediate.exists());
}

TEST_F (NormalizePass, CancelRemovesBothTemporaries)
{
    writeIntermediate (mixSignal());
    // Set before the pass begins, so the cancel is already in force when the first block would be
    // due.
    cancel = true;
    const auto result = run ({}, { 16, SampleKind::integral }, 0.0);

    EXPECT_FALSE (result.ok);
    EXPECT_EQ (result.code, MixdownFailureCode::cancelled);
    EXPECT_EQ (result.error, "Cancelled.");
    EXPECT_FALSE (intermediate.exists());
    EXPECT_FALSE (output.exists());
}

TEST_F (NormalizePass, AStaleFinalTemporaryIsOverwrittenNotAppendedTo)
{
    // Five bytes repeated 100000 times make 500000. The real result is 10000 frames of two 3-byte
    // samples, 60000 bytes and a header, so a size below 500000 shows the old content was dropped.
    // A JUCE file output stream opened on an existing file starts at its end, which is how
    // appending could come about.
    output.replaceWithData (juce::String::repeatedString ("stale", 100000).toRawUTF8(), 500000);
    writeIntermediate (mixSignal());
    ASSERT_TRUE (run ({}, { 24, SampleKind::integral }, 0.0).ok);
    juce::WavAudioFormat wav;
    EXPECT_EQ (readOutput (wav).getNumSamples(), frames);
    EXPECT_LT (output.getSize(), 500000);
}

// One way for the pass to fail before it has written audio; the cause selects what the test
// spoils.
struct FailureCase
{
    const char* name;
    enum { notWav, outputFolderMissing, bitDepthRefused } cause;
};

class NormalizePassFailure : public NormalizePass, public testing::WithParamInterface<FailureCase> {};

TEST_P (NormalizePassFailure, FailsWithIoAndRemovesTheIntermediate)
{
    const auto& row = GetParam();
    writeIntermediate (mixSignal());
    // Valid settings for the first two causes; the third changes the depth alone.
    FinalSampleFormat finalFormat { 16, SampleKind::integral };
    juce::String expected;
    switch (row.cause)
    {
        case FailureCase::notWav:
            // Overwrites the file after writeIntermediate, so the analyser is still there for run
            // and just the read-back can fail.
            intermediate.replaceWithText ("not audio");
            expected = "Pass 2: could not open intermediate file for read-back.";
            break;
        case FailureCase::outputFolderMissing:
            // The parent folder is never created, so the file cannot be opened. The expected text
            // is built from the changed path.
            output = folder.getChildFile ("gone").getChildFile ("song.wav.tmp");
            expected = "Pass 2: cannot open output for writing: " + output.getFullPathName();
            break;
        case FailureCase::bitDepthRefused:
            // JUCE's WAV format offers no 20-bit writer, so creating one fails although both files
            // can be opened.
            finalFormat.bitDepth = 20;
            expected = "Pass 2: failed to create final writer (bitDepth=20).";
            break;
    }
    const auto result = run ({}, finalFormat, 0.0);

    EXPECT_FALSE (result.ok);
    EXPECT_EQ (result.code, MixdownFailureCode::io);
    EXPECT_EQ (result.error, expected);
    EXPECT_FALSE (intermediate.exists());
    EXPECT_FALSE (output.exists());
}

INSTANTIATE_TEST_SUITE_P (Causes, NormalizePassFailure,
                          testing::Values (FailureCase { "IntermediateNotWav", FailureCase::notWav },
                                           FailureCase { "OutputFolderMissing", FailureCase::outputFolderMissing },
                                           FailureCase { "BitDepthRefused", FailureCase::bitDepthRefused }),
                          test::rowName);

// A file format with its sample format, and whether a request for dither should change the bytes.
struct DitherCase
{
    const char* name;
    MixdownFormat format;
    FinalSampleFormat finalFormat;
    bool dithered;
};

class NormalizePassDither : public NormalizePass, public testing::WithParamInterface<DitherCase> {};

TEST_P (NormalizePassDither, DithersOnlySixteenBitIntegerFiles)
{
    const auto& row = GetParam();
    MixdownRequest request;
    request.format = row.format;

    // Renders the same signal and returns the bytes of the final file. It rewrites the
    // intermediate, which the previous run removed, and deletes the output so that the next call
    // starts without one.
    const auto passBytes = [&] (bool ditherOn) {
        request.dither = ditherOn;
        writeIntermediate (mixSignal());
        EXPECT_TRUE (run (request, row.finalFormat, -1.0).ok);
        juce::MemoryBlock bytes;
        output.loadFileAsData (bytes);
        output.deleteFile();
        return bytes;
    };
    const auto plain = passBytes (false);
    // Copied between the two runs, so that a change in the state can be put down to the run with
    // dither on.
    const TpdfDitherStates before = dither;
    const auto withDither = passBytes (true);

    // Comparing two booleans checks both directions: dithered rows must differ from the plain
    // file, the others must match it byte for byte even though dither was requested.
    EXPECT_EQ (withDither != plain, row.dithered);
    // In a dithered row both generators must have moved on, one for each channel.
    EXPECT_EQ (dither.left != before.left && dither.right != before.right, row.dithered);
}

INSTANTIATE_TEST_SUITE_P (
    Formats, NormalizePassDither,
    testing::Values (DitherCase { "Wav16", MixdownFormat::wav, { 16, SampleKind::integral }, true },
                     DitherCase { "Aiff16", MixdownFormat::aiff, { 16, SampleKind::integral }, true },
                     DitherCase { "Flac16", MixdownFormat::flac, { 16, SampleKind::integral }, true },
                     DitherCase { "Flac24", MixdownFormat::flac, { 24, SampleKind::integral }, false },
                     DitherCase { "WavFloat32", MixdownFormat::wav, { 32, SampleKind::floatingPoint }, false }),
    test::rowName);
// A disk that fills while the second pass writes, at any byte, the last
// ones (written when the writer is closed) included: the pass fails with
// code "io" and leaves neither file.
class NormalizePassOnFullDisk : public NormalizePass {};

TEST_F (NormalizePassOnFullDisk, FailsWithIoWhereverTheDiskFills)
{
    struct Case
    {
        const char* name;
        MixdownFormat format;
        int bits;
    };
    for (const auto& c : { Case { "wav", MixdownFormat::wav, 24 }, Case { "flac", MixdownFormat::flac, 16 },
                           Case { "aiff", MixdownFormat::aiff, 24 } })
    {
        SCOPED_TRACE (c.name);
        MixdownRequest request;
        request.format = c.format;
        request.dither = false;  // the same file, byte for byte, every time
        writeIntermediate (mixSignal());
        ASSERT_TRUE (run (request, { c.bits, SampleKind::integral }, -3.0).ok);
        // A run with room to spare gives the full size, from which the limits below are counted
        // back.
        const auto completeBytes = output.getSize();
        ASSERT_TRUE (output.deleteFile());
        // One byte short lets nearly the whole file through and fails at the very end; 20000 short
        // fails while audio is still being written.
        for (const juce::int64 shortBy : { 1, 100, 20000 })
        {
            SCOPED_TRACE (juce::String (shortBy) + " bytes short");
            // Written before the limit is in place. As 32-bit float it takes 80000 bytes of audio
            // against 60000 for the 24-bit file, so the limit would stop the intermediate itself.
            writeIntermediate (mixSignal());
            // The lambda ends the life of the limit as soon as the pass returns, so the checks and
            // the next intermediate run without it.
            const auto result = [&]
            {
                const test::FileSizeLimit limit ((rlim_t) (completeBytes - shortBy));
                return run (request, { c.bits, SampleKind::integral }, -3.0);
            }();
            EXPECT_FALSE (result.ok) << "a short file passed for a complete one";
            EXPECT_EQ (result.code, MixdownFailureCode::io) << result.error;
            EXPECT_FALSE (intermediate.exists());
            EXPECT_FALSE (output.exists());
        }
    }
}

} // namespace
} // namespace quorvalen
