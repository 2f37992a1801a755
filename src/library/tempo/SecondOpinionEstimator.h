#pragma once

#include <functional>
#include <vector>

namespace quorvalen
{

/** Magnitudes of a few DFT bins of one block, each by its own windowed sine and
    cosine table: cheaper than a whole transform when a band holds a handful of bins. */
class BandFilterbank
{
public:
    BandFilterbank (int blockLength, double sampleRateHz, double lowestHz, double highestHz);

    int size() const noexcept { return (int) sines.size(); }

    /** One magnitude per bin of the band into output (size() values). */
    void magnitudes (const double* block, double* output) const;

private:
    int blockLength;
    std::vector<std::vector<double>> sines, cosines;
};

/** What the second opinion says: its tempo (0 for none) and every distinct
    candidate, strongest first. */
struct SecondOpinionResult
{
    double bpm = 0.0;
    std::vector<double> candidates;
    bool timedOut = false;  // the watchdog ended it before an answer
};

/** An offline tempo estimate independent of the beat tracker: three detection
    functions over short overlapping blocks (low-band flux, high-band flux, level),
    a weighted sum of their autocorrelations, a comb over the bar's metrical
    multiples of each lag, and a preference for tempi near 130 BPM.
    Thread: one at a time. */
class SecondOpinionEstimator
{
public:
    explicit SecondOpinionEstimator (float sampleRateHz);

    void setBpmRange (double minimumBpm, double maximumBpm);

    /** Takes the next count samples; any number at a time. */
    void process (const float* samples, int count);

    /** Analyses what is left over and returns the strongest tempo, 0 when the audio
        was too short or showed no periodicity. */
    double estimate();

    std::vector<double> candidateList() const { return candidates; }

private:
    void analyseBlock();
    double combAcrossMetre (const std::vector<double>& acf, int lag) const;
    double refinedTempo (const std::vector<double>& acf, int lag, double hopsPerSecond) const;

    double minBpm = 55.0, maxBpm = 190.0;
    int beatsPerBar = 4;
    float sampleRate;
    int blockSize, stepSize;
    BandFilterbank lowBank, highBank;
    std::vector<double> lowFlux, highFlux, rmsSeries, candidates;
    std::vector<double> blockBuffer, stepBuffer, magnitudes, lowPrevious, highPrevious;
    int pendingCount = 0;
};

/** The second opinion over a whole signal, fed in blocks of 65,536 samples with
    the watchdog asked before each; a true answer ends with timedOut and no tempo.
    Too little audio, a rate ≤ 0 or an empty range give no tempo. Thread: any. */
SecondOpinionResult runSecondOpinion (const std::vector<float>& samples, double sampleRateHz, double minimumBpm, double maximumBpm,
                                      const std::function<bool()>& watchdog);

} // namespace quorvalen
