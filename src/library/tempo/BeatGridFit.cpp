/*
 * Fits a regular beat grid to measured beat times and scores how closely times sit on one. The fit
 * alternates two steps: each beat gets the whole index of its nearest grid line, then a
 * least-squares line of time on index gives a new period and anchor for the next pass to select
 * against. A starting anchor can come from the circular mean of the beats' phases. Nothing is kept
 * between calls, and times and periods are in seconds.
 */
#include "library/tempo/BeatGridFit.h"

#include <cmath>
#include <limits>

namespace quorvalen
{
namespace
{
constexpr double twoPi = 6.283185307179586476925286766559;
constexpr double vanishingSum = 1.0e-12;
constexpr int fitPasses = 3;
constexpr int fewestBeatsToFit = 6;
constexpr int fewestKeptInAPass = 4;

// Within this share of a period a beat counts as on the grid.
constexpr double onGridShare = 0.25;

/** Beat index on the grid, halves away from zero as std::round does. */
double gridIndex (double t, double periodSec, double anchorSec)
{
    return std::round ((t - anchorSec) / periodSec);
}
} // namespace

double circularBeatAnchor (const std::vector<double>& beatsSec, double periodSec)
{
    if (beatsSec.empty())
        return 0.0;
    const auto first = beatsSec.front();
    if (periodSec <= 0.0)
        return first;

    double s = 0.0, c = 0.0;
    for (const auto t : beatsSec)
    {
        const auto cycles = t / periodSec;
        const auto phase = twoPi * (cycles - std::floor (cycles));
        s += std::sin (phase);
        c += std::cos (phase);
    }
    // Phases that cancel, such as two beats half a period apart, leave only rounding noise in the
    // sums, and atan2 would turn that into an arbitrary angle.
    if (std::abs (s) < vanishingSum && std::abs (c) < vanishingSum)
        return first;

    auto theta = std::atan2 (s, c);
    if (theta < 0.0)
        theta += twoPi;
    // With period 0.5 and beats 0.98 and 1.54 the phases are 0.96 and 0.08 cycles, so the mean is
    // 0.02. This gives 0.5 + 0.01 = 0.51, and the second loop lifts it to 1.01, beside the first
    // beat.
    auto anchor = std::floor (first / periodSec) * periodSec + theta / twoPi * periodSec;
    while (anchor > first + periodSec / 2.0)
        anchor -= periodSec;
    while (anchor < first - periodSec / 2.0)
        anchor += periodSec;
    return anchor;
}

bool GridLineSums::solve (double& periodSec, double& anchorSec) const noexcept
{
    const auto n = (double) count;
    // Zero when all points share one index, since no slope follows from them: index 3 twice gives
    // 2 × 18 − 6 × 6 = 0.
    const auto d = n * sumKK - sumK * sumK;
    if (count == 0 || d <= 0.0)
        return false;
    const auto slope = (n * sumKT - sumT * sumK) / d;
    if (slope < shortestGridPeriodSec || slope > longestGridPeriodSec)
        return false;
    periodSec = slope;
    anchorSec = (sumT - slope * sumK) / n;
    return true;
}

bool fitBeatGrid (const std::vector<double>& beatsSec, double periodSec, double anchorSec, GridFit& fit)
{
    if ((int) beatsSec.size() < fewestBeatsToFit || periodSec <= 0.0)
        return false;

    auto period = periodSec, anchor = anchorSec;
    int kept = 0;
    for (int pass = 0; pass < fitPasses; ++pass)
    {
        GridLineSums line;
        for (const auto t : beatsSec)
        {
            const auto k = gridIndex (t, period, anchor);
            if (std::abs (t - (k * period + anchor)) <= period * onGridShare)
                line.add (k, t);
        }
        kept = line.count;
        if (kept < fewestKeptInAPass)
            return false;
        // The next pass selects its beats against this grid, so the indices it
        // assigns are the ones the residual below is measured with.
        const auto previousPeriod = period, previousAnchor = anchor;
        // Overwrites period and anchor, which is why the grid that selected this pass's beats was
        // copied first.
        if (! line.solve (period, anchor))
            return false;

        if (pass == fitPasses - 1)
        {
            double sumSquares = 0.0;
            for (const auto t : beatsSec)
            {
                // Repeats this pass's selection exactly, so the number of squares summed equals
                // kept, the divisor below. Only the distance is taken from the new line.
                const auto k = gridIndex (t, previousPeriod, previousAnchor);
                if (std::abs (t - (k * previousPeriod + previousAnchor)) <= previousPeriod * onGridShare)
                {
                    const auto d2 = t - (k * period + anchor);
                    sumSquares += d2 * d2;
                }
            }
            fit = { period, anchor, std::sqrt (sumSquares / kept), kept };
        }
    }
    return true;
}

GridResidual gridResidual (const std::vector<double>& beatsSec, double periodSec, double anchorSec)
{
    GridResidual result { std::numeric_limits<double>::infinity(), 0 };
    if (beatsSec.empty() || periodSec <= 0.0)
        return result;

    double sum = 0.0;
    for (const auto t : beatsSec)
    {
        // Beats further out than the share enter neither the sum nor the count, so a small rms may
        // rest on few beats; read it together with near.
        const auto d = t - (gridIndex (t, periodSec, anchorSec) * periodSec + anchorSec);
        if (std::abs (d) <= periodSec * onGridShare)
        {
            ++result.near;
            sum += d * d;
        }
    }
    if (result.near > 0)
        result.rmsSec = std::sqrt (sum / result.near);
    return result;
}

} // namespace quorvalen
