#include "library/tempo/BeatTracker.h"

#include "core/OneShotResample.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{
namespace
{
constexpr double analysisRateHz = 44100.0;
constexpr int historySpanSamples = 262144;
constexpr int resampledLength = 512;
constexpr int autocorrelationLength = 1024;
constexpr int combLength = 128;
constexpr double rayleighLag = 43.0;
constexpr double transitionSpreadStates = 5.0;
constexpr double onsetFloor = 0.0001;
constexpr double startingTempoBpm = 120.0;
constexpr double slowestStateBpm = 80.0;
constexpr double stateStepBpm = 2.0;
constexpr double twoPi = 6.283185307179586476925286766559;

/** A tempo's lag in the 512-point resampled history (points of 512 samples) is
    this over the tempo in BPM. */
constexpr double resampledLagTimesBpm = 60.0 * analysisRateHz / resampledLength;
constexpr double samplesPerMinute = 60.0 * analysisRateHz;

/** Each value less the mean of its neighbourhood, floored at 0: what stands out
    of the local level survives. The start's mean skips index 0 (the lag-0 value
    of an autocorrelation would swamp it). */
void applyAdaptiveThreshold (std::vector<double>& x)
{
    const int length = (int) x.size();
    const auto mean = [&] (int from, int to) {
        if (to < from)
            return 0.0;
        double sum = 0.0;
        for (int i = from; i <= to; ++i)
            sum += x[(size_t) i];
        return sum / (to - from + 1);
    };

    std::vector<double> threshold ((size_t) length, 0.0);
    const int t = std::min (length, 7);
    for (int i = 0; i <= t && i < length; ++i)
        threshold[(size_t) i] = mean (1, std::min (i + 8, length) - 1);
    for (int i = t + 1; i <= length - 8; ++i)
        threshold[(size_t) i] = mean (i - 8, i + 6);
    for (int i = std::max (length - 7, 0); i < length; ++i)
        threshold[(size_t) i] = mean (std::max (i - 7, 1), length - 1);

    for (int i = 0; i < length; ++i)
        x[(size_t) i] = std::max (x[(size_t) i] - threshold[(size_t) i], 0.0);
}
} // namespace

TempoStateFilter::TempoStateFilter()
{
    previousDelta.fill (1.0);
    const auto scale = 1.0 / (transitionSpreadStates * std::sqrt (twoPi));
    for (int i = 0; i < stateCount; ++i)
        for (int j = 0; j < stateCount; ++j)
            transition[(size_t) i][(size_t) j] =
                scale * std::exp (-(double) (j - i) * (j - i) / (2.0 * transitionSpreadStates * transitionSpreadStates));
}

std::optional<int> TempoStateFilter::update (const Values& observation)
{
    // Taking an empty observation as evidence would zero every state, and a zero
    // state times any later observation stays zero: the tempo would stick at the
    // slowest state for the rest of the signal.
    if (std::all_of (observation.begin(), observation.end(), [] (double v) { return v == 0.0; }))
        return std::nullopt;

    Values delta {};
    double sum = 0.0;
    for (int j = 0; j < stateCount; ++j)
    {
        double best = -1.0;
        for (int i = 0; i < stateCount; ++i)
            best = std::max (best, previousDelta[(size_t) i] * transition[(size_t) i][(size_t) j]);
        delta[(size_t) j] = best * observation[(size_t) j];
        sum += delta[(size_t) j];
    }
    if (! (sum > 0.0))
        return std::nullopt;  // the same dead end by another road (negative or non-finite values)
    for (auto& value : delta)
        value /= sum;

    int maxIndex = 0;
    double bestValue = -1.0;
    for (int j = 0; j < stateCount; ++j)
        if (delta[(size_t) j] > bestValue)
        {
            bestValue = delta[(size_t) j];
            maxIndex = j;
        }
    previousDelta = delta;
    return maxIndex;
}

BeatTracker::BeatTracker (int hop, int frame)
    : detector (hop, frame),
      hopSamples (hop),
      historyLength (historySpanSamples / hop),
      onsetHistory (historyLength),
      cumulativeScore (historyLength),
      resampledOnset ((size_t) resampledLength, 0.0),
      acf ((size_t) resampledLength, 0.0),
      combOutput ((size_t) combLength, 0.0),
      rayleighWeights ((size_t) combLength, 0.0),
      forwardTransform (autocorrelationLength, KissFft::Direction::forward),
      inverseTransform (autocorrelationLength, KissFft::Direction::inverse)
{
    for (int n = 0; n < combLength; ++n)
        rayleighWeights[(size_t) n] = (n / (rayleighLag * rayleighLag)) * std::exp (-(double) n * n / (2.0 * rayleighLag * rayleighLag));

    // A pulse train at the starting tempo gives the first tempo update something
    // to agree with before real onsets have filled the history.
    beatPeriod = std::round (60.0 / ((hopSamples / analysisRateHz) * startingTempoBpm));
    for (int i = 0; i < historyLength; ++i)
        if (i % (int) beatPeriod == 0)
            onsetHistory.at (i) = 1.0;
}

void BeatTracker::processFrame (const double* hop)
{
    const auto onset = std::abs (detector.nextSample (hop)) + onsetFloor;
    --hopsToPrediction;
    --hopsToBeat;
    beatDue = false;

    onsetHistory.append (onset);
    updateCumulativeScore (onset);

    if (hopsToPrediction == 0)
        predictNextBeat();
    if (hopsToBeat == 0)
    {
        beatDue = true;
        resampleOnsetHistory();
        updateTempo();
    }
}

std::vector<double> BeatTracker::pastBeatWeights() const
{
    // Log-Gaussian around one beat period back, from two periods back to half a period back.
    const auto count = (int) (std::round (2.0 * beatPeriod) - std::round (beatPeriod / 2.0)) + 1;
    std::vector<double> weights ((size_t) std::max (count, 0));
    auto v = -2.0 * beatPeriod;
    for (auto& weight : weights)
    {
        const auto x = tightness * std::log (-v / beatPeriod);
        weight = std::exp (-(x * x) / 2.0);
        v += 1.0;
    }
    return weights;
}

void BeatTracker::updateCumulativeScore (double onset)
{
    const int start = (int) (historyLength - std::round (2.0 * beatPeriod));
    const int end = (int) (historyLength - std::round (beatPeriod / 2.0));
    const auto weights = pastBeatWeights();

    double best = 0.0;
    for (int k = start; k <= end; ++k)
        best = std::max (best, cumulativeScore[k] * weights[(size_t) (k - start)]);
    cumulativeScore.append ((1.0 - alpha) * onset + alpha * best);
}

void BeatTracker::predictNextBeat()
{
    const int period = (int) beatPeriod;
    std::vector<double> future ((size_t) (historyLength + period), 0.0);
    for (int i = 0; i < historyLength; ++i)
        future[(size_t) i] = cumulativeScore[i];

    std::vector<double> ahead ((size_t) period);
    const auto halfPeriod = beatPeriod / 2.0;
    for (int i = 0; i < period; ++i)
        ahead[(size_t) i] = std::exp (-((i + 1) - halfPeriod) * ((i + 1) - halfPeriod) / (2.0 * halfPeriod * halfPeriod));

    // The score carried forward with no onsets: what the past alone says.
    const auto weights = pastBeatWeights();
    const int back = (int) std::round (2.0 * beatPeriod), near = (int) std::round (beatPeriod / 2.0);
    for (int i = historyLength; i < historyLength + period; ++i)
    {
        double best = 0.0;
        for (int k = i - back; k <= i - near; ++k)
            best = std::max (best, future[(size_t) k] * weights[(size_t) (k - (i - back))]);
        future[(size_t) i] = best;
    }

    double best = 0.0;
    for (int n = 0; n < period; ++n)
    {
        const auto product = future[(size_t) (historyLength + n)] * ahead[(size_t) n];
        if (product > best)
        {
            best = product;
            hopsToBeat = n;
        }
    }
    hopsToPrediction = (int) (std::round (beatPeriod / 2.0) + hopsToBeat);
}

void BeatTracker::resampleOnsetHistory()
{
    std::vector<float> history ((size_t) historyLength);
    for (int i = 0; i < historyLength; ++i)
        history[(size_t) i] = (float) onsetHistory[i];
    std::vector<float> resampled ((size_t) resampledLength, 0.0f);
    // A failed conversion leaves zeros, which the tempo update passes over.
    resampleOnce (history.data(), historyLength, (double) resampledLength / historyLength, resampled);
    std::copy (resampled.begin(), resampled.end(), resampledOnset.begin());
}

void BeatTracker::updateTempo()
{
    applyAdaptiveThreshold (resampledOnset);

    // Balanced autocorrelation through the power spectrum: zero-padded to twice
    // the length so it is linear, then each lag scaled by its overlap.
    auto& in = forwardTransform.input();
    for (int i = 0; i < autocorrelationLength; ++i)
        in[(size_t) i] = { i < resampledLength ? (float) resampledOnset[(size_t) i] : 0.0f, 0.0f };
    forwardTransform.run();
    const auto& spectrum = forwardTransform.output();
    auto& power = inverseTransform.input();
    for (int i = 0; i < autocorrelationLength; ++i)
        power[(size_t) i] = { spectrum[(size_t) i].real() * spectrum[(size_t) i].real() + spectrum[(size_t) i].imag() * spectrum[(size_t) i].imag(),
                              0.0f };
    inverseTransform.run();
    const auto& lagged = inverseTransform.output();
    for (int i = 0; i < resampledLength; ++i)
        acf[(size_t) i] = std::abs (std::complex<double> (lagged[(size_t) i])) / (resampledLength - i) / autocorrelationLength;

    // Comb filter bank: each period collects its first four multiples, wider and
    // weaker with each, weighted towards the lags of ordinary tempi.
    std::fill (combOutput.begin(), combOutput.end(), 0.0);
    for (int p = 2; p < combLength; ++p)
        for (int a = 1; a <= 4; ++a)
            for (int b = 1 - a; b <= a - 1; ++b)
                combOutput[(size_t) (p - 1)] += acf[(size_t) (a * p + b - 1)] * rayleighWeights[(size_t) (p - 1)] / (2.0 * a - 1.0);
    applyAdaptiveThreshold (combOutput);

    for (int i = 0; i < TempoStateFilter::stateCount; ++i)
    {
        const auto lag = (int) std::round (resampledLagTimesBpm / (2.0 * i + 80.0));
        const auto halfLag = (int) std::round (resampledLagTimesBpm / (4.0 * i + 160.0));
        tempoObservation[(size_t) i] = combOutput[(size_t) (lag - 1)] + combOutput[(size_t) (halfLag - 1)];
    }
    const auto state = tempoStates.update (tempoObservation);
    if (! state)
        return;

    const auto maxIndex = *state;
    beatPeriod = std::round (samplesPerMinute / ((stateStepBpm * maxIndex + slowestStateBpm) * hopSamples));
    if (beatPeriod > 0.0)
        estimatedTempo = 60.0 / ((hopSamples / analysisRateHz) * beatPeriod);
}

} // namespace quorvalen
