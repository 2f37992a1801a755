/*
 * Measures how fast a device's sample clock runs against the high-resolution tick clock, by
 * fitting a line through pairs of tick time and sample position. The other estimates pick a run of
 * pairs (a time span, the overlap of two clocks, the stretch around a moment) and hand it to the
 * same fit, which drops outliers once. Results carry a valid flag that stays false when pairs are
 * too few or the line does not rise. Further helpers convert between ticks and samples, from a
 * nearby pair and a nominal rate or along a fitted line. Work tables are thread-local, so threads
 * do not share them.
 */
#include "recording/ClockRateEstimate.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>

namespace quorvalen
{

// Least squares over the pairs whose mask is true: the first pass finds the means, the second the
// sums around them, the third the scatter of the residuals.
ClockLineFit fitClockLine (const double* x, const double* y, const bool* mask, int n)
{
    ClockLineFit fit;
    int k = 0;
    double sumX = 0.0, sumY = 0.0;
    for (int i = 0; i < n; ++i)
        if (mask[i])
        {
            ++k;
            sumX += x[i];
            sumY += y[i];
        }
    if (k < minimumClockPairs)
        return fit;

    const auto meanX = sumX / k, meanY = sumY / k;
    double sxy = 0.0, sxx = 0.0;
    for (int i = 0; i < n; ++i)
        if (mask[i])
        {
            sxy += (y[i] - meanY) * (x[i] - meanX);
            sxx += (x[i] - meanX) * (x[i] - meanX);
        }
    // All x alike leave the slope undefined; the fit stays invalid.
    if (! (sxx > 0.0))
        return fit;

    fit.slope = sxy / sxx;
    fit.intercept = meanY - fit.slope * meanX;
    double squares = 0.0;
    for (int i = 0; i < n; ++i)
        if (mask[i])
        {
            const auto residual = y[i] - (fit.slope * x[i] + fit.intercept);
            squares += residual * residual;
        }
    // Slope and intercept use up two degrees of freedom, so minimumClockPairs must stay above 2
    // for this division.
    fit.sigma = std::sqrt (squares / (k - 2));
    fit.sxx = sxx;
    fit.count = k;
    fit.valid = true;
    return fit;
}

ClockRateEstimate estimateClockRate (const SampleClockHistory& history)
{
    thread_local SampleClockHistory::Points points;
    return estimateClockRate (points.data(), history.copyPublished (points));
}

ClockRateEstimate estimateClockRate (const SampleClockHistory::Point* points, int count)
{
    // Fixed tables: this runs at the end of a take and allocates nothing.
    thread_local std::array<double, SampleClockHistory::capacity> x, y;
    thread_local std::array<bool, SampleClockHistory::capacity> mask;

    ClockRateEstimate estimate;
    const auto n = std::min (count, SampleClockHistory::capacity);
    const auto ticksPerSecond = (double) juce::Time::getHighResolutionTicksPerSecond();
    if (n < minimumClockPairs || ! (ticksPerSecond > 0.0))
        return estimate;

    for (int i = 0; i < n; ++i)
    {
        // Subtracting the first pair before converting to double keeps digits that large absolute
        // counts would lose.
        x[(size_t) i] = (double) (points[(size_t) i].ticks - points[0].ticks) / ticksPerSecond;
        y[(size_t) i] = (double) (points[(size_t) i].samplePosition - points[0].samplePosition);
        mask[(size_t) i] = true;
    }
    estimate.spanSeconds = x[(size_t) n - 1];
    if (! (estimate.spanSeconds > 0.0))
        return estimate;

    auto fit = fitClockLine (x.data(), y.data(), mask.data(), n);
    if (! fit.valid)
        return estimate;

    // One round of outlier removal: with a sigma of 2 samples, a pair 7 samples off the line is
    // dropped and one 5 off stays. If too few pairs would remain, the first fit stands.
    if (fit.sigma > 0.0)
    {
        int masked = 0;
        for (int i = 0; i < n; ++i)
            if (std::abs (y[(size_t) i] - (fit.slope * x[(size_t) i] + fit.intercept)) > 3.0 * fit.sigma)
            {
                mask[(size_t) i] = false;
                ++masked;
            }
        if (masked > 0 && n - masked >= minimumClockPairs)
            if (const auto refit = fitClockLine (x.data(), y.data(), mask.data(), n); refit.valid)
                fit = refit;
    }

    if (! (fit.slope > 0.0))
        return estimate;
    estimate.rate = fit.slope;
    estimate.originTicks = points[0].ticks;
    estimate.originSamples = points[0].samplePosition;
    estimate.interceptSamples = fit.intercept;
    // The slope's standard error relative to the rate: sigma 2 and sxx 10000 give 0.02 Hz, about
    // 0.42 ppm at 48 kHz.
    estimate.uncertaintyPpm = fit.sxx > 0.0 ? fit.sigma / std::sqrt (fit.sxx) * 1.0e6 / estimate.rate : 0.0;
    estimate.pointCount = fit.count;
    estimate.valid = true;
    return estimate;
}

namespace
{
double ticksPerSecond()
{
    return (double) juce::Time::getHighResolutionTicksPerSecond();
}

/** The last pair at or before the condition's limit, or the first pair. */
template <typename IsAfter>
SampleClockHistory::Point pairBefore (const SampleClockHistory::Point* points, int count, IsAfter isAfter)
{
    auto base = points[0];
    for (int i = 1; i < count && ! isAfter (points[i]); ++i)
        base = points[i];
    return base;
}
} // namespace

// Extrapolates from the chosen pair at rateHz: 0.5 s after a pair at sample 96000, 48 kHz gives
// 120000. A moment before the first pair counts backwards from it, and without pairs fallbackTicks
// stands for sample 0.
double samplePositionAtTicks (const SampleClockHistory::Point* points, int count, int64_t ticks, double rateHz,
                              int64_t fallbackTicks)
{
    const auto base = count > 0 ? pairBefore (points, count, [ticks] (const auto& p) { return p.ticks > ticks; })
                                : SampleClockHistory::Point { 0, fallbackTicks };
    return (double) base.samplePosition + (double) (ticks - base.ticks) / ticksPerSecond() * rateHz;
}

// The reverse direction, with the base pair chosen by sample position; rateHz must not be zero.
double ticksMsAtSample (const SampleClockHistory::Point* points, int count, int64_t sample, double rateHz,
                        int64_t fallbackTicks)
{
    const auto base = count > 0 ? pairBefore (points, count, [sample] (const auto& p) { return p.samplePosition > sample; })
                                : SampleClockHistory::Point { 0, fallbackTicks };
    return (double) base.ticks * 1000.0 / ticksPerSecond() + (double) (sample - base.samplePosition) * 1000.0 / rateHz;
}

ClockRateEstimate estimateClockRateBetween (const SampleClockHistory::Point* points, int count, int64_t fromTicks,
                                            int64_t toTicks)
{
    // The pairs are in time order: the span is one run of them.
    int first = 0;
    while (first < count && points[first].ticks < fromTicks)
        ++first;
    int end = first;
    while (end < count && points[end].ticks <= toTicks)
        ++end;
    return estimateClockRate (points + first, end - first);
}

ClockComparison compareClocksOverSharedSpan (const SampleClockHistory::Point* first, int firstCount,
                                             const SampleClockHistory::Point* second, int secondCount)
{
    ClockComparison comparison;
    if (firstCount < 1 || secondCount < 1)
        return comparison;
    // Both clocks are judged over the time they share. Without an overlap the runs come out empty
    // and the comparison invalid.
    const auto fromTicks = std::max (first[0].ticks, second[0].ticks);
    const auto toTicks = std::min (first[firstCount - 1].ticks, second[secondCount - 1].ticks);
    comparison.first = estimateClockRateBetween (first, firstCount, fromTicks, toTicks);
    comparison.second = estimateClockRateBetween (second, secondCount, fromTicks, toTicks);
    comparison.valid = comparison.first.valid && comparison.second.valid;
    if (comparison.valid)
    {
        // An error in the tick clock's own rate cancels in the ratio. Positive means the first
        // clock is faster: 48000.48 against 48000 Hz is 10 ppm.
        comparison.driftPpm = (comparison.first.rate / comparison.second.rate - 1.0) * 1.0e6;
        comparison.uncertaintyPpm = std::hypot (comparison.first.uncertaintyPpm, comparison.second.uncertaintyPpm);
    }
    return comparison;
}

ClockRateEstimate estimateClockRateAround (const SampleClockHistory::Point* points, int count, int64_t centreTicks,
                                           double halfWidthSeconds)
{
    thread_local SampleClockHistory::Points near;
    thread_local std::array<double, SampleClockHistory::capacity> paces;
    const auto halfWidthTicks = (int64_t) (halfWidthSeconds * ticksPerSecond());
    int n = 0;
    for (int i = 0; i < count && n < SampleClockHistory::capacity; ++i)
        if (std::abs (points[i].ticks - centreTicks) <= halfWidthTicks)
            near[(size_t) n++] = points[i];
    if (n < minimumClockPairs)
        return {};

    // The clock's usual pace (ticks per sample) between neighbouring pairs.
    int paceCount = 0;
    // Neighbours whose sample position did not advance are left out, as they would divide by zero
    // or give a negative pace.
    for (int i = 1; i < n; ++i)
        if (const auto samples = near[(size_t) i].samplePosition - near[(size_t) i - 1].samplePosition; samples > 0)
            paces[(size_t) paceCount++] = (double) (near[(size_t) i].ticks - near[(size_t) i - 1].ticks) / (double) samples;
    if (paceCount == 0)
        return {};
    // The median, unlike a mean, is hardly moved by a few skipped blocks.
    std::nth_element (paces.begin(), paces.begin() + paceCount / 2, paces.begin() + paceCount);
    const double pace = paces[(size_t) paceCount / 2];

    // Only the stretch the moment lies in: where the device skipped a block (or
    // its clock jumped), neighbouring pairs sit further apart in ticks than
    // their samples take, and a line across that step would misplace both sides.
    const auto isStep = [&] (int i)
    {
        const auto samples = (double) (near[(size_t) i].samplePosition - near[(size_t) i - 1].samplePosition);
        const auto ticks = (double) (near[(size_t) i].ticks - near[(size_t) i - 1].ticks);
        // For pairs 480 samples apart the tolerance is the time of 240 samples; a skipped block of
        // 480 doubles the tick gap and counts as a step.
        return std::abs (ticks - pace * samples) > 0.5 * pace * samples;
    };
    int centre = 0;
    for (int i = 1; i < n; ++i)
        if (std::abs (near[(size_t) i].ticks - centreTicks) < std::abs (near[(size_t) centre].ticks - centreTicks))
            centre = i;
    // isStep (i) judges the gap between i - 1 and i, hence first on the way down but last + 1 on
    // the way up.
    int first = centre, last = centre;
    while (first > 0 && ! isStep (first))
        --first;
    while (last + 1 < n && ! isStep (last + 1))
        ++last;
    // A stretch cut short by steps can hold too few pairs, which makes the estimate invalid.
    return estimateClockRate (near.data() + first, last - first + 1);
}

// With origin sample 1000, intercept 3 and 48 kHz, half a second after the origin is sample 25003.
double sampleOnClockLine (const ClockRateEstimate& clock, double ticks)
{
    return (double) clock.originSamples + clock.interceptSamples
           + clock.rate * (ticks - (double) clock.originTicks) / ticksPerSecond();
}

// Inverse of sampleOnClockLine; it divides by the rate, so pass a valid estimate.
double ticksOnClockLine (const ClockRateEstimate& clock, double sample)
{
    return (double) clock.originTicks
           + (sample - (double) clock.originSamples - clock.interceptSamples) / clock.rate * ticksPerSecond();
}

} // namespace quorvalen
