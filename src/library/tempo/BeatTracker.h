#pragma once

#include "library/tempo/KissFft.h"
#include "library/tempo/OnsetDetectionFunction.h"

#include <array>
#include <optional>
#include <vector>

namespace quorvalen
{

/** The tracker's belief over its 41 tempo states (state i is 80 + 2i BPM): each
    observation is weighed against where the belief may move from the previous one
    (a Gaussian step of 5 states), so the tempo drifts rather than jumps.
    Thread: one at a time. */
class TempoStateFilter
{
public:
    static constexpr int stateCount = 41;
    using Values = std::array<double, stateCount>;

    TempoStateFilter();

    /** Folds one observation in and returns the most likely state (the lowest on a
        tie). An observation that is zero everywhere carries no evidence: it leaves
        the belief alone and returns nothing. */
    std::optional<int> update (const Values& observation);

private:
    Values previousDelta {};
    std::array<Values, stateCount> transition {};
};

/** A causal beat tracker for a mono 44.1 kHz signal fed one hop at a time.
    Per hop it adds the onset detector's value to a cumulative beat score that
    rewards onsets one beat period after earlier strong scores; half a beat after
    each beat it predicts the next one from the score projected ahead. At every
    beat it re-estimates the tempo from the autocorrelation of the recent onsets,
    through a comb filter bank and a smooth transition between 41 tempo states
    (80 to 160 BPM in steps of 2), so the tempo can drift but not jump.
    Thread: one at a time; one tracker per analysis. */
class BeatTracker
{
public:
    /** The analysis uses a hop of 256 and a frame of 1,024 samples. */
    BeatTracker (int hopSamples, int frameSamples);

    /** Advances by one hop of hopSamples samples. */
    void processFrame (const double* hop);

    /** A beat fell in the hop just processed (cleared by the next one). */
    bool beatInFrame() const noexcept { return beatDue; }

    /** The current tempo; 120 until the first beat. */
    double tempoEstimate() const noexcept { return estimatedTempo; }

private:
    /** A fixed-length history read oldest first: [0] is the oldest value. */
    class History
    {
    public:
        explicit History (int length) : values ((size_t) length, 0.0) {}
        double operator[] (int i) const noexcept { return values[(size_t) ((oldest + i) % (int) values.size())]; }
        double& at (int i) noexcept { return values[(size_t) ((oldest + i) % (int) values.size())]; }
        void append (double value) noexcept
        {
            values[(size_t) oldest] = value;
            oldest = (oldest + 1) % (int) values.size();
        }
        int size() const noexcept { return (int) values.size(); }

    private:
        std::vector<double> values;
        int oldest = 0;
    };

    void updateCumulativeScore (double onset);
    void predictNextBeat();
    void resampleOnsetHistory();
    void updateTempo();
    std::vector<double> pastBeatWeights() const;

    OnsetDetectionFunction detector;
    int hopSamples;
    int historyLength;
    History onsetHistory, cumulativeScore;

    std::vector<double> resampledOnset, acf, combOutput, rayleighWeights;
    TempoStateFilter::Values tempoObservation {};
    TempoStateFilter tempoStates;

    double tightness = 5.0;
    double alpha = 0.9;
    double beatPeriod = 0.0;  // hops, always whole
    double estimatedTempo = 120.0;
    int hopsToPrediction = 10;
    int hopsToBeat = -1;
    bool beatDue = false;

    KissFft forwardTransform, inverseTransform;
};

} // namespace quorvalen
