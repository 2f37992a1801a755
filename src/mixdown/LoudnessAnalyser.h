#pragma once

#include <cstdint>
#include <vector>

namespace quorvalen
{
/** What a loudness measurement found. Levels with nothing to measure are
    minus infinity rather than a floor value, so callers cannot mistake them
    for a quiet but real reading. */
struct LoudnessMeasurement
{
    double integratedLufs = 0.0;   // -inf when silent or when no block reaches the absolute gate
    double truePeakDbtp = 0.0;     // -inf when every sample and interpolated point is 0
    bool silent = false;           // no samples were fed at all
    bool unmeasurable = false;     // blocks exist but none reaches the absolute gate
    int gatedBlockCount = 0;       // blocks that passed the gates; 0 when silent or unmeasurable
};

/** Integrated loudness (ITU-R BS.1770 K-weighting, 400 ms blocks every
    100 ms, absolute gate at -70 LUFS and relative gate 10 LU below) and 4x
    oversampled true peak of a stereo stream fed block by block; afterwards
    predicts both for the same audio after a gain, so a normalise pass need
    not measure twice.

    Only 44.1 kHz and 48 kHz: the filter coefficients and hop length are
    derived for those rates and the consumers never ask for others.

    Thread: one worker thread owns the object from construction to the last
    call; nothing here is shared. */
class LoudnessAnalyser
{
public:
    /** Throws a juce::String naming the rate when it is neither 44100 nor
        48000 (within 0.5 Hz). Reserves the block list, so short and medium
        renders never allocate while processing. */
    explicit LoudnessAnalyser (double sampleRateHz);

    LoudnessAnalyser (const LoudnessAnalyser&) = delete;
    LoudnessAnalyser& operator= (const LoudnessAnalyser&) = delete;

    /** Feeds numSamples frames. channels[1] is the right input when
        numChannels >= 2; a mono stream is counted as both channels. Ignored
        when either count is not positive, and after finish(). Allocates only
        when the block list outgrows its reservation (about 6.8 minutes). */
    void process (const float* const* channels, int numChannels, int numSamples);

    /** Closes the measurement; the first call computes and caches, later
        calls return the cache. */
    LoudnessMeasurement finish();

    /** The measurement the analysed audio would give after scaling it by
        10^(gainDb / 20): gates are re-run on the scaled block energies, so
        blocks may cross them. Meaningful only after finish(). */
    LoudnessMeasurement loudnessWithGain (double gainDb) const;

private:
    struct Biquad
    {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    };

    struct BiquadState
    {
        double z1 = 0.0, z2 = 0.0;
    };

    static constexpr int peakTapCount = 16;
    static constexpr int peakPhaseCount = 4;
    static constexpr int peakHistoryLength = peakTapCount - 1;
    static constexpr int hopsPerBlock = 4;

    void kWeightUpToHopEnd (const float* left, const float* right, int numSamples) noexcept;
    void closeHop() noexcept;
    void trackTruePeak (const float* input, int channel, int numSamples) noexcept;
    void appendBlock (double energy);
    void gateInto (LoudnessMeasurement& out, double powerGain) const;

    Biquad shelf, highPass;
    BiquadState shelfState[2], highPassState[2];

    int hopLengthSamples = 0;
    int hopFillSamples = 0;
    int64_t samplesSeen = 0;
    double hopSum[2] {};
    double hopRing[hopsPerBlock][2] {};
    int hopRingIndex = 0;
    int hopsCompleted = 0;

    std::vector<double> blockEnergies;
    double energySum = 0.0;
    int blockCount = 0;

    // The oversampling filter, one row per phase, as float values held in
    // double: a product of two floats is exact in double, so widening the
    // taps once gives the same sums as widening them at every product.
    double truePeakTaps[peakPhaseCount][peakTapCount] {};

    // The last 15 input samples per channel, oldest first: with the next
    // sample they are the 16 the filter reads. Linear rather than a ring, so a
    // block's filter window is this followed by the block, without wrapping.
    double peakHistory[2][peakHistoryLength] {};
    double maxTruePeak = 0.0;

    bool finished = false;
    LoudnessMeasurement result;
};

} // namespace quorvalen
