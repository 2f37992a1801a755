/*
 * Two helpers for measuring a round trip, without state between calls: one finds the sample
 * indices where clicks start in a capture, the other reduces readings in milliseconds to one
 * value, or to none when too few agree.
 */
#include "recording/CalibrationReadings.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{

std::vector<int> findCalibrationOnsets (const float* samples, int count, float threshold, int minSpacing)
{
    std::vector<int> onsets;
    const int window = std::max (minSpacing, 1);
    for (int i = 0; i < count;)
    {
        if (std::abs (samples[i]) < threshold)
        {
            ++i;
            continue;
        }
        const int end = std::min (i + window, count);
        float peak = 0.0f;
        for (int j = i; j < end; ++j)
            peak = std::max (peak, std::abs (samples[j]));
        // The threshold is often crossed after the click began. With threshold 0.5 and peak 0.8
        // the limit is 0.16, so samples 0.05, 0.2, 0.4, 0.6, 0.8 open at 0.6 and give the onset at
        // 0.2.
        int onset = i;
        while (onset > 0 && std::abs (samples[onset - 1]) >= 0.2f * peak)
            --onset;
        onsets.push_back (onset);
        i = end;
    }
    return onsets;
}

std::optional<double> agreeOnCalibrationReadings (std::vector<double> readings, double toleranceMs)
{
    // NaN has to go before the sort, which needs a consistent order, and both range tests are
    // false for it.
    readings.erase (std::remove_if (readings.begin(), readings.end(),
                                    [] (double reading) { return ! std::isfinite (reading) || reading < 1.0 || reading > 600.0; }),
                    readings.end());
    if (readings.size() < 3)
        return std::nullopt;

    std::sort (readings.begin(), readings.end());
    const auto median = readings[readings.size() / 2];
    double sum = 0.0;
    size_t within = 0;
    for (const auto reading : readings)
        if (std::abs (reading - median) <= toleranceMs)
        {
            sum += reading;
            ++within;
        }
    // With a tolerance of 5, readings 100, 101, 250 give 100.5 (two of three); 100, 200, 201, 300
    // give nothing, as two of four is no majority.
    if (2 * within <= readings.size())
        return std::nullopt;
    return sum / (double) within;
}

} // namespace quorvalen
