#pragma once

#include <vector>

namespace quorvalen
{

/** A regular beat grid (beats at anchorSec + k × periodSec for whole k) fitted to
    beat times, with the rms of the kept beats' distances from it. */
struct GridFit
{
    double periodSec = 0.0;
    double anchorSec = 0.0;
    double rmsSec = 0.0;
    int kept = 0;  // beats used by the last pass
};

/** How well beat times sit on a grid: the rms distance of the beats within a
    quarter period of it (+∞ when none is) and how many those are. */
struct GridResidual
{
    double rmsSec = 0.0;
    int near = 0;
};

/** The mean phase of the beats on a grid of this period (circular mean), placed
    within half a period of the first beat: beats exactly on a grid give the first
    beat. No beats: 0; a period ≤ 0: the first beat. Thread: any. */
double circularBeatAnchor (const std::vector<double>& beatsSec, double periodSec);

/** Least-squares grid through the beats, three passes, each keeping only beats
    within a quarter period of the previous grid, so stray beats stop pulling it.
    Returns false, leaving fit alone, with fewer than 6 beats, fewer than 4 kept in
    a pass or a period outside 0.05..2 s. Thread: any. */
bool fitBeatGrid (const std::vector<double>& beatsSec, double periodSec, double anchorSec, GridFit& fit);

GridResidual gridResidual (const std::vector<double>& beatsSec, double periodSec, double anchorSec);

/** Shortest and longest beat periods any grid fit accepts. */
constexpr double shortestGridPeriodSec = 0.05;
constexpr double longestGridPeriodSec = 2.0;

/** The sums of a least-squares line of beat time on grid index: its slope is
    the grid's period, its intercept the anchor. Thread: any. */
struct GridLineSums
{
    int count = 0;
    double sumK = 0.0, sumKK = 0.0, sumT = 0.0, sumKT = 0.0;

    void add (double k, double t) noexcept
    {
        ++count;
        sumK += k;
        sumKK += k * k;
        sumT += t;
        sumKT += k * t;
    }

    /** False, leaving both alone, when the points fix no line or its slope is
        outside shortestGridPeriodSec..longestGridPeriodSec. */
    bool solve (double& periodSec, double& anchorSec) const noexcept;
};

} // namespace quorvalen
