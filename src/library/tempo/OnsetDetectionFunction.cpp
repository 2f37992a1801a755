#include "library/tempo/OnsetDetectionFunction.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{
namespace
{
// The window's pi is this value, not the full-precision one: the detector's
// values, and so the tracker's beat choices, are defined with it.
constexpr double windowPi = 3.14159265358979;
} // namespace

OnsetDetectionFunction::OnsetDetectionFunction (int hop, int frameLength)
    : hopSamples (hop),
      frameSamples (frameLength),
      frame ((size_t) frameLength, 0.0),
      window ((size_t) frameLength, 0.0),
      magnitude ((size_t) frameLength, 0.0),
      previousMagnitude ((size_t) frameLength, 0.0),
      phase ((size_t) frameLength, 0.0),
      previousPhase ((size_t) frameLength, 0.0),
      phaseBeforePrevious ((size_t) frameLength, 0.0),
      fft (frameLength, KissFft::Direction::forward)
{
    for (int n = 0; n < frameSamples; ++n)
        window[(size_t) n] = 0.5 * (1.0 - std::cos (2.0 * windowPi * n / (frameSamples - 1)));
}

double OnsetDetectionFunction::nextSample (const double* hop)
{
    std::move (frame.begin() + hopSamples, frame.end(), frame.begin());
    std::copy (hop, hop + hopSamples, frame.end() - hopSamples);

    // Halves swapped so the frame's centre sits at time zero of the transform.
    auto& in = fft.input();
    const int half = frameSamples / 2;
    for (int i = 0; i < half; ++i)
    {
        in[(size_t) i] = { (float) (frame[(size_t) (i + half)] * window[(size_t) (i + half)]), 0.0f };
        in[(size_t) (i + half)] = { (float) (frame[(size_t) i] * window[(size_t) i]), 0.0f };
    }
    fft.run();

    const auto& out = fft.output();
    double sum = 0.0;
    for (int k = 0; k < frameSamples; ++k)
    {
        const auto re = (double) out[(size_t) k].real(), im = (double) out[(size_t) k].imag();
        phase[(size_t) k] = std::atan2 (im, re);
        magnitude[(size_t) k] = std::sqrt (re * re + im * im);

        if (magnitude[(size_t) k] - previousMagnitude[(size_t) k] > 0.0)
        {
            const auto deviation = phase[(size_t) k] - 2.0 * previousPhase[(size_t) k] + phaseBeforePrevious[(size_t) k];
            const auto m = magnitude[(size_t) k], p = previousMagnitude[(size_t) k];
            // Nearly equal magnitudes with no phase deviation can round the radicand
            // a hair below zero; its NaN would stay in the tracker's score for good.
            sum += std::sqrt (std::max (0.0, p * p + m * m - 2.0 * m * p * std::cos (deviation)));
        }

        phaseBeforePrevious[(size_t) k] = previousPhase[(size_t) k];
        previousPhase[(size_t) k] = phase[(size_t) k];
        previousMagnitude[(size_t) k] = magnitude[(size_t) k];
    }
    return sum;
}

} // namespace quorvalen
