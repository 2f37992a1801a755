/*
 * Estimates the tempo of a whole signal by looking for the lag at which its loudness and onsets
 * repeat. Samples are cut into half-overlapping blocks, and each block adds one value to each of
 * three series: two band fluxes and a level. The estimate correlates each series with itself, sums
 * the results, scores every lag in the tempo range by its metrical multiples and refines the peaks
 * into candidates. The series grow across calls, so the range is set and all samples are fed
 * before the estimate is taken, and one estimator serves one signal.
 */
#include "library/tempo/SecondOpinionEstimator.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{
namespace
{
constexpr double twoPi = 6.283185307179586476925286766559;
constexpr int feedBlockSamples = 65536;

// Bands of the two flux functions: the kick and bass, and a narrow slice of hats.
constexpr double lowBandLowestHz = 0.0, lowBandHighestHz = 550.0;
// At 44.1 kHz a block has 481 samples: 481 × 9000 / 44100 = 98.16 and 481 × 9001 / 44100 = 98.17,
// so both ends fall on bin 98 and the bank holds a single bin.
constexpr double highBandLowestHz = 9000.0, highBandHighestHz = 9001.0;

constexpr double highFluxWeight = 0.5;
constexpr double rmsWeight = 0.1;
constexpr double preferredBpm = 130.0;
constexpr double preferenceWidthBelowBpm = 100.0;
constexpr double preferenceWidthAboveBpm = 80.0;
constexpr double preferenceExponent = 2.4;
constexpr int longestRefinedMultiple = 16;
constexpr double refineAcceptShare = 0.9;

/** r[i] = mean of x[j] × x[j - i] over the overlap, scaled so the largest is 1
    (when it is above 0). */
std::vector<double> unbiasedAutocorrelation (const std::vector<double>& x, int lags)
{
    const int length = (int) x.size();
    std::vector<double> r ((size_t) lags, 0.0);
    for (int i = 0; i < lags && i < length; ++i)
    {
        double sum = 0.0;
        for (int j = i; j < length; ++j)
            sum += x[(size_t) j] * x[(size_t) (j - i)];
        // Dividing by the overlap keeps long lags comparable with short ones, which sum more
        // products. Lags at or beyond the length of x keep their 0.
        r[(size_t) i] = sum / (length - i);
    }
    double largest = 0.0;
    for (const auto v : r)
        largest = std::max (largest, v);
    // With a common peak of 1, the weights applied by the caller decide the share of each series,
    // whatever its units. A series of zeros is left alone, as dividing would give NaN.
    if (largest > 0.0)
        for (auto& v : r)
            v /= largest;
    return r;
}

/** The window of acf lags that multiple m of lag g covers: g itself for m = 1,
    otherwise a window widening with m around g × m. False when it runs past the end. */
bool metreWindow (int lag, int multiple, int acfLength, int& from, int& width)
{
    if (multiple == 1)
    {
        from = lag;
        width = 1;
    }
    else
    {
        // For lag g, multiple 4 covers 4g - 1 to 4g + 1 and multiple 8 covers 8g - 2 to 8g + 3. A
        // whole-hop lag is off by up to half a hop, and that error grows with the multiple, so the
        // window has to grow too.
        from = std::max (0, lag * multiple - multiple / 4);
        width = multiple / 4 + multiple / 2;
    }
    return from + width <= acfLength;
}

// With 4 beats to the bar this gives 1, 4, 8, 16, 32 and so on: the beat, the bar, then doublings
// of the bar.
int nextMultiple (int multiple, int beatsPerBar)
{
    return multiple == 1 ? beatsPerBar : multiple * 2;
}
} // namespace

// Builds a sine and a cosine table for each bin, both end bins included, under a Hann window that
// limits leakage from neighbouring bins. For 481 samples at 44.1 kHz, 0 to 550 Hz gives bins 0 to
// 5.
BandFilterbank::BandFilterbank (int n, double fs, double lowestHz, double highestHz) : blockLength (n)
{
    const auto firstBin = (int) (std::floor (n * lowestHz) / fs);
    const auto lastBin = (int) (std::ceil (n * highestHz) / fs);
    for (int k = firstBin; k <= lastBin; ++k)
    {
        std::vector<double> s ((size_t) n), c ((size_t) n);
        for (int l = 0; l < n; ++l)
        {
            const auto window = 0.5 - 0.5 * std::cos (twoPi * l / n);
            s[(size_t) l] = std::sin (l * twoPi * k / n) * window;
            c[(size_t) l] = std::cos (l * twoPi * k / n) * window;
        }
        sines.push_back (std::move (s));
        cosines.push_back (std::move (c));
    }
}

void BandFilterbank::magnitudes (const double* block, double* output) const
{
    for (size_t j = 0; j < sines.size(); ++j)
    {
        double re = 0.0, im = 0.0;
        for (int l = 0; l < blockLength; ++l)
        {
            re += block[l] * sines[j][(size_t) l];
            im += block[l] * cosines[j][(size_t) l];
        }
        output[j] = std::sqrt (re * re + im * im);
    }
}

// The initialisers depend on the declaration order in the class: the sizes come first, then the
// banks built from them, then the buffers sized by the banks. At 44.1 kHz a block is 481 samples
// and a step 240. Both banks share one magnitude buffer, so it takes the larger size.
SecondOpinionEstimator::SecondOpinionEstimator (float rate)
    : sampleRate (rate),
      blockSize ((int) (rate * 6.0f / 550.0f)),
      stepSize (blockSize / 2),
      lowBank (blockSize, rate, lowBandLowestHz, lowBandHighestHz),
      highBank (blockSize, rate, highBandLowestHz, highBandHighestHz),
      blockBuffer ((size_t) blockSize, 0.0),
      stepBuffer ((size_t) stepSize, 0.0),
      magnitudes ((size_t) std::max (lowBank.size(), highBank.size()), 0.0),
      lowPrevious ((size_t) lowBank.size(), 0.0),
      highPrevious ((size_t) highBank.size(), 0.0)
{
}

void SecondOpinionEstimator::setBpmRange (double minimumBpm, double maximumBpm)
{
    minBpm = minimumBpm;
    maxBpm = maximumBpm;
}

// Fewer than stepSize samples are pending between calls, and they go in front of the new ones, so
// how the caller splits the signal does not change the blocks.
void SecondOpinionEstimator::process (const float* samples, int count)
{
    // The block holds older samples up to here and the newest step after it. In the first block
    // the older part is still zeros.
    const int stepStart = blockSize - stepSize;
    int used = 0;
    while (count - used + pendingCount >= stepSize)
    {
        std::copy (stepBuffer.begin(), stepBuffer.begin() + pendingCount, blockBuffer.begin() + stepStart);
        const int fresh = stepSize - pendingCount;
        for (int i = 0; i < fresh; ++i)
            blockBuffer[(size_t) (stepStart + pendingCount + i)] = samples[used + i];
        used += fresh;
        pendingCount = 0;

        analyseBlock();
        // The block's second half becomes the first half of the next one.
        std::move (blockBuffer.begin() + stepSize, blockBuffer.end(), blockBuffer.begin());
    }
    for (; used < count; ++used)
        stepBuffer[(size_t) pendingCount++] = samples[used];
}

// Appends exactly one value to each of the three series. They must stay equally long, because the
// estimate takes its frame count from one of them.
void SecondOpinionEstimator::analyseBlock()
{
    double sumSquares = 0.0;
    for (const auto v : blockBuffer)
        sumSquares += v * v;
    rmsSeries.push_back (std::sqrt (sumSquares / blockSize));

    const auto flux = [&] (const BandFilterbank& bank, std::vector<double>& previous, std::vector<double>& series) {
        bank.magnitudes (blockBuffer.data(), magnitudes.data());
        double sum = 0.0;
        for (int j = 0; j < bank.size(); ++j)
        {
            // The absolute value makes a drop in a bin's energy count as much as a rise. The
            // previous magnitudes start at 0, so the first block counts in full.
            sum += std::sqrt (std::abs (magnitudes[(size_t) j] * magnitudes[(size_t) j] - previous[(size_t) j] * previous[(size_t) j]));
            previous[(size_t) j] = magnitudes[(size_t) j];
        }
        series.push_back (sum);
    };
    flux (lowBank, lowPrevious, lowFlux);
    flux (highBank, highPrevious, highFlux);
}

// Averages the best value in each metrical window of the lag, so short lags with more windows gain
// nothing by their number. With 3207 acf values, lag 92 uses multiples 1, 4, 8, 16 and 32; 64
// would run past the end.
double SecondOpinionEstimator::combAcrossMetre (const std::vector<double>& acf, int lag) const
{
    const int acfLength = (int) acf.size();
    double sum = 0.0;
    int contributions = 0;
    for (int multiple = 1;; multiple = nextMultiple (multiple, beatsPerBar))
    {
        int from = 0, width = 0;
        if (! metreWindow (lag, multiple, acfLength, from, width))
            break;
        auto best = acf[(size_t) from];
        for (int i = from + 1; i < from + width; ++i)
            best = std::max (best, acf[(size_t) i]);
        sum += best;
        ++contributions;
    }
    return contributions > 0 ? sum / contributions : 0.0;
}

double SecondOpinionEstimator::refinedTempo (const std::vector<double>& acf, int lag, double hopsPerSecond) const
{
    // The longer multiples pin the period down finer: each accepted one divides
    // its refined peak position by its multiple.
    const int acfLength = (int) acf.size();
    double position = lag, best = 0.0;
    for (int multiple = 1; multiple <= longestRefinedMultiple; multiple = nextMultiple (multiple, beatsPerBar))
    {
        int from = 0, width = 0;
        if (! metreWindow (lag, multiple, acfLength, from, width))
            break;
        int index = from;
        double value = 0.0;
        for (int i = from; i < from + width; ++i)
            if (acf[(size_t) i] > value)
            {
                value = acf[(size_t) i];
                index = i;
            }
        // A longer multiple replaces the position only when its peak exceeds 0.9 of the best so
        // far, so a weak, distant peak cannot spoil the estimate. A window with nothing above 0 is
        // passed over.
        if (value > refineAcceptShare * best)
        {
            double p = index;
            // A parabola through a strict local peak and its two neighbours places the top between
            // lags. A maximum at a window edge that is no such peak stays on its whole lag.
            if (index > 0 && index < acfLength - 1 && acf[(size_t) index - 1] < acf[(size_t) index] && acf[(size_t) index] > acf[(size_t) index + 1])
            {
                const auto c = acf[(size_t) index - 1] - 2.0 * acf[(size_t) index] + acf[(size_t) index + 1];
                if (c != 0.0)
                    p += 0.5 * (acf[(size_t) index - 1] - acf[(size_t) index + 1]) / c;
            }
            // At 183.75 hops per second, lag 92 alone means 119.84 BPM. A peak at 1470 for
            // multiple 16 gives 1470 / 16 = 91.875, which is 120 BPM.
            position = p / multiple;
            best = std::max (best, value);
        }
    }
    return hopsPerSecond * 60.0 / position;
}

double SecondOpinionEstimator::estimate()
{
    if (pendingCount > 0)
    {
        // The last partial step, padded with silence, is analysed once.
        const int stepStart = blockSize - stepSize;
        std::copy (stepBuffer.begin(), stepBuffer.begin() + pendingCount, blockBuffer.begin() + stepStart);
        std::fill (blockBuffer.begin() + stepStart + pendingCount, blockBuffer.end(), 0.0);
        pendingCount = 0;
        analyseBlock();
    }

    candidates.clear();
    const double hopsPerSecond = (double) (sampleRate / (float) stepSize);
    const int analysed = (int) lowFlux.size();

    // Room for sixteen beats at the slowest tempo: 3207 hops for 55 BPM at 44.1 kHz. Short audio
    // halves this until it fits, dropping the longer multiples first; with no blocks at all it
    // reaches 0 and the check below returns.
    auto acfLength = (int) (60.0 / (minBpm / (4 * beatsPerBar)) * hopsPerSecond + 0.5);
    while (acfLength > analysed)
        acfLength /= 2;

    std::vector<double> acf ((size_t) acfLength, 0.0);
    {
        const auto low = unbiasedAutocorrelation (lowFlux, acfLength);
        const auto high = unbiasedAutocorrelation (highFlux, acfLength);
        const auto level = unbiasedAutocorrelation (rmsSeries, acfLength);
        for (int i = 0; i < acfLength; ++i)
            acf[(size_t) i] = low[(size_t) i] + highFluxWeight * high[(size_t) i] + rmsWeight * level[(size_t) i];
    }

    const auto minLag = (int) (60.0 / maxBpm * hopsPerSecond + 0.5);
    const auto maxLag = (int) (60.0 / minBpm * hopsPerSecond + 0.5);
    if (acfLength < maxLag)
        return 0.0;

    std::vector<double> comb ((size_t) (maxLag - minLag + 1));
    for (int n = 0; n < (int) comb.size(); ++n)
        comb[(size_t) n] = combAcrossMetre (acf, minLag + n);

    // The series are never negative, so their autocorrelations sit on a high floor. Stretching the
    // scores to 0..1 removes it before the preference multiplies them; a flat comb is left as it
    // is.
    const auto [lowest, highest] = std::minmax_element (comb.begin(), comb.end());
    const auto bottom = *lowest, top = *highest;
    if (top > bottom)
        for (auto& v : comb)
            v = (v - bottom) / (top - bottom);

    for (int n = 0; n < (int) comb.size(); ++n)
    {
        const auto bpm = hopsPerSecond * 60.0 / (minLag + n);
        const auto width = bpm < preferredBpm ? preferenceWidthBelowBpm : preferenceWidthAboveBpm;
        // The weight is 1 at 130 BPM and about 0.5 at both 55 and 190, since 75 / 100 and 60 / 80
        // are both 0.75. The floor at 0 stops distant tempi from going negative.
        comb[(size_t) n] *= std::max (0.0, 1.0 - std::pow (std::abs (preferredBpm - bpm) / width, preferenceExponent));
    }

    std::vector<int> peaks;
    // Only strict peaks inside the range count: a score still rising at either end may belong to a
    // tempo outside it.
    for (int n = 1; n + 1 < (int) comb.size(); ++n)
        if (comb[(size_t) n] > comb[(size_t) n - 1] && comb[(size_t) n] > comb[(size_t) n + 1])
            peaks.push_back (n);
    if (peaks.empty())
        return 0.0;
    // Equal scores put the longer lag, the slower tempo, first, which keeps the order fixed
    // although std::sort is not stable.
    std::sort (peaks.begin(), peaks.end(), [&] (int a, int b) {
        return comb[(size_t) a] != comb[(size_t) b] ? comb[(size_t) a] > comb[(size_t) b] : a > b;
    });

    // Peaks whose refined tempi land on the same half BPM are one candidate.
    std::vector<int> keys;
    for (const auto n : peaks)
    {
        const auto bpm = refinedTempo (acf, minLag + n, hopsPerSecond);
        // 119.8 and 120.2 BPM both give key 240, while 120.3 gives 241. The peaks come strongest
        // first, so the strongest of a group is the one kept.
        const auto key = (int) std::round (2.0 * bpm);
        if (std::find (keys.begin(), keys.end(), key) == keys.end())
        {
            keys.push_back (key);
            candidates.push_back (bpm);
        }
    }
    return candidates.front();
}

SecondOpinionResult runSecondOpinion (const std::vector<float>& samples, double sampleRateHz, double minimumBpm, double maximumBpm,
                                      const std::function<bool()>& watchdog)
{
    SecondOpinionResult result;
    // The negated comparisons also turn away NaN, which a plain "≤ 0" test would let through.
    if (samples.empty() || ! (sampleRateHz > 0.0) || ! (minimumBpm > 0.0) || ! (minimumBpm < maximumBpm))
        return result;

    SecondOpinionEstimator estimator ((float) sampleRateHz);
    estimator.setBpmRange (minimumBpm, maximumBpm);
    for (size_t offset = 0; offset < samples.size(); offset += feedBlockSamples)
    {
        if (watchdog && watchdog())
        {
            result.timedOut = true;
            return result;
        }
        // The estimator carries partial steps over, so these cuts set how often the watchdog is
        // asked and not what is measured.
        estimator.process (samples.data() + offset, (int) std::min<size_t> (feedBlockSamples, samples.size() - offset));
    }

    const auto bpm = estimator.estimate();
    result.bpm = std::isfinite (bpm) && bpm > 0.0 ? bpm : 0.0;
    result.candidates = estimator.candidateList();
    return result;
}

} // namespace quorvalen
