/*
 * Turns audio into an onset envelope, one value per hop, and measures beat periods and grids
 * against it. Detrending removes the local level, autocorrelation finds a beat lag in frames, and
 * folding the envelope at a period finds an anchor. The grid functions then look for a peak near
 * each grid beat, either to report how far the peaks sit from the grid or to fit a new grid
 * through the rises that lead up to them. The functions share no state; framesPerSecond has to
 * match the hop the envelope was made with, because it alone converts frames to seconds.
 */
#include "library/tempo/OnsetEnvelope.h"

#include "library/tempo/BeatGridFit.h"
#include "library/tempo/OnsetDetectionFunction.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace quorvalen
{
namespace
{
constexpr int detectorFrameSamples = 1024;
constexpr int shortestEnvelopeFrames = 16;
constexpr double flatCurvature = 1.0e-12;

constexpr double shortestDetrendPeriodSec = 0.3;
constexpr double longestDetrendPeriodSec = 1.2;
constexpr double defaultDetrendPeriodSec = 0.5;
constexpr long narrowestDetrendHalf = 3;

constexpr int fewestPhaseOffsets = 8;
constexpr int fewestRefitPairs = 8;
constexpr int fewestRefitPairsPerPass = 6;
constexpr double refitHalfWidthSec = 0.12;
constexpr double riseLookBackSec = 0.12;
constexpr double riseFraction = 0.75;
constexpr double valleyClimbShare = 0.05;
constexpr double smallestRiseShare = 0.02;
constexpr double flatStep = 1.0e-12;

/** j + δ of the parabola through the three values around j; δ is 0 when the
    values are flat and dropped when it would leave the neighbours. */
double refinedPosition (double before, double at, double after, double j)
{
    // Values 2, 4, 3 around frame 10 give c = −3 and δ = 0.5 × (2 − 3) / −3 ≈ 0.17, so the peak
    // sits at 10.17, towards the larger neighbour. When the middle value is the largest, δ stays
    // within half a frame.
    const auto c = before - 2.0 * at + after;
    if (std::abs (c) <= flatCurvature)
        return j;
    const auto delta = 0.5 * (before - after) / c;
    return std::abs (delta) > 1.0 ? j : j + delta;
}

// Needs a neighbour on both sides of j, which strongestPeakNear guarantees for the frames it
// returns.
double refinedPeak (const std::vector<double>& e, int j)
{
    return refinedPosition (e[(size_t) j - 1], e[(size_t) j], e[(size_t) j + 1], j);
}

/** The first largest local peak above 0 in the frames around t, or -1. */
int strongestPeakNear (const std::vector<double>& e, double framesPerSecond, double t, double halfWidthSec)
{
    const int n = (int) e.size();
    // Clamping to 1 and n − 2 keeps both neighbours of every tested frame inside the envelope.
    const int lo = std::max ((int) std::floor ((t - halfWidthSec) * framesPerSecond), 1);
    const int hi = std::min ((int) std::ceil ((t + halfWidthSec) * framesPerSecond), n - 2);
    if (hi <= lo)
        return -1;
    int best = -1;
    for (int j = lo; j <= hi; ++j)
    {
        const auto v = e[(size_t) j];
        // Strict on the left and not on the right, so a plateau such as 1, 3, 3, 1 counts once, at
        // its first frame.
        if (v > 0.0 && v > e[(size_t) j - 1] && v >= e[(size_t) j + 1] && (best < 0 || v > e[(size_t) best]))
            best = j;
    }
    return best;
}

/** Calls visit (k, t) for every grid beat from time 0 to the end of the envelope. */
template <typename Visit>
void forEachGridBeat (double durationSec, double periodSec, double anchorSec, Visit&& visit)
{
    // Starts at the first whole k whose beat is not before time 0, and k may be negative: anchor
    // 1.2 with period 0.5 starts at k = −2, t = 0.2. The period must be above 0, as the callers
    // check, because the loop ends only when t grows past the duration.
    for (int k = (int) std::ceil (-anchorSec / periodSec);; ++k)
    {
        const auto t = k * periodSec + anchorSec;
        if (t > durationSec)
            break;
        // Rounding in the division above can leave the first beat a hair below 0.
        if (t >= 0.0)
            visit (k, t);
    }
}

/** Least-squares line of time on k over the pairs accepted; false when too few
    or the slope is no beat period. */
bool fitLine (const std::vector<std::pair<int, double>>& pairs, double periodSec, double anchorSec, bool onlyNearGrid, double& slope,
              double& intercept, int& used)
{
    GridLineSums line;
    for (const auto& [k, t] : pairs)
        if (! onlyNearGrid || std::abs (t - (k * periodSec + anchorSec)) <= periodSec / 4.0)
            line.add (k, t);
    used = line.count;
    return used >= fewestRefitPairsPerPass && line.solve (slope, intercept);
}
} // namespace

std::vector<double> onsetEnvelope (const std::vector<float>& samples, int hopSamples)
{
    std::vector<double> envelope;
    if (samples.empty() || hopSamples < 1)
        return envelope;

    OnsetDetectionFunction detector (hopSamples, detectorFrameSamples);
    // A trailing partial hop is dropped: 1,000 samples at a hop of 256 give 3 frames.
    const auto frames = samples.size() / (size_t) hopSamples;
    envelope.reserve (frames);
    std::vector<double> hop ((size_t) hopSamples);
    for (size_t k = 0; k < frames; ++k)
    {
        std::copy (samples.begin() + (long) (k * (size_t) hopSamples), samples.begin() + (long) ((k + 1) * (size_t) hopSamples), hop.begin());
        // The detector compares each frame with the ones before it, so the hops must be fed in
        // order and without gaps.
        const auto value = detector.nextSample (hop.data());
        // A non-finite value becomes 0 here, because a single NaN would spoil the means, sums and
        // median ordering that later steps build on the envelope.
        envelope.push_back (std::isfinite (value) && value > 0.0 ? value : 0.0);
    }
    return envelope;
}

std::vector<double> detrendEnvelope (const std::vector<double>& e, double framesPerSecond, double periodSec)
{
    const auto n = (long) e.size();
    if (n < shortestEnvelopeFrames || framesPerSecond <= 0.0)
        return e;

    const auto p = periodSec > 0.0 ? std::clamp (periodSec, shortestDetrendPeriodSec, longestDetrendPeriodSec) : defaultDetrendPeriodSec;
    // The window reaches one beat period to each side: 0.5 s at 100 frames per second gives half =
    // 50, a window of 101 frames.
    auto half = std::max (narrowestDetrendHalf, std::lround (p * framesPerSecond));
    if (2 * half + 1 > n)
        half = (n - 1) / 2;

    std::vector<double> out ((size_t) n), window;
    for (long i = 0; i < n; ++i)
    {
        // Near the ends the window is cut short rather than padded, so no invented values enter
        // the median.
        const auto from = std::max (0L, i - half), to = std::min (i + half, n - 1);
        window.assign (e.begin() + from, e.begin() + to + 1);
        const auto middle = window.begin() + (long) (window.size() / 2);
        // The median barely notices a few tall onsets, so what is subtracted is the level between
        // them. With an even count this is the upper of the two middle values.
        std::nth_element (window.begin(), middle, window.end());
        out[(size_t) i] = std::max (e[(size_t) i] - *middle, 0.0);
    }
    return out;
}

// Returns a fractional lag in frames, or 0 when no peak lies strictly inside lo..hi. An expected
// lag above 1 turns on a weighting that is largest at that lag; at 1 or below the raw correlation
// decides.
double autocorrelationLag (const std::vector<double>& e, int lo, int hi, double expected)
{
    const int n = (int) e.size();
    if (n < hi + 4 || lo < 1 || hi <= lo)
        return 0.0;

    // Without removing the mean, the envelope's constant level would add a similar large score to
    // every lag and hide the peaks.
    double mean = 0.0;
    for (const auto v : e)
        mean += v;
    mean /= n;
    std::vector<double> r ((size_t) n);
    for (int k = 0; k < n; ++k)
        r[(size_t) k] = e[(size_t) k] - mean;

    std::vector<double> a ((size_t) (hi - lo + 1));
    for (int lag = lo; lag <= hi; ++lag)
    {
        double sum = 0.0;
        for (int k = 0; k + lag < n; ++k)
            sum += r[(size_t) k] * r[(size_t) (k + lag)];
        // Longer lags have fewer products to sum, so dividing by their number keeps short lags
        // from winning on count alone.
        auto value = sum / (n - lag);
        // Rayleigh prior: the doubled and halved lags of a pulse train score as
        // well as its own; this keeps the search on the expected one.
        if (expected > 1.0)
            value *= (lag / (expected * expected)) * std::exp (-(double) lag * lag / (2.0 * expected * expected));
        a[(size_t) (lag - lo)] = value;
    }

    int best = 0;
    auto bestValue = -std::numeric_limits<double>::infinity();
    for (int j = 0; j < (int) a.size(); ++j)
        if (a[(size_t) j] > bestValue)
        {
            bestValue = a[(size_t) j];
            best = j;
        }
    // A maximum at either end may belong to a slope that continues outside the range, and it lacks
    // a neighbour for the refinement below.
    if (best <= 0 || best >= hi - lo)
        return 0.0;
    return lo + refinedPosition (a[(size_t) best - 1], a[(size_t) best], a[(size_t) best + 1], best);
}

double envelopeCombPhase (const std::vector<double>& e, double framesPerSecond, double periodSec, double fallbackAnchorSec)
{
    if (e.empty() || framesPerSecond <= 0.0 || periodSec <= 0.0)
        return fallbackAnchorSec;
    // The fold needs a whole number of frames, and at least 2 so that there are phases to choose
    // between.
    const auto lag = std::max (std::lround (framesPerSecond * periodSec), 2L);
    const auto n = (long) e.size();
    if (n < 2 * lag)
        return fallbackAnchorSec;

    std::vector<double> s ((size_t) lag, 0.0);
    long best = 0;
    auto bestValue = -std::numeric_limits<double>::infinity();
    for (long i = 0; i < lag; ++i)
    {
        // Adds up every frame that shares phase i, so onsets recurring at this period pile up in
        // one sum while scattered ones spread out.
        for (long j = i; j < n; j += lag)
            s[(size_t) i] += e[(size_t) j];
        if (s[(size_t) i] > bestValue)
        {
            bestValue = s[(size_t) i];
            best = i;
        }
    }
    // Phases are circular, so the neighbours wrap: with lag 86, phase 0 lies between 85 and 1. The
    // refined position can therefore fall up to half a frame below 0.
    const auto position = refinedPosition (s[(size_t) ((best - 1 + lag) % lag)], s[(size_t) best], s[(size_t) ((best + 1) % lag)], (double) best);
    return position / framesPerSecond;
}

bool measurePhaseOffsets (const std::vector<double>& e, double framesPerSecond, double periodSec, double anchorSec, double maximumHalfWidthSec,
                          PhaseOffsets& offsets)
{
    // Cleared before any check, so a false return never leaves an earlier measurement behind.
    offsets = {};
    const int n = (int) e.size();
    if (n < shortestEnvelopeFrames || framesPerSecond <= 0.0 || periodSec <= 0.0 || maximumHalfWidthSec <= 0.0)
        return false;

    // A quarter period at most keeps the windows of adjacent beats apart, so one peak is not
    // matched to two beats.
    const auto halfWidth = std::min (periodSec / 4.0, maximumHalfWidthSec);
    std::vector<double> found;
    forEachGridBeat (n / framesPerSecond, periodSec, anchorSec, [&] (int, double t) {
        const auto j = strongestPeakNear (e, framesPerSecond, t, halfWidth);
        // A beat with no peak nearby adds nothing. The offset is positive when the peak comes
        // after the beat.
        if (j >= 0)
            found.push_back (refinedPeak (e, j) / framesPerSecond - t);
    });

    const int m = (int) found.size();
    if (m < fewestPhaseOffsets)
        return false;
    std::sort (found.begin(), found.end());
    // With 9 offsets the median is entry 4 and the quartiles are entries 2 and 6, so a few far-off
    // matches hardly move either figure.
    offsets.medianSec = found[(size_t) (m / 2)];
    offsets.interquartileSec = found[(size_t) (3 * m / 4)] - found[(size_t) (m / 4)];
    offsets.matched = m;
    return true;
}

// Walks back from the peak at frame a to the valley before it, then returns the fractional frame
// where the envelope crosses the given fraction of the climb. Without a clear climb it returns b,
// the caller's own peak position.
double onsetRisePosition (const std::vector<double>& e, int a, double b, double framesPerSecond, double fraction)
{
    const int n = (int) e.size();
    if (a < 1 || a >= n || framesPerSecond <= 0.0 || fraction <= 0.0 || fraction >= 1.0)
        return b;
    const int lo = std::max (a - (int) std::ceil (framesPerSecond * riseLookBackSec), 0);
    if (a - 1 < lo)
        return b;

    const auto peak = e[(size_t) a];
    int valley = a;
    for (int i = a - 1; i >= lo; --i)
    {
        // Equal values move the valley back too, so it ends at the start of a flat floor. Bumps of
        // up to 5% of the peak do not stop the walk.
        if (e[(size_t) i] <= e[(size_t) valley])
            valley = i;
        else if (e[(size_t) i] - e[(size_t) valley] > valleyClimbShare * std::abs (peak))
            break;  // climbing into an earlier event
    }
    if (valley == a)
        return b;
    const auto rise = peak - e[(size_t) valley];
    // On so small a climb the crossing would follow ripple rather than an onset; this also catches
    // an all-zero stretch.
    if (rise <= smallestRiseShare * std::abs (peak))
        return b;

    const auto level = e[(size_t) valley] + rise * fraction;
    // Searching back from the peak picks the last crossing before it. For 2, 4, 9, 10 at frames 10
    // to 13 and a fraction of 0.75 the level is 8, crossed at 11 + 4 / 5 = 11.8.
    for (int j = a; j > valley; --j)
    {
        const auto below = e[(size_t) j - 1], above = e[(size_t) j];
        if (below <= level && level <= above)
        {
            const auto step = above - below;
            const auto crossing = (j - 1) + (step <= flatStep ? 0.0 : (level - below) / step);
            // A refined peak can lie before frame a, so the cap keeps the rise from landing after
            // it.
            return std::min (crossing, b);
        }
    }
    return b;
}

bool refitGridToOnsets (const std::vector<double>& e, double framesPerSecond, double latencySec, double periodSec, double anchorSec,
                        GridRefit& refit)
{
    refit.matched = 0;
    const int n = (int) e.size();
    if (n < shortestEnvelopeFrames || framesPerSecond <= 0.0 || periodSec <= 0.0)
        return false;

    const auto halfWidth = std::min (refitHalfWidthSec, periodSec / 4.0);
    std::vector<std::pair<int, double>> pairs;
    forEachGridBeat (n / framesPerSecond, periodSec, anchorSec, [&] (int k, double t) {
        const auto j = strongestPeakNear (e, framesPerSecond, t, halfWidth);
        if (j >= 0)
        {
            // The time comes from the rise, not the peak, because a peak's delay after the start
            // of the climb varies with the shape of the onset.
            const auto rise = onsetRisePosition (e, j, refinedPeak (e, j), framesPerSecond, riseFraction);
            // latencySec is taken off the measured time only; the peak search above is centred on
            // the uncorrected beat time.
            pairs.emplace_back (k, rise / framesPerSecond - latencySec);
        }
    });
    if ((int) pairs.size() < fewestRefitPairs)
        return false;

    double slope = 0.0, intercept = 0.0, secondSlope = 0.0, secondIntercept = 0.0;
    int used = 0;
    // The first line takes every pair, and the second drops those more than a quarter period from
    // it. The indices stay those of the incoming grid, so the new anchor is still the time of its
    // beat 0.
    if (! fitLine (pairs, periodSec, anchorSec, false, slope, intercept, used))
        return false;
    if (! fitLine (pairs, slope, intercept, true, secondSlope, secondIntercept, used))
        return false;
    // Written only after both fits succeed; on failure the caller's period and anchor in refit
    // stay as they were, with matched at 0.
    refit = { secondSlope, secondIntercept, used };
    return true;
}

} // namespace quorvalen
