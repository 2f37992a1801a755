#pragma once

#include "engine/SampleClockHistory.h"

#include <array>

namespace quorvalen
{

/** A device clock's real rate from its SampleClockHistory: the slope of a
    straight line through (seconds, samples), and how certain it is. */
struct ClockRateEstimate
{
    double rate = 0.0;            // samples per second
    double uncertaintyPpm = 0.0;
    double spanSeconds = 0.0;     // time the history covers
    int pointCount = 0;           // pairs the final fit used
    bool valid = false;
};

/** An ordinary least-squares line of y on x. */
struct ClockLineFit
{
    double slope = 0.0;
    double intercept = 0.0;
    double sigma = 0.0;  // standard deviation of the residuals
    double sxx = 0.0;    // sum of squared deviations of x
    int count = 0;       // pairs used
    bool valid = false;
};

/** Fewer pairs than this give no estimate. */
constexpr int minimumClockPairs = 32;

/** The line through the pairs i < n whose mask is set; invalid with fewer
    than minimumClockPairs of them or no spread in x. */
ClockLineFit fitClockLine (const double* x, const double* y, const bool* mask, int n);

/** The rate of the clock the history was taken from: a first fit over every
    published pair, then, when some lie more than three sigma off it and
    enough remain, a second fit without them. Thread: any; allocates nothing. */
ClockRateEstimate estimateClockRate (const SampleClockHistory& history);

} // namespace quorvalen
