#pragma once

#include <optional>
#include <vector>

namespace quorvalen
{

/** Where clicks start in a capture: a sample at or above `threshold` opens a
    window of `minSpacing` samples (at least 1); the onset is where, walking
    back from that sample, the signal last stayed at or above a fifth of the
    window's peak; the search goes on after the window. Thread: any. */
std::vector<int> findCalibrationOnsets (const float* samples, int count, float threshold, int minSpacing);

/** The round trip agreed by a strict majority of the readings (ms): readings
    that are not finite or lie outside 1..600 ms are left out; with at least
    three left, those within `toleranceMs` of the median (the upper middle for
    an even count) must be more than half of them, and their mean is the
    value. Thread: any. */
std::optional<double> agreeOnCalibrationReadings (std::vector<double> readings, double toleranceMs);

} // namespace quorvalen
