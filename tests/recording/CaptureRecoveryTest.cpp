// Captures a killed backend left: their headers brought up to their audio and
// each finished as a take under the next name, while a capture a live writer
// holds is left alone.
#include "recording/CaptureRecovery.h"

#include "recording/CaptureFifo.h"
#include "recording/RecordingWriter.h"
#include "support/AudioFixtures.h"
#include "support/TemporaryFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
// Shared by the fixture's WAV and both writers, so the duration check below can be worked out from
// one rate.
constexpr double rateHz = 48000.0;

class CaptureRecovery : public testing::Test
{
protected:
    void SetUp() override { formats.registerBasicFormats(); }
    void TearDown() override { folder.deleteRecursively(); }

    /** A capture as a writer killed a moment after its last header update
        leaves it: 3000 samples on disk, a header that counts 1000. */
    juce::File leaveKilledCapture (const juce::String& name)
    {
        // Both channels ramp from 0 to 0.495 every 100 samples, the second negated, so a swapped
        // channel or a shifted end shows in a single sample.
        const auto file = folder.getChildFile (name);
        juce::AudioBuffer<float> signal (2, 3000);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 3000; ++i)
                signal.setSample (c, i, (float) (i % 100) / 200.0f * (c == 0 ? 1.0f : -1.0f));
        test::writeWav (file, signal, rateHz, 24);
        // 1000 samples of 2 channels at 3 bytes each: the header claims 6000 bytes of audio while
        // 18000 are on disk.
        test::patchFile (file, [] (juce::MemoryBlock& bytes) { test::claimWavDataBytes (bytes, 1000 * 2 * 3); });
        return file;
    }

    // GoogleTest builds a new fixture for each test, so no test sees another's captures.
    juce::File folder = test::makeTemporaryFolder ("capture-recovery-");
    juce::AudioFormatManager formats;
};

TEST_F (CaptureRecovery, FinishesWhatAKilledWriterLeftUnderTheNextNamesAndLeavesALiveOneAlone)
{
    test::TestLog log;
    const auto killed = leaveKilledCapture ("capture-killed.wav");
    // Proves the fixture first: a reader believes the header and stops at 1000, so the 3000 found
    // after recovery can only come from the repair.
    ASSERT_EQ (test::readAudioFile (killed).getNumSamples(), 1000);
    // Occupies the first name the callback below will give, so recovery has to find a free file
    // name without overwriting this one.
    ASSERT_TRUE (folder.getChildFile ("Recording 4.wav").replaceWithText ("a take of the user's"));

    RecordingWriter live;
    juce::String error;
    const auto recording = folder.getChildFile ("capture-live.wav");
    ASSERT_TRUE (live.open (recording, rateHz, 1, 48000, error)) << error;
    EXPECT_TRUE (RecordingWriter::isCaptureClaimed (recording));
    EXPECT_FALSE (RecordingWriter::isCaptureClaimed (killed));

    int number = 4;
    // The take keeps the name it was given, "Recording 4"; only its file gets the " (2)" suffix.
    const auto recovered = recoverAbandonedCaptures (folder, formats, [&number] { return "Recording " + juce::String (number++); });
    ASSERT_EQ (recovered.size(), 1u);
    EXPECT_EQ (recovered[0].name, "Recording 4");
    EXPECT_EQ (recovered[0].file.getFileName(), "Recording 4 (2).wav");
    EXPECT_EQ (recovered[0].channelCount, 2);
    // 3000 samples at 48 kHz last 62.5 ms; the stale header's 1000 would give about 20.8 ms.
    EXPECT_NEAR (recovered[0].durationMs, 3000.0 * 1000.0 / rateHz, 1e-9);
    EXPECT_EQ (folder.getChildFile ("Recording 4.wav").loadFileAsString(), "a take of the user's");
    EXPECT_FALSE (killed.exists());
    const auto take = test::readAudioFile (recovered[0].file);
    ASSERT_EQ (take.getNumSamples(), 3000) << "the whole capture, not what its header counted";
    // 2999 % 100 is 99, so the last sample is 0.495; the tolerance leaves room for 24-bit
    // rounding, whose step is about 1.2e-7.
    EXPECT_NEAR (take.getSample (0, 2999), 99.0f / 200.0f, 1.0e-6f);
    EXPECT_NEAR (take.getSample (1, 2999), -99.0f / 200.0f, 1.0e-6f);
    EXPECT_EQ (log.count ({ "INFO", "[recording]", "recovered a take interrupted by a kill" }), 1);

    EXPECT_TRUE (recording.existsAsFile()) << "a capture being written is no one's leftover";
    ASSERT_TRUE (live.finish());
    EXPECT_TRUE (RecordingWriter::isCaptureClaimed (recording)) << "claimed until the writer goes";
}

TEST_F (CaptureRecovery, LeavesWhatIsNoWavOrHoldsNoAudio)
{
    const auto notAudio = folder.getChildFile ("capture-text.wav");
    ASSERT_TRUE (notAudio.replaceWithText ("not audio"));
    EXPECT_FALSE (repairWavLength (notAudio));
    {
        // The inner scope destroys the writer, and its claim with it, before recovery runs;
        // otherwise the file could be passed over as live and not because it is empty.
        RecordingWriter empty;
        juce::String error;
        ASSERT_TRUE (empty.open (folder.getChildFile ("capture-empty.wav"), rateHz, 1, 48000, error)) << error;
        ASSERT_TRUE (empty.finish());
    }
    const auto recovered = recoverAbandonedCaptures (folder, formats, [] { return juce::String ("Recording 1"); });
    EXPECT_TRUE (recovered.empty());
    // Neither the direct repair attempt nor the recovery pass may write to, move or delete a file
    // it cannot use.
    EXPECT_EQ (notAudio.loadFileAsString(), "not audio");
    EXPECT_TRUE (folder.getChildFile ("capture-empty.wav").existsAsFile());
}
} // namespace
} // namespace quorvalen
