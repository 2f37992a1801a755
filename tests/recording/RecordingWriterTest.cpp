// A capture written through the writer's FIFO by its own thread: the file as
// read back, the free-space check, a file that replaces another, an empty
// result, an abandoned capture and one the destructor closes.
#include "recording/RecordingWriter.h"

#include "recording/CaptureFifo.h"
#include "support/FileSizeLimit.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvalen
{
namespace
{
constexpr double rateHz = 48000.0;

class RecordingWriters : public testing::Test
{
protected:
    ~RecordingWriters() override { folder.deleteRecursively(); }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const juce::File folder = test::makeTemporaryFolder ("quorvalen-recording-writer-");
};

TEST_F (RecordingWriters, WritesWhatComesThroughItsFifoIntoANewFolderAsTwentyFourBitWav)
{
    const auto target = folder.getChildFile ("takes").getChildFile ("capture.wav");  // no such folder yet
    RecordingWriter writer;
    juce::String error;
    ASSERT_TRUE (writer.open (target, rateHz, 2, (juce::int64) (10 * rateHz), error)) << error;
    ASSERT_NE (writer.getFifo(), nullptr);

    juce::AudioBuffer<float> block (2, 480);
    for (int i = 0; i < 480; ++i)
    {
        block.setSample (0, i, 0.5f * std::sin (i * 0.05f));
        block.setSample (1, i, -0.25f);
    }
    // At a device's pace: a full FIFO refuses a block until the thread drains it.
    for (int n = 0; n < 100; ++n)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + 2000;
        while (! writer.getFifo()->write (block.getArrayOfReadPointers(), 480))
        {
            ASSERT_LT (juce::Time::getMillisecondCounter(), deadline) << "the FIFO was never drained at block " << n;
            juce::Thread::sleep (1);
        }
    }
    ASSERT_TRUE (writer.finish());
    EXPECT_EQ (writer.getFifo(), nullptr);

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (target));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->bitsPerSample, 24u);
    EXPECT_EQ (reader->numChannels, 2u);
    EXPECT_EQ (reader->sampleRate, rateHz);
    ASSERT_EQ (reader->lengthInSamples, 48000);
    juce::AudioBuffer<float> back (2, 480);
    reader->read (&back, 0, 480, 480 * 37, true, true);
    for (int i = 0; i < 480; ++i)
    {
        EXPECT_NEAR (back.getSample (0, i), block.getSample (0, i), 1.0e-6f);
        EXPECT_NEAR (back.getSample (1, i), -0.25f, 1.0e-6f);
    }
}

TEST_F (RecordingWriters, RefusesWhatItCannotWriteWithASentenceAndLeavesNoFile)
{
    RecordingWriter writer;
    juce::String error;
    const auto target = folder.getChildFile ("capture.wav");
    EXPECT_FALSE (writer.open (target, 0.0, 2, 1000, error));
    EXPECT_EQ (error, "The audio input is not usable");
    // More than any disk holds: ten channels for 10^15 samples.
    EXPECT_FALSE (writer.open (target, rateHz, 10, juce::int64 (1) << 50, error));
    EXPECT_EQ (error, "There is not enough free disk space to record");
    EXPECT_FALSE (target.exists());

    const auto blocked = folder.getChildFile ("file");
    ASSERT_TRUE (blocked.replaceWithText ("not a folder"));
    EXPECT_FALSE (writer.open (blocked.getChildFile ("capture.wav"), rateHz, 1, 1000, error));
    EXPECT_EQ (error, "Could not create the recordings folder");
}

TEST_F (RecordingWriters, ReplacesAnOldFileKeepsAHeaderOnlyOneAndAbandonLeavesNothing)
{
    const auto target = folder.getChildFile ("capture.wav");
    ASSERT_TRUE (target.replaceWithText (juce::String::repeatedString ("x", 100000)));
    RecordingWriter writer;
    juce::String error;
    ASSERT_TRUE (writer.open (target, rateHz, 1, 1000, error)) << error;
    ASSERT_TRUE (writer.finish()) << "a file holding only the header counts as produced";
    EXPECT_LT (target.getSize(), 1000) << "the old file was not replaced";

    RecordingWriter partial;
    ASSERT_TRUE (partial.open (target, rateHz, 1, 1000, error)) << error;
    juce::AudioBuffer<float> block (1, 256);
    block.clear();
    ASSERT_TRUE (partial.getFifo()->write (block.getArrayOfReadPointers(), 256));
    partial.abandon();
    EXPECT_FALSE (target.exists());
    EXPECT_FALSE (partial.finish()) << "nothing left to finish";
}

TEST_F (RecordingWriters, ItsDestructorWritesWhatTheFifoStillHeldAndCompletesTheFile)
{
    const auto target = folder.getChildFile ("capture.wav");
    juce::AudioBuffer<float> block (1, 4000);
    for (int i = 0; i < 4000; ++i)
        block.setSample (0, i, (float) i / 4096.0f);  // a sample out of place differs by far more than 24-bit rounding
    {
        RecordingWriter writer;
        juce::String error;
        ASSERT_TRUE (writer.open (target, rateHz, 1, 1000, error)) << error;
        for (int n = 0; n < 3; ++n)
            ASSERT_TRUE (writer.getFifo()->write (block.getArrayOfReadPointers(), 4000));
    }

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (target));
    ASSERT_NE (reader, nullptr);
    ASSERT_EQ (reader->lengthInSamples, 12000) << "the header counts every sample";
    juce::AudioBuffer<float> back (1, 12000);
    reader->read (&back, 0, 12000, 0, true, false);
    for (int i = 0; i < 12000; ++i)
        ASSERT_NEAR (back.getSample (0, i), block.getSample (0, i % 4000), 1.0e-6f) << "sample " << i;
}

// A capture the process never got to close (killed, crashed) reads back as
// far as the header's last update, at most a second behind.
TEST_F (RecordingWriters, KeepsTheHeaderOfAnOpenCaptureWithinASecondOfItsAudio)
{
    const auto target = folder.getChildFile ("capture.wav");
    RecordingWriter writer;
    juce::String error;
    ASSERT_TRUE (writer.open (target, rateHz, 1, (juce::int64) (10 * rateHz), error)) << error;
    juce::AudioBuffer<float> block (1, 4800);
    for (int i = 0; i < 4800; ++i)
        block.setSample (0, i, (float) i / 8192.0f);
    for (int n = 0; n < 25; ++n)  // 2.5 s
    {
        const auto deadline = juce::Time::getMillisecondCounter() + 2000;
        while (! writer.getFifo()->write (block.getArrayOfReadPointers(), 4800))
        {
            ASSERT_LT (juce::Time::getMillisecondCounter(), deadline);
            juce::Thread::sleep (1);
        }
    }
    juce::Thread::sleep (100);  // the writer's thread drains what is left

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (target));
    ASSERT_NE (reader, nullptr);
    EXPECT_GE (reader->lengthInSamples, (juce::int64) (1.5 * rateHz));
    EXPECT_LE (reader->lengthInSamples, (juce::int64) (2.5 * rateHz));
    juce::AudioBuffer<float> back (1, 4800);
    reader->read (&back, 0, 4800, 4800 * 10, true, false);
    for (int i = 0; i < 4800; ++i)
        ASSERT_NEAR (back.getSample (0, i), block.getSample (0, i), 1.0e-6f) << "sample " << i;
    reader.reset();
    ASSERT_TRUE (writer.finish());
}

// A disk that fills during a capture, made by a file size limit: the write
// that no longer fits is reported at once, what reached the file reads back,
// and the FIFO is still emptied, so the rest of the take does not count as
// dropped by a slow disk.
TEST (CaptureOnAFullDisk, AWriteThatNoLongerFitsIsReportedAtOnceAndWhatReachedTheFileIsKept)
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const auto folder = test::makeTemporaryFolder ("quorvalen-full-disk-");
    const auto target = folder.getChildFile ("capture.wav");
    RecordingWriter writer;
    juce::String error;
    ASSERT_TRUE (writer.open (target, rateHz, 1, (juce::int64) (10 * rateHz), error)) << error;
    EXPECT_FALSE (writer.hasFailed());

    constexpr int limitBytes = 256 * 1024;  // about 1.8 s of 24-bit mono
    juce::AudioBuffer<float> block (1, 4800);
    for (int i = 0; i < 4800; ++i)
        block.setSample (0, i, (float) (i - 2400) / 4096.0f);
    int blocksAfterFailure = 0;
    {
        test::FileSizeLimit limit (limitBytes);
        const auto deadline = juce::Time::getMillisecondCounter() + 20000;
        while (blocksAfterFailure < 10)
        {
            ASSERT_LT (juce::Time::getMillisecondCounter(), deadline) << "the failure was never reported";
            if (writer.getFifo()->write (block.getArrayOfReadPointers(), 4800))
                blocksAfterFailure += writer.hasFailed() ? 1 : 0;
            else
                juce::Thread::sleep (1);
        }
    }
    ASSERT_TRUE (writer.hasFailed());
    EXPECT_FALSE (writer.getFailure().isEmpty());
    ASSERT_TRUE (writer.finish());

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (target));
    ASSERT_NE (reader, nullptr);
    EXPECT_LE (target.getSize(), limitBytes);
    EXPECT_GE (reader->lengthInSamples, (juce::int64) rateHz) << "what fitted is kept";
    juce::AudioBuffer<float> back (1, 4800);
    reader->read (&back, 0, 4800, 4800 * 5, true, false);
    for (int i = 0; i < 4800; ++i)
        ASSERT_NEAR (back.getSample (0, i), block.getSample (0, i), 1.0e-6f) << "sample " << i;
    reader.reset();
    folder.deleteRecursively();
}

} // namespace
} // namespace quorvalen
