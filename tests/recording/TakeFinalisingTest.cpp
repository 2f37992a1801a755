/*
 * Checks how a raw capture becomes a finished take, from the file work up to the whole job. Tests
 * of finaliseRecordingFile write a raw WAV, finalise it and compare the result with the capture
 * sample by sample or by length; tests of finishedTakeFile look only at which name is chosen. The
 * last tests hand finaliseRecordedTake a writer that is still open and check what stays in the
 * folder, the take or the capture. A raw file written here must be closed before it is finalised,
 * as the WAV header gets its final length when the writer is destroyed.
 */
#include "recording/TakeFinalising.h"

#include "recording/CaptureFifo.h"
#include "recording/RecordingWriter.h"
#include "recording/TakeFinaliseJob.h"

#include "support/AudioFixtures.h"
#include "support/TemporaryFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
// At this rate a millisecond is 48 samples, which gives the counts below: 10 ms is 480 samples and
// 30 ms is 1440.
constexpr double rateHz = 48000.0;

/** A raw capture like the writer's: 24-bit WAV, each sample its own index
    folded into a ramp, so a shift or a dropped sample shows. */
void writeRamp (const juce::File& file, int samples, int channels = 1)
{
    file.deleteFile();  // an output stream appends to what is there
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), rateHz, (unsigned int) channels, 24, {}, 0));
    // A failed ASSERT returns from this helper only, so the calling test goes on and fails at its
    // own checks.
    ASSERT_NE (writer, nullptr);
    juce::AudioBuffer<float> buffer (channels, samples);
    // The values run from -0.5 to just under 0.5 in steps of 1/4096, which 24 bits hold exactly,
    // and start again every 4096 samples. The second channel is the first one negated, so swapped
    // channels show as well.
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample (c, i, (float) ((i % 4096) - 2048) / 4096.0f * (c == 0 ? 1.0f : -1.0f));
    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (buffer, 0, samples));
}

class TakeFinalisingFiles : public testing::Test
{
protected:
    void SetUp() override { formats.registerBasicFormats(); }
    void TearDown() override { folder.deleteRecursively(); }

    // The arguments are not in the order of the request's fields: the head trim comes first here,
    // after the rates there. Rates left at zero give a take that is not resampled, and a zero
    // maximum length one that is not capped.
    FinaliseRequest request (double headTrimMs, double captureRate = 0.0, double playbackRate = 0.0, double maxLengthMs = 0.0)
    {
        return { raw, finished, rateHz, captureRate, playbackRate, headTrimMs, maxLengthMs };
    }

    // Declared before the two files below because their initialisers use it.
    juce::File folder = test::makeTemporaryFolder ("take-finalising-");
    juce::File raw = folder.getChildFile ("capture-raw.wav");
    // The name asked for, not always the one used: if it is taken, the take's real file is in the
    // result's finishedFile.
    juce::File finished = folder.getChildFile ("Recording 1.wav");
    juce::AudioFormatManager formats;
};

TEST_F (TakeFinalisingFiles, CutsTheHeadTrimAndCopiesTheRestUnchanged)
{
    writeRamp (raw, 48000, 2);
    // The clocks differ by half a millionth, a slip of about 0.02 samples over this take. The
    // exact comparison below holds only if so small a drift is copied and not resampled.
    const auto result = finaliseRecordingFile (request (30.0, 48000.0, 48000.0 * (1.0 + 0.5e-6)), formats);
    ASSERT_TRUE (result.ok) << result.error;
    EXPECT_EQ (result.latencyOffsetMs, 30.0);
    EXPECT_EQ (result.channelCount, 2);
    // 48000 samples less the 1440 trimmed leaves 46560, which is 970 ms.
    EXPECT_NEAR (result.durationMs, 970.0, 1e-9);

    const auto original = test::readAudioFile (raw);
    const auto take = test::readAudioFile (finished);
    ASSERT_EQ (take.getNumSamples(), 48000 - 1440);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < take.getNumSamples(); ++i)
            ASSERT_EQ (take.getSample (c, i), original.getSample (c, i + 1440)) << "channel " << c << ", sample " << i;
}

TEST_F (TakeFinalisingFiles, ATrimmedTakeKeepsEverySampleUpToFullScale)
{
    // Every 24-bit step from the top of the scale down: above half scale a
    // copy through floats comes back one step low.
    {
        // The block ends the writer's life before the file is finalised, so the header and all
        // samples are on disk by then.
        raw.deleteFile();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (raw), rateHz, 1, 24, {}, 0));
        ASSERT_NE (writer, nullptr);
        std::vector<int> samples (48000);
        // The values go down from 0x7fffff in steps of 997 and wrap after about 8400 samples,
        // staying between 1 and 0x7fffff. Times 256 they sit in the top 24 bits of an int, where
        // the writer expects them, and the largest still fits.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = (0x7fffff - (int) ((i * 997) % 0x7fffff)) * 256;
        // The writer takes a list of channel pointers that ends with a null.
        const int* channels[] = { samples.data(), nullptr };
        ASSERT_TRUE (writer->write (channels, (int) samples.size()));
    }
    const auto result = finaliseRecordingFile (request (10.0), formats);
    ASSERT_TRUE (result.ok) << result.error;
    EXPECT_EQ (result.finishedFile, finished);

    // Reads the stored integers directly, since going through floats could hide or cause the very
    // change looked for. A file that cannot be read gives an empty list, which fails the size
    // check below.
    const auto readIntegers = [this] (const juce::File& file)
    {
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        std::vector<int> samples (reader != nullptr ? (size_t) reader->lengthInSamples : 0);
        int* channels[] = { samples.data() };
        if (reader != nullptr)
            reader->read (channels, 1, 0, (int) samples.size(), false);
        return samples;
    };
    const auto original = readIntegers (raw), take = readIntegers (finished);
    ASSERT_EQ (take.size(), original.size() - 480);
    // Counted rather than asserted one by one, so a failure gives a single line with the extent of
    // the damage.
    int changed = 0;
    for (size_t i = 0; i < take.size(); ++i)
        changed += take[i] != original[i + 480];
    EXPECT_EQ (changed, 0);
}

TEST_F (TakeFinalisingFiles, ResamplesAnInputClockThatDriftsAndLimitsTheRatio)
{
    struct Case
    {
        double captureRate, playbackRate;
        double expectedRatio;
    };
    // 48001 against 48000 (about 20.8 ppm), and a ratio far beyond 2.
    for (const auto& c : { Case { 48001.0, 48000.0, 48001.0 / 48000.0 }, Case { 200000.0, 48000.0, 2.0 } })
    {
        // Written anew for each case; the take of the case before stays in the folder.
        writeRamp (raw, 96000);
        const auto result = finaliseRecordingFile (request (0.0, c.captureRate, c.playbackRate), formats);
        ASSERT_TRUE (result.ok) << result.error;
        // The drift is reported from the rates as measured, not from the limited ratio: the second
        // case gives about 3166667 ppm although it is resampled at 2.
        EXPECT_NEAR (result.driftPpm, (c.captureRate - c.playbackRate) / c.playbackRate * 1.0e6, 1e-6);
        const auto take = test::readAudioFile (result.finishedFile);  // the first case's take holds the name
        // The length is cut down to a whole sample: 96000 / (48001 / 48000) is just over 95998,
        // two samples fewer than a plain copy, and the second case gives 48000.
        EXPECT_EQ (take.getNumSamples(), (int) (96000 / c.expectedRatio));
        // Each output sample is the input read ratio times as far on.
        const auto original = test::readAudioFile (raw);
        // The steps of 97 keep clear of the ramp's jump at every 4096th input sample, where an
        // interpolated value fits neither side. At ratio 2 the nearest points read inputs 3940 and
        // 4134. The tolerance is about eight steps of the ramp.
        for (int i = 1000; i < 4000; i += 97)
            EXPECT_NEAR (take.getSample (0, i), original.getSample (0, (int) std::llround (i * c.expectedRatio)), 2.0e-3)
                << "sample " << i;
    }
}

TEST_F (TakeFinalisingFiles, HoldsAMusicalTakeToItsLengthAndRefusesWhatCannotBeFinished)
{
    writeRamp (raw, (int) (4.3 * rateHz));
    auto result = finaliseRecordingFile (request (0.0, 0.0, 0.0, 4000.0), formats);
    ASSERT_TRUE (result.ok) << result.error;
    EXPECT_TRUE (result.cappedToLength);
    EXPECT_EQ (test::readAudioFile (finished).getNumSamples(), 192000);

    // A take under the limit is not padded to it. The earlier take still holds the wanted name, so
    // the length is read from the result and not from that file.
    writeRamp (raw, (int) (3.5 * rateHz));
    result = finaliseRecordingFile (request (0.0, 0.0, 0.0, 4000.0), formats);
    ASSERT_TRUE (result.ok);
    EXPECT_FALSE (result.cappedToLength);
    EXPECT_NEAR (result.durationMs, 3500.0, 1e-9);

    // The capture is exactly 3500 ms long, so this is the boundary: a trim that leaves no samples
    // is refused as well.
    EXPECT_EQ (finaliseRecordingFile (request (3500.0), formats).error, "The recording was shorter than the input latency");
    raw.deleteFile();
    EXPECT_EQ (finaliseRecordingFile (request (0.0), formats).error, "The recording file is missing");
    raw.replaceWithText ("not audio");
    EXPECT_EQ (finaliseRecordingFile (request (0.0), formats).error, "The recording could not be read back");
}

// Two takes finalised at once (two sessions) chose the same free name: the
// one that installs second goes under the next name, and neither is lost.
TEST_F (TakeFinalisingFiles, ANameAnotherTakeTookMeanwhileIsNeverWrittenOver)
{
    writeRamp (raw, 4800);
    ASSERT_TRUE (finished.replaceWithText ("the other take"));
    const auto result = finaliseRecordingFile (request (0.0), formats);
    ASSERT_TRUE (result.ok) << result.error;
    EXPECT_EQ (result.finishedFile.getFileName(), "Recording 1 (2).wav");
    EXPECT_EQ (finished.loadFileAsString(), "the other take");
    EXPECT_EQ (test::readAudioFile (result.finishedFile).getNumSamples(), 4800);
}

// Shut-down asks the job to stop between blocks: nothing of the finished
// take is left, and the capture stays for the next start.
TEST_F (TakeFinalisingFiles, StopsBetweenBlocksWhenAskedAndLeavesOnlyTheCapture)
{
    writeRamp (raw, 96000);
    int asked = 0;
    // Answers no twice and yes the third time. The count of exactly three below shows that the
    // work stops at the first yes and does not ask again.
    const auto result = finaliseRecordingFile (request (0.0), formats, [&asked] { return ++asked > 2; });
    EXPECT_FALSE (result.ok);
    EXPECT_EQ (result.error, "The recording was not finished: the backend is shutting down");
    EXPECT_EQ (asked, 3);
    // Directories and partly written files would count too, so one entry means that nothing else
    // was left behind.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1) << "the capture alone";
}

TEST (FinishedTakeFile, CleansTheNameAndNeverReplacesAFile)
{
    const auto folder = test::makeTemporaryFolder ("take-names-");
    EXPECT_EQ (finishedTakeFile (folder, "a/b:c").getFileName(), "a_b_c.wav");
    // Blanks at the ends are dropped first, and a name with nothing left falls back to
    // "Recording".
    EXPECT_EQ (finishedTakeFile (folder, "   ").getFileName(), "Recording.wav");
    EXPECT_EQ (finishedTakeFile (folder, " * ").getFileName(), "_.wav");
    // Choosing a name does not create the file, so the test creates each one to make the next
    // number come up.
    ASSERT_TRUE (folder.getChildFile ("Recording 1.wav").create());
    EXPECT_EQ (finishedTakeFile (folder, "Recording 1").getFileName(), "Recording 1 (2).wav");
    ASSERT_TRUE (folder.getChildFile ("Recording 1 (2).wav").create());
    EXPECT_EQ (finishedTakeFile (folder, "Recording 1").getFileName(), "Recording 1 (3).wav");
    folder.deleteRecursively();
}
// A take named after an earlier one that was split or copied to stereo
// would make its copies under the earlier one's file names: the name is
// taken while a file or a library item bears any of them.
TEST (FinishedTakeFile, IsTakenWhileAFileOrAnItemBearsTheNameOfOneOfItsCopies)
{
    const auto folder = test::makeTemporaryFolder ("take-names-");
    for (const auto* suffix : takeCopySuffixes)
    {
        SCOPED_TRACE (suffix);
        // Only the copy exists, not "Recording 1.wav" itself, so the plain name is refused for the
        // copy's sake alone.
        const auto copy = folder.getChildFile (juce::String ("Recording 1") + suffix + ".wav");
        ASSERT_TRUE (copy.create());
        EXPECT_EQ (finishedTakeFile (folder, "Recording 1").getFileName(), "Recording 1 (2).wav");
        ASSERT_TRUE (copy.deleteFile());

        // The copy is deleted by now, so only this list can hold the name. The capitals show that
        // case is ignored.
        TakenFileNames named;  // an item's file that has gone
        named.add (juce::String ("RECORDING 1") + suffix + ".wav");
        EXPECT_EQ (finishedTakeFile (folder, "Recording 1", named).getFileName(), "Recording 1 (2).wav");
    }
    EXPECT_EQ (finishedTakeFile (folder, "Recording 1").getFileName(), "Recording 1.wav");
    folder.deleteRecursively();
}

/** A take as the session hands it on: a writer that captured a second of a
    tone, still open, and how it ended. */
PendingFinalise capturedTake (const juce::File& folder, const juce::String& errorCode, double headTrimMs)
{
    PendingFinalise take;
    take.sessionId = "rec-1";
    take.recordingId = "rrec-1";
    take.takeName = "Recording 7";
    take.sampleRate = rateHz;
    take.headTrimMs = headTrimMs;
    take.errorCode = errorCode;
    take.capturedUntilError = errorCode == "deviceLost";
    take.writer = std::make_shared<RecordingWriter>();
    juce::String error;
    // On failure the take goes back without a file path or samples, and the test fails at its own
    // checks.
    if (! take.writer->open (folder.getChildFile ("capture-1.wav"), rateHz, 1, 48000, error))
        return take;
    take.filePath = take.writer->getFile().getFullPathName();
    std::vector<float> block (480);
    // 100 blocks of 480 samples make the 48000 of one second, from which the expected durations
    // follow.
    for (int b = 0; b < 100; ++b)
    {
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = 0.25f * (float) std::sin ((double) (b * 480 + (int) i) * 0.05);
        const float* channels[] = { block.data() };
        // A block that is not accepted is offered again until the writer has made room; dropping
        // it would shorten the take.
        while (! take.writer->getFifo()->write (channels, (int) block.size()))
            juce::Thread::sleep (1);
    }
    return take;
}

TakePeaksMaker somePeaks()
{
    // The same summary for whatever file is given, so these tests need no peaks cache.
    return [] (const juce::File&) { return std::optional<TakePeaksSummary> (TakePeaksSummary { "peaks", 500, 1, 500.0 }); };
}

TEST_F (TakeFinalisingFiles, ATakeCutShortByALostInputIsFinishedAndKeepsItsError)
{
    // The 10 ms trim leaves 990 ms of the second. The error code goes along with the take instead
    // of preventing it, and the capture goes once the take exists.
    const auto outcome = finaliseRecordedTake (capturedTake (folder, "deviceLost", 10.0), folder, formats, somePeaks(), {});
    ASSERT_TRUE (outcome.take.has_value()) << outcome.error;
    EXPECT_EQ (outcome.take->errorCode, "deviceLost");
    EXPECT_EQ (juce::File (outcome.take->form.filePath).getFileName(), "Recording 7.wav");
    EXPECT_NEAR (outcome.take->durationMs, 990.0, 1e-9);
    EXPECT_FALSE (folder.getChildFile ("capture-1.wav").exists());
}

TEST_F (TakeFinalisingFiles, ACaptureThatCannotBeFinishedIsKeptAndASilentOneIsNot)
{
    // A trim of 2000 ms on one second of sound cannot be finished, so the capture is kept as the
    // only copy of the recording.
    auto outcome = finaliseRecordedTake (capturedTake (folder, {}, 2000.0), folder, formats, somePeaks(), {});
    EXPECT_FALSE (outcome.take.has_value());
    EXPECT_EQ (outcome.errorCode, "writeFailed");
    EXPECT_EQ (outcome.error, "The recording was shorter than the input latency");
    EXPECT_TRUE (folder.getChildFile ("capture-1.wav").existsAsFile());
    EXPECT_FALSE (folder.getChildFile ("Recording 7.wav").exists());

    outcome = finaliseRecordedTake (capturedTake (folder, {}, 0.0), folder, formats, {}, {});  // no peaks
    EXPECT_EQ (outcome.error, "The recording waveform could not be built");
    EXPECT_TRUE (folder.getChildFile ("capture-1.wav").existsAsFile());

    // The capture holds the same tone as before, so it is the error code, not the sound, that has
    // it thrown away.
    outcome = finaliseRecordedTake (capturedTake (folder, "silentInput", 0.0), folder, formats, somePeaks(), {});
    EXPECT_EQ (outcome.errorCode, "silentInput");
    EXPECT_FALSE (folder.getChildFile ("capture-1.wav").exists());
}

TEST_F (TakeFinalisingFiles, ATakeIsCleanedOfNoiseWhenItsSessionAsks)
{
    // Made before the take is finalised so that it catches the line. That line is the proof that
    // the cleanup ran, as the file's name and count would be the same without it.
    test::TestLog log;
    auto pending = capturedTake (folder, {}, 0.0);
    pending.cleanupEnabled = true;
    const auto outcome = finaliseRecordedTake (std::move (pending), folder, formats, somePeaks(), {});
    ASSERT_TRUE (outcome.take.has_value()) << outcome.error;
    EXPECT_EQ (juce::File (outcome.take->form.filePath).getFileName(), "Recording 7.wav");
    EXPECT_EQ (log.count ({ "INFO", "[recording]", "cleanup floor=" }), 1);
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1) << "the take alone";
}

} // namespace
} // namespace quorvalen
