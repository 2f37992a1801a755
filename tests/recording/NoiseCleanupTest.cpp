/*
 * Tests the clean-up of a recorded take on real files, and the two measures below it, the noise
 * floor and the gate, on buffers in memory. The file tests share a fixture that owns a temporary
 * folder: each writes a take there, runs the clean-up, then compares the file and the folder's
 * listing with what they were. A refused, skipped or stopped run must leave the take's bytes
 * untouched, and a successful one must replace the take without leaving other files. The measures
 * are checked against constant levels whose results can be worked out by hand.
 */
#include "recording/NoiseCleanup.h"

#include "support/AudioFixtures.h"
#include "support/NoisySpeech.h"
#include "support/TemporaryFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvalen
{
namespace
{
// Fills every channel with one positive value, so peak and RMS are the same: -20 dB gives 0.1 in
// each sample.
juce::AudioBuffer<float> constantLevel (int channels, int samples, double levelDb)
{
    juce::AudioBuffer<float> buffer (channels, samples);
    for (int c = 0; c < channels; ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), (float) std::pow (10.0, levelDb / 20.0), samples);
    return buffer;
}

class NoiseCleanupFiles : public testing::Test
{
protected:
    void SetUp() override { formats.registerBasicFormats(); }
    void TearDown() override { folder.deleteRecursively(); }

    /** The take as written: 24-bit, else nothing. */
    static juce::AudioBuffer<float> readBack (const juce::File& file)
    {
        unsigned int bits = 0;
        auto buffer = test::readAudioFile (file, &bits);
        // An empty buffer for any other bit depth makes the caller's length check fail, so one
        // assertion covers both format and length.
        return bits == 24 ? buffer : juce::AudioBuffer<float>();
    }

    // Lists directories as well as files, so a leftover working folder would show up too; hidden
    // entries and the contents of subfolders are not listed.
    juce::StringArray namesInFolder() const
    {
        juce::StringArray names;
        for (const auto& entry : folder.findChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, false))
            names.add (entry.getFileName());
        return names;
    }

    // Must stay ahead of the take, whose initialiser uses it: members are initialised in the order
    // they are declared.
    juce::File folder = test::makeTemporaryFolder ("noise-cleanup-");
    juce::File take = folder.getChildFile ("Recording 3.wav");
    juce::AudioFormatManager formats;
};

// Speech 10 dB over steady noise, with a 40 Hz hum under it: the take comes
// back under its own name with the noise between the words and the hum gone
// and the words kept, and nothing else is left in the folder.
TEST_F (NoiseCleanupFiles, CleansANoisyTakeInPlaceUnderItsOwnName)
{
    test::TestLog log;
    auto speech = test::makeNoisySpeech (folder, 0.03f);
    ASSERT_GT (speech.clean.getNumSamples(), 0);
    // Removed so that the listing after the clean-up can be expected to hold the take alone.
    folder.getChildFile ("spoken.wav").deleteFile();
    // A copy, so the hum goes into the take only. It peaks at 0.05, about 0.035 RMS.
    auto recorded = speech.noisy;
    for (int i = 0; i < recorded.getNumSamples(); ++i)
        recorded.addSample (0, i, 0.05f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 40.0 * i / speech.rateHz));
    test::writeWav (take, recorded, speech.rateHz, 24);

    const auto result = cleanRecordingNoise ({ take, 0.0 }, formats);
    ASSERT_TRUE (result.ok) << result.error;
    EXPECT_FALSE (result.skipped);
    EXPECT_LT (result.residualDb, result.floorDb - 10.0);
    EXPECT_EQ (namesInFolder(), juce::StringArray { "Recording 3.wav" });

    const auto cleaned = readBack (take);
    ASSERT_EQ (cleaned.getNumSamples(), recorded.getNumSamples()) << "a 24-bit WAV of the take's length";
    const auto* clean = speech.clean.getReadPointer (0);
    const int n = cleaned.getNumSamples();
    // All three measurements take the clean speech as their reference, so pauses and words are the
    // same stretches of time in each and their energies can be compared.
    const auto before = test::energiesBySpeech (clean, recorded.getReadPointer (0), n, speech.rateHz);
    const auto after = test::energiesBySpeech (clean, cleaned.getReadPointer (0), n, speech.rateHz);
    const auto spoken = test::energiesBySpeech (clean, clean, n, speech.rateHz);
    EXPECT_GT (test::decibels (before.pauses / after.pauses), 15.0) << "noise and hum between the words";
    EXPECT_NEAR (test::decibels (after.speech / spoken.speech), 0.0, 2.0) << "the words";
    // The rumble filter's phase lead moves the best match by a sample at most.
    EXPECT_LE (std::abs (test::bestLag (clean, cleaned.getReadPointer (0), n, 300)), 1);
    // The expected line is built from the result itself, rounded to one decimal, so the log and
    // the returned values must agree, and it must be logged exactly once.
    EXPECT_EQ (log.count ({ "INFO", "cleanup floor=" + juce::String (result.floorDb, 1) + "dB residual="
                                          + juce::String (result.residualDb, 1) + "dB wet=0.80" }), 1);
}

TEST_F (NoiseCleanupFiles, LeavesATakeThatIsAlreadyQuietAsItIs)
{
    test::TestLog log;
    // A floor at -80 dB: steady noise of that level, and a loud passage.
    auto recorded = constantLevel (2, 48000, -80.0);
    // Flipping every other sample turns the constant into a signal that alternates around zero at
    // the same level.
    for (int i = 0; i < recorded.getNumSamples(); ++i)
        recorded.setSample (0, i, recorded.getSample (0, i) * (i % 2 == 0 ? 1.0f : -1.0f));
    // Both channels must match, because the floor is measured on their mean: with the second left
    // constant, every odd sample would cancel and the floor would read about 3 dB lower.
    recorded.copyFrom (1, 0, recorded, 0, 0, recorded.getNumSamples());
    // Raises a sixth of channel 0 from 0.0001 to 0.3. The other five sixths stay at -80 dB, so the
    // quietest tenth, and with it the floor, does not move.
    recorded.applyGain (0, 24000, 8000, 3000.0f);
    test::writeWav (take, recorded, 48000.0, 24);
    // Whole files are compared rather than samples, so even a rewrite with the same audio but a
    // different header would fail.
    juce::MemoryBlock bytesBefore;
    ASSERT_TRUE (take.loadFileAsData (bytesBefore));

    const auto result = cleanRecordingNoise ({ take, 0.0 }, formats);
    ASSERT_TRUE (result.ok);
    EXPECT_TRUE (result.skipped);
    EXPECT_NEAR (result.floorDb, -80.0, 0.1);
    juce::MemoryBlock bytesAfter;
    ASSERT_TRUE (take.loadFileAsData (bytesAfter));
    EXPECT_EQ (bytesAfter, bytesBefore);
    EXPECT_EQ (log.count ({ "INFO", "cleanup skipped, floor -80.0 dB is already clean" }), 1);
}

TEST_F (NoiseCleanupFiles, RefusesWhatItCannotCleanAndChangesNothing)
{
    struct Case
    {
        const char* name;  // the file's too
        std::function<void (const juce::File&)> make;
        juce::String error;
    };
    const auto audio = constantLevel (1, 4800, -20.0);
    // The FLAC case holds 4800 real samples and is then patched to claim 2^31, one more than a
    // 32-bit int can count, so no huge file is needed.
    const std::vector<Case> cases {
        { "missing.wav", [] (const juce::File&) {}, "The recording file is missing" },
        { "not audio.wav", [] (const juce::File& f) { f.replaceWithText ("a note, not a recording"); },
          "The recording could not be read back" },
        { "no samples.wav", [] (const juce::File& f) { test::writeWav (f, juce::AudioBuffer<float> (1, 0), 48000.0, 24); },
          "The recording has no usable audio" },
        { "2^31 samples.flac", [&audio] (const juce::File& f)
          {
              test::writeFlac (f, audio, 48000.0);
              test::patchFile (f, [] (juce::MemoryBlock& bytes) { test::claimFlacSamples (bytes, test::twoToThe31Samples); });
          },
          "The recording is too long to clean" },
    };
    for (const auto& c : cases)
    {
        const auto file = folder.getChildFile (c.name);
        c.make (file);
        juce::MemoryBlock before;
        // Not asserted, because the missing file cannot be loaded: both blocks then stay empty and
        // compare equal, unless the clean-up created the file.
        file.loadFileAsData (before);

        const auto result = cleanRecordingNoise ({ file, 0.0 }, formats);
        EXPECT_FALSE (result.ok) << c.name;
        EXPECT_EQ (result.error, c.error) << c.name;
        juce::MemoryBlock after;
        file.loadFileAsData (after);
        EXPECT_EQ (after, before) << c.name;
        // With the case's own file gone, anything still listed was left behind by the clean-up.
        file.deleteFile();
        EXPECT_TRUE (namesInFolder().isEmpty()) << c.name << ": " << namesInFolder().joinIntoString (", ");
    }
}

// Shut-down stops a clean-up between steps or in the middle of the denoising.
TEST_F (NoiseCleanupFiles, AStopLeavesTheTakeAsItWas)
{
    juce::AudioBuffer<float> noisy (2, 96000);
    // A fixed seed gives the same noise on every run, spread evenly between -0.05 and 0.05.
    juce::Random random (11);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < noisy.getNumSamples(); ++i)
            noisy.setSample (c, i, (random.nextFloat() - 0.5f) * 0.1f);
    test::writeWav (take, noisy, 48000.0, 24);
    juce::MemoryBlock before;
    ASSERT_TRUE (take.loadFileAsData (before));

    // The passes share one take, which works because each must leave it unchanged for the next.
    for (const int askedBeforeStop : { 0, 1, 3 })
    {
        int asked = 0;
        // Answers no the given number of times, then yes: with 3, the fourth question stops the
        // run. A clean-up that asked fewer times would finish, and the check for failure would
        // catch it.
        const auto result = cleanRecordingNoise ({ take, 0.0 }, formats, [&] { return asked++ >= askedBeforeStop; });
        EXPECT_FALSE (result.ok);
        EXPECT_EQ (result.error, "The recording was not cleaned: the backend is shutting down");
        juce::MemoryBlock after;
        ASSERT_TRUE (take.loadFileAsData (after));
        EXPECT_EQ (after, before) << askedBeforeStop;
        EXPECT_EQ (namesInFolder(), juce::StringArray { "Recording 3.wav" });
    }
}

TEST (NoiseFloor, IsTheLevelOfTheQuietestTenthOfTheChannelsMean)
{
    // No samples, a rate of zero and pure silence all give -100 dB, so callers get a finite number
    // where the logarithm of zero would be minus infinity.
    EXPECT_EQ (noiseFloorDb (juce::AudioBuffer<float> (2, 0), 48000.0), -100.0);
    EXPECT_EQ (noiseFloorDb (constantLevel (1, 4800, -20.0), 0.0), -100.0);
    auto silent = constantLevel (1, 4800, -20.0);
    silent.clear();
    EXPECT_EQ (noiseFloorDb (silent, 48000.0), -100.0);

    // Most of the take is loud; its quietest fifth sits at -50 dB.
    auto take = constantLevel (1, 48000, -10.0);
    // Lowers the last 9600 of 48000 samples by 40 dB, from -10 to -50. That fifth is wider than
    // the tenth being measured, so the loud part does not enter the result.
    take.applyGain (0, 38400, 9600, (float) std::pow (10.0, -40.0 / 20.0));
    EXPECT_NEAR (noiseFloorDb (take, 48000.0), -50.0, 0.01);

    // The channels are averaged before measuring: opposite ones cancel.
    auto opposite = constantLevel (2, 4800, -20.0);
    // The channels become 0.1 and -0.1, whose mean is 0 in every sample.
    opposite.applyGain (1, 0, 4800, -1.0f);
    EXPECT_EQ (noiseFloorDb (opposite, 48000.0), -100.0);
}

TEST (NoiseGate, PassesWhatReachesItsThresholdAndLowersWhatFallsBelowIt)
{
    struct Case
    {
        double levelDb;
        double expectedGainDb;
    };
    constexpr double rateHz = 48000.0, thresholdDb = -34.0;
    // Steady levels, once the envelope and the gain have settled (a second).
    for (const auto& c : { Case { -20.0, 0.0 }, Case { -34.0, 0.0 }, Case { -38.5, -9.0 }, Case { -43.0, -18.0 },
                           Case { -70.0, -18.0 } })
    {
        auto buffer = constantLevel (2, (int) rateHz, c.levelDb);
        applyNoiseGate (buffer, rateHz, thresholdDb);
        const auto last = buffer.getNumSamples() - 1;
        for (int channel = 0; channel < 2; ++channel)
            EXPECT_NEAR (20.0 * std::log10 (buffer.getSample (channel, last)) - c.levelDb, c.expectedGainDb, 0.01)
                << c.levelDb << " dB, channel " << channel;
    }

    // The loudest channel opens the gate for both.
    auto linked = constantLevel (2, (int) rateHz, -70.0);
    // Lifts channel 0 from -70 to -20 dB, above the threshold. Channel 1 must then stay at -70,
    // where gated on its own it would drop to -88.
    linked.applyGain (0, 0, linked.getNumSamples(), (float) std::pow (10.0, 50.0 / 20.0));
    applyNoiseGate (linked, rateHz, thresholdDb);
    EXPECT_NEAR (20.0 * std::log10 (linked.getSample (1, linked.getNumSamples() - 1)), -70.0, 0.01);
}

} // namespace
} // namespace quorvalen
