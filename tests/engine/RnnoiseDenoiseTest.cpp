/*
 * Checks speech denoising through applyRnnoiseDenoise, which works in place on a buffer at its own
 * sample rate, and through the mono helpers denoiseMono48k and resampleMono. The fixture tests run
 * on generated speech with noise added and judge energies, timing and mix share against the clean
 * or dry signal, not against stored samples. The plain tests use short noise buffers to pin the
 * edges: settings that make the call a no-op, samples that are not finite, lengths that do not
 * fill a frame, and empty input.
 */
#include "engine/RnnoiseDenoise.h"

#include "support/BufferSignals.h"
#include "support/NoisySpeech.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvalen
{
namespace
{
using test::noise;
using test::sameSamples;

// Tests sample by sample, because a NaN compares false with everything and could slip through a
// check on the peak.
bool allFinite (const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (! std::isfinite (buffer.getSample (c, i)))
                return false;
    return true;
}

// GoogleTest builds a new fixture for each test, so each gets its own folder. TearDown removes it
// even when an ASSERT has ended the test body early.
class RnnoiseDenoiseSpeech : public testing::Test
{
protected:
    void TearDown() override { folder.deleteRecursively(); }
    juce::File folder = test::makeTemporaryFolder ("rnnoise-");
};

// Steady noise 10 dB under the speech: the pauses lose most of it, the
// words keep their level, and what comes back is in time with the speech
// (the denoiser's frame of delay removed), at the speech's own rate
// (22 050 Hz: out to 48 kHz and back).
TEST_F (RnnoiseDenoiseSpeech, TakesSteadyNoiseOutOfSpeechInTimeWithIt)
{
    const auto speech = test::makeNoisySpeech (folder, 0.03f);
    ASSERT_GT (speech.clean.getNumSamples(), 0);
    auto denoised = speech.noisy;
    std::vector<double> progress;
    applyRnnoiseDenoise (denoised, speech.rateHz, 1.0f, [&progress] (double p) { progress.push_back (p); });

    ASSERT_EQ (denoised.getNumSamples(), speech.clean.getNumSamples());
    const auto* clean = speech.clean.getReadPointer (0);
    const auto* noisy = speech.noisy.getReadPointer (0);
    const auto* heard = denoised.getReadPointer (0);
    const int n = speech.clean.getNumSamples();
    // All three measurements take the clean signal as the guide to where the words are, so the
    // same stretches are compared before and after.
    const auto before = test::energiesBySpeech (clean, noisy, n, speech.rateHz);
    const auto after = test::energiesBySpeech (clean, heard, n, speech.rateHz);
    const auto spoken = test::energiesBySpeech (clean, clean, n, speech.rateHz);
    EXPECT_GT (test::decibels (before.pauses / after.pauses), 12.0) << "the noise between the words";
    EXPECT_NEAR (test::decibels (after.speech / spoken.speech), 0.0, 1.5) << "the words";
    EXPECT_GT (test::snrDb (clean, heard, n), test::snrDb (clean, noisy, n) + 3.0);
    // A frame of 480 samples at 48 kHz lasts about 220 samples at 22 050 Hz, so a delay left in
    // the output would lie within the 300 given here.
    EXPECT_EQ (test::bestLag (clean, heard, n, 300), 0);

    ASSERT_FALSE (progress.empty());
    // Sorted order allows repeated values. Together with the two checks below it keeps all reports
    // between 0 and 1.
    EXPECT_TRUE (std::is_sorted (progress.begin(), progress.end()));
    EXPECT_GE (progress.front(), 0.0);
    EXPECT_DOUBLE_EQ (progress.back(), 1.0);
}

// The mix is the wet share: half of it sits halfway between the noisy input
// and the fully denoised output (at 48 kHz, where no resampling blurs it).
TEST_F (RnnoiseDenoiseSpeech, MixesTheDenoisedSignalWithTheDryOne)
{
    const auto speech = test::makeNoisySpeech (folder, 0.03f);
    ASSERT_GT (speech.clean.getNumSamples(), 0);
    const auto* noisy = speech.noisy.getReadPointer (0);
    std::vector<float> at48k;
    ASSERT_TRUE (resampleMono ({ noisy, noisy + speech.noisy.getNumSamples() }, speech.rateHz, 48000.0, at48k));
    juce::AudioBuffer<float> dry (1, (int) at48k.size());
    dry.copyFrom (0, 0, at48k.data(), dry.getNumSamples());
    auto wet = dry, half = dry;
    applyRnnoiseDenoise (wet, 48000.0, 1.0f);
    applyRnnoiseDenoise (half, 48000.0, 0.5f);
    double worst = 0.0;
    // With a dry sample of 0.2 and a wet one of 0.1, the half mix must be 0.15.
    for (int i = 0; i < half.getNumSamples(); ++i)
        worst = std::max (worst, (double) std::abs (half.getSample (0, i) - 0.5f * (dry.getSample (0, i) + wet.getSample (0, i))));
    EXPECT_LT (worst, 1.0e-6);
}

TEST (RnnoiseDenoise, LeavesTheBufferAloneWhenItCannotOrNeedNotRun)
{
    auto original = noise (2, 4800, 0.1f);
    // The NaN tells a skipped call from one that ran: a run makes the samples finite, as the next
    // test shows, while a skipped call must leave it in place.
    original.setSample (1, 7, std::numeric_limits<float>::quiet_NaN());
    struct Case
    {
        const char* name;
        double rateHz;
        float mix;
    };
    for (const auto& c : { Case { "no wet share", 48000.0, 0.0f }, Case { "a negative share", 48000.0, -1.0f },
                           Case { "no rate", 0.0, 1.0f }, Case { "a rate that is no number", std::nan (""), 1.0f } })
    {
        auto buffer = original;
        applyRnnoiseDenoise (buffer, c.rateHz, c.mix);
        EXPECT_TRUE (sameSamples (buffer, original)) << c.name;
    }
}

TEST (RnnoiseDenoise, MakesEveryChannelFiniteAndKeepsItsLength)
{
    for (const double rateHz : { 48000.0, 44100.0 })
    {
        // 4410 samples are nine frames of 480 and a part of a tenth at 48 kHz. At 44.1 kHz they
        // last 100 ms, which is 4800 samples or ten frames once resampled.
        auto buffer = noise (2, 4410, 0.1f);
        buffer.setSample (0, 100, std::numeric_limits<float>::quiet_NaN());
        buffer.setSample (1, 200, std::numeric_limits<float>::infinity());
        applyRnnoiseDenoise (buffer, rateHz, 1.5f);
        EXPECT_EQ (buffer.getNumChannels(), 2);
        EXPECT_EQ (buffer.getNumSamples(), 4410) << rateHz;
        EXPECT_TRUE (allFinite (buffer)) << rateHz;

        // A share above 1 is the whole denoised signal.
        auto whole = noise (2, 4410, 0.1f);
        // Zeros stand where the other buffer held NaN and infinity, so equal results show that
        // such input is treated as silence. This relies on noise returning the same samples for
        // the same arguments.
        whole.setSample (0, 100, 0.0f);
        whole.setSample (1, 200, 0.0f);
        applyRnnoiseDenoise (whole, rateHz, 1.0f);
        EXPECT_TRUE (sameSamples (buffer, whole)) << rateHz;
    }
}

TEST (RnnoiseDenoise, DenoisesWholeFramesAndReturnsTheInputsLength)
{
    const auto input = noise (1, 1000, 0.05f);
    std::vector<float> samples (input.getReadPointer (0), input.getReadPointer (0) + 1000), output;
    std::vector<double> progress;
    ASSERT_TRUE (denoiseMono48k (samples, output, [&progress] (double p) { progress.push_back (p); }));
    EXPECT_EQ (output.size(), 1000u);
    // 1000 samples take three frames of 480, and one more for the delay.
    EXPECT_EQ (progress, (std::vector<double> { 0.25, 0.5, 0.75, 1.0 }));

    std::vector<float> resampled;
    EXPECT_TRUE (resampleMono (samples, 48000.0, 48000.0, resampled));
    EXPECT_EQ (resampled, samples);
    EXPECT_TRUE (resampleMono (samples, 48000.0, 24000.0, resampled));
    EXPECT_NEAR ((double) resampled.size(), 500.0, 1.0);
    // The vector still holds about 500 samples from the call above, so finding it empty shows that
    // a failed call clears its output.
    EXPECT_FALSE (resampleMono ({}, 48000.0, 44100.0, resampled));
    EXPECT_TRUE (resampled.empty());
}

} // namespace
} // namespace quorvalen
