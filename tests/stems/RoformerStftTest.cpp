/*
 * Tests the transforms between a chunk of stereo audio and the spectra the two RoFormer models
 * take. A round trip shows that forward and inverse match each other, and a separately computed
 * reference shows that the spectrum itself is right and lies in the order each model expects. The
 * rhythm side uses separate real and imaginary planes ordered by channel, bin and frame; the vocal
 * side interleaves real and imaginary values with the channels inside each bin. The last test
 * checks the profile log line.
 */
#include "stems/RoformerStft.h"

#include "stems/StemModels.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace quorvalen
{
namespace
{
/** A chunk whose channels differ (a tone mix on the left, noise on the right)
    and whose ends differ from their neighbours, so a frame read from the
    wrong channel, a reflection that repeats the edge sample or a bin put at
    the wrong index cannot pass. Planar: left, then right. */
std::vector<float> testChunk (int length)
{
    std::vector<float> chunk ((size_t) length * 2);
    // A fixed seed gives the same noise on every run, so a failure can be repeated.
    juce::Random random (41);
    for (int i = 0; i < length; ++i)
    {
        const double t = i / 44100.0;
        chunk[(size_t) i] = (float) (0.5 * std::sin (2 * juce::MathConstants<double>::pi * 440 * t)
                                     + 0.2 * std::sin (2 * juce::MathConstants<double>::pi * 6007 * t));
        chunk[(size_t) (length + i)] = random.nextFloat() * 1.6f - 0.8f;
    }
    // The left tones start at 0, which would hide a mistake at the edge; the ends are set to 0.9
    // and -0.9 so that they stand out from their neighbours.
    chunk[0] = 0.9f;
    chunk[(size_t) length - 1] = -0.9f;
    return chunk;
}

float largestDifference (const float* a, const float* b, size_t count)
{
    float worst = 0;
    for (size_t i = 0; i < count; ++i)
        worst = std::max (worst, std::abs (a[i] - b[i]));
    return worst;
}

bool allZero (const std::vector<float>& values)
{
    // Compares exactly, with no tolerance; a negative zero also counts as zero.
    return std::all_of (values.begin(), values.end(), [] (float v) { return v == 0.0f; });
}

// Float transforms of 2048 points of signals below 1 keep about 1e-6 of
// error; a wrong window, hop or normalisation is off by orders more.
constexpr float roundTripTolerance = 1.0e-5f;

TEST (RoformerStft, ForwardThenInverseGivesTheChunkBackIncludingBothEdges)
{
    {
        RhythmRoformerStft stft;
        const auto chunk = testChunk (RhythmRoformerStft::chunkSamples);
        // The output starts at 7, outside the signal's range, so a sample that the inverse leaves
        // unwritten fails the comparison.
        std::vector<float> real (RhythmRoformerStft::planeSize), imag (RhythmRoformerStft::planeSize), out (chunk.size(), 7.0f);
        stft.forward (chunk.data(), real.data(), imag.data());
        stft.inverse (real.data(), imag.data(), out.data());
        EXPECT_LT (largestDifference (chunk.data(), out.data(), chunk.size()), roundTripTolerance) << "rhythm";
        EXPECT_NEAR (out[0], 0.9f, roundTripTolerance);
        EXPECT_NEAR (out[(size_t) RhythmRoformerStft::chunkSamples - 1], -0.9f, roundTripTolerance);
    }
    {
        RoformerVocalStft stft;
        const auto chunk = testChunk (RoformerVocalStft::chunkSamples);
        std::vector<float> spectrum (RoformerVocalStft::spectrumSize), mask (RoformerVocalStft::spectrumSize), out (chunk.size(), 7.0f);
        // Real and imaginary parts alternate and the vector starts at zero, so writing every
        // second value makes each mask entry a plain 1 that changes nothing.
        for (size_t i = 0; i < mask.size(); i += 2)
            mask[i] = 1.0f;  // 1 + 0i
        stft.forward (chunk.data(), spectrum.data());
        stft.applyMaskAndInverse (spectrum.data(), mask.data(), out.data());
        EXPECT_LT (largestDifference (chunk.data(), out.data(), chunk.size()), roundTripTolerance) << "vocals";
    }
}

TEST (RoformerStft, SpectraMatchAnIndependentReferenceInEitherModelsLayout)
{
    test::ScopedTemporaryFolder scratch ("roformer-stft-");
    {
        RhythmRoformerStft stft;
        const auto chunk = testChunk (RhythmRoformerStft::chunkSamples);
        const auto reference = test::referenceRoformerSpectrum (chunk, scratch.folder);
        ASSERT_EQ (reference.size(), RhythmRoformerStft::planeSize);
        std::vector<float> real (RhythmRoformerStft::planeSize), imag (RhythmRoformerStft::planeSize);
        stft.forward (chunk.data(), real.data(), imag.data());
        float worst = 0, largest = 0;
        for (size_t i = 0; i < reference.size(); ++i)  // the same [channel][bin][frame] order
        {
            worst = std::max (worst, std::abs (std::complex<float> (real[i], imag[i]) - reference[i]));
            largest = std::max (largest, std::abs (reference[i]));
        }
        // The tolerance below is relative to the largest value, so this makes sure that the
        // reference is a real spectrum and not close to silence.
        EXPECT_GT (largest, 100.0f);
        EXPECT_LT (worst, 1.0e-5f * largest) << "rhythm";
    }
    {
        RoformerVocalStft stft;
        constexpr int frames = RoformerVocalStft::frameCount;
        const auto chunk = testChunk (RoformerVocalStft::chunkSamples);
        const auto reference = test::referenceRoformerSpectrum (chunk, scratch.folder);
        // The reference holds complex numbers and the model's spectrum holds floats, two for each
        // of them.
        ASSERT_EQ (reference.size() * 2, RoformerVocalStft::spectrumSize);
        std::vector<float> spectrum (RoformerVocalStft::spectrumSize);
        stft.forward (chunk.data(), spectrum.data());
        float worst = 0, largest = 0;
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < RoformerStft::binCount; ++k)
                for (int t = 0; t < frames; ++t)
                {
                    const auto expected = reference[((size_t) c * RoformerStft::binCount + (size_t) k) * frames + (size_t) t];
                    // For channel 1, bin 3 and frame 5 the row is 3 * 2 + 1 = 7, so the real part
                    // is at (7 * frames + 5) * 2 and the imaginary part right after it. The
                    // reference keeps the same value in row binCount + 3.
                    const size_t at = (((size_t) k * 2 + (size_t) c) * frames + (size_t) t) * 2;  // rows by bin, then channel
                    worst = std::max (worst, std::abs (std::complex<float> (spectrum[at], spectrum[at + 1]) - expected));
                    largest = std::max (largest, std::abs (expected));
                }
        EXPECT_LT (worst, 1.0e-5f * largest) << "vocals";
    }
}

TEST (RoformerStft, BackEndsIgnoreImaginaryPartsAtZeroAndNyquistAndGiveSilenceForSilence)
{
    RhythmRoformerStft stft;
    const std::vector<float> zeros ((size_t) RhythmRoformerStft::chunkSamples * 2);
    // Filled with ones so that the forward transform has to overwrite every value for the zero
    // check to pass.
    std::vector<float> real (RhythmRoformerStft::planeSize, 1.0f), imag (RhythmRoformerStft::planeSize, 1.0f);
    std::vector<float> out (zeros.size(), 7.0f);
    stft.forward (zeros.data(), real.data(), imag.data());
    EXPECT_TRUE (allZero (real) && allZero (imag));
    stft.inverse (real.data(), imag.data(), out.data());
    EXPECT_TRUE (allZero (out));

    // The spectrum of a real signal has no imaginary part in its first and last bins. Only those
    // are set to 5 here, with all else still zero from the silent chunk, so any sound in the
    // output would come from them.
    for (int c = 0; c < 2; ++c)
        for (const int k : { 0, RoformerStft::binCount - 1 })
            for (int t = 0; t < RhythmRoformerStft::frameCount; ++t)
                imag[((size_t) c * RoformerStft::binCount + (size_t) k) * RhythmRoformerStft::frameCount + (size_t) t] = 5.0f;
    stft.inverse (real.data(), imag.data(), out.data());
    EXPECT_TRUE (allZero (out));
}

TEST (RoformerStft, ProfileLineCarriesEveryPhaseToOneDecimalAndOnlyForAJob)
{
    test::TestLog log;
    ASSERT_TRUE (log.isOurs());
    // The empty job id must suppress the line; the count of 1 below holds only if this call logs
    // nothing.
    logRoformerProfile ({}, "vocals", { 3, 1, 2, 3, 4, 5, 6 });
    logRoformerProfile ("job-7", "rhythm", { 2, 12.345, 0, 1.06, 1000, 0.04, 7 });
    EXPECT_EQ (log.count ({ "roformer-profile" }), 1);
    // The values follow the order of the initialiser, the chunk count first. They are rounded to
    // one decimal and not cut: 1.06 becomes 1.1 and 0.04 becomes 0.0, while whole numbers such as
    // 7 still show their decimal.
    EXPECT_EQ (log.count ({ "roformer-profile job=job-7 model=rhythm chunks=2 setupMs=12.3 hostPrepareMs=0.0 "
                                           "inferenceMs=1.1 synthesisMs=1000.0 overlapAddMs=0.0 finaliseMs=7.0" }),
               1);
}
} // namespace
} // namespace quorvalen
