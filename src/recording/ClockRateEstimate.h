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
    /** The line itself: samples = originSamples + interceptSamples
        + rate × (ticks − originTicks) in seconds. */
    int64_t originTicks = 0;
    int64_t originSamples = 0;
    double interceptSamples = 0.0;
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
/** The same over pairs already copied out. */
ClockRateEstimate estimateClockRate (const SampleClockHistory::Point* points, int count);

/** The estimate from the pairs taken between two moments on the tick clock
    (both included). Two clocks compared are fitted over one span: under
    load callbacks run late by more in some stretches than in others, and
    lines through different stretches part by hundreds of ppm even where
    both devices run from one clock. Thread: any; allocates nothing. */
ClockRateEstimate estimateClockRateBetween (const SampleClockHistory::Point* points, int count, int64_t fromTicks,
                                            int64_t toTicks);

/** Two device clocks compared over the time both histories cover: how far
    the first runs from the second (ppm), and how certain that is. The
    output's history reaches back to its device's start, a take's input only
    to the take's: fitted over their whole histories, a shared clock would
    seem to drift by whatever the stretch before the take did. */
struct ClockComparison
{
    ClockRateEstimate first, second;
    double driftPpm = 0.0;
    double uncertaintyPpm = 0.0;
    bool valid = false;  // both clocks have enough pairs in the shared span
};
ClockComparison compareClocksOverSharedSpan (const SampleClockHistory::Point* first, int firstCount,
                                             const SampleClockHistory::Point* second, int secondCount);

/** The estimate from the pairs within halfWidthSeconds of a moment: a clock
    that skipped blocks or wandered is followed where it matters, not averaged
    over hours. */
ClockRateEstimate estimateClockRateAround (const SampleClockHistory::Point* points, int count, int64_t centreTicks,
                                           double halfWidthSeconds);

/** A moment on the tick clock as the device's sample position on its fitted
    line, and back: the jitter of single callbacks averaged out over the whole
    history. Only for a valid estimate. Thread: any. */
double sampleOnClockLine (const ClockRateEstimate& clock, double ticks);
double ticksOnClockLine (const ClockRateEstimate& clock, double sample);

/** Where a device's sample stream stood at a moment on the tick clock, from
    the (samples, ticks) pair at or before it (the first pair for an earlier
    moment) and the nominal rate within the block. A device whose clock runs
    fast or slow against the tick clock, or that skipped blocks, is placed
    right at every pair, where ticks / rate alone would drift. Without pairs:
    `fallbackTicks` stands for sample 0. Thread: any. */
double samplePositionAtTicks (const SampleClockHistory::Point* points, int count, int64_t ticks, double rateHz,
                              int64_t fallbackTicks);

/** The inverse: the moment on the tick clock (in ms) of a sample. */
double ticksMsAtSample (const SampleClockHistory::Point* points, int count, int64_t sample, double rateHz,
                        int64_t fallbackTicks);

} // namespace quorvalen
