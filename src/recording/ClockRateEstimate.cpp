#include "recording/ClockRateEstimate.h"

#include <juce_core/juce_core.h>

#include <cmath>

namespace quorvalen
{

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
    fit.sigma = std::sqrt (squares / (k - 2));
    fit.sxx = sxx;
    fit.count = k;
    fit.valid = true;
    return fit;
}

ClockRateEstimate estimateClockRate (const SampleClockHistory& history)
{
    // Fixed tables: this runs at the end of a take and allocates nothing.
    thread_local SampleClockHistory::Points points;
    thread_local std::array<double, SampleClockHistory::capacity> x, y;
    thread_local std::array<bool, SampleClockHistory::capacity> mask;

    ClockRateEstimate estimate;
    const auto n = history.copyPublished (points);
    const auto ticksPerSecond = (double) juce::Time::getHighResolutionTicksPerSecond();
    if (n < minimumClockPairs || ! (ticksPerSecond > 0.0))
        return estimate;

    for (int i = 0; i < n; ++i)
    {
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
    estimate.uncertaintyPpm = fit.sxx > 0.0 ? fit.sigma / std::sqrt (fit.sxx) * 1.0e6 / estimate.rate : 0.0;
    estimate.pointCount = fit.count;
    estimate.valid = true;
    return estimate;
}

} // namespace quorvalen
