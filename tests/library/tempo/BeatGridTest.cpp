// Grids fitted to beat times, and the envelope measurements the analysis checks
// a grid against: lag, comb phase, peak offsets and onset rises.
#include "library/tempo/BeatGridFit.h"
#include "library/tempo/OnsetEnvelope.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace quorvalen
{
namespace
{
constexpr double fps = 44100.0 / 256.0;

std::vector<double> gridBeats (double periodSec, double firstSec, int count)
{
    std::vector<double> beats;
    for (int k = 0; k < count; ++k)
        beats.push_back (firstSec + k * periodSec);
    return beats;
}

/** An envelope of triangles two frames either side of each time, on a floor. */
std::vector<double> pulseEnvelope (double durationSec, const std::vector<double>& timesSec, double floor = 0.0)
{
    std::vector<double> e ((size_t) (durationSec * fps), floor);
    for (const auto t : timesSec)
    {
        const auto centre = t * fps;
        for (int i = (int) centre - 3; i <= (int) centre + 3; ++i)
            if (i >= 0 && i < (int) e.size())
                e[(size_t) i] += std::max (0.0, 1.0 - std::abs (i - centre) / 2.0);
    }
    return e;
}

TEST (CircularBeatAnchor, FindsTheMeanPhaseNearTheFirstBeat)
{
    EXPECT_NEAR (circularBeatAnchor (gridBeats (0.5, 0.3, 10), 0.5), 0.3, 1e-9);
    // Beats jittered both ways around a grid through 1.1 s: the anchor is its phase,
    // placed within half a period of the first beat.
    std::vector<double> jittered = gridBeats (0.5, 1.1, 12);
    for (size_t i = 0; i < jittered.size(); ++i)
        jittered[i] += (i % 2 == 0 ? 0.01 : -0.01);
    EXPECT_NEAR (circularBeatAnchor (jittered, 0.5), 1.1, 1e-3);
    EXPECT_EQ (circularBeatAnchor ({}, 0.5), 0.0);
    EXPECT_EQ (circularBeatAnchor ({ 0.7, 1.2 }, 0.0), 0.7);
}

struct FitCase
{
    const char* name;
    std::vector<double> beats;
    double startPeriod, startAnchor;
    bool fits;
    double period, anchor;
    int kept;
};

class FitBeatGrid : public testing::TestWithParam<FitCase>
{
};

TEST_P (FitBeatGrid, FitsTheBeatsOnTheGridAndDropsTheRest)
{
    const auto& row = GetParam();
    GridFit fit { -1.0, -1.0, -1.0, -1 };
    ASSERT_EQ (fitBeatGrid (row.beats, row.startPeriod, row.startAnchor, fit), row.fits);
    if (! row.fits)
    {
        EXPECT_EQ (fit.kept, -1) << "a failed fit leaves the result alone";
        return;
    }
    EXPECT_NEAR (fit.periodSec, row.period, 1e-6);
    EXPECT_NEAR (fit.anchorSec, row.anchor, 1e-6);
    EXPECT_EQ (fit.kept, row.kept);
    EXPECT_LT (fit.rmsSec, 1e-6);
}

std::vector<double> withStrays (std::vector<double> beats, std::initializer_list<double> strays)
{
    beats.insert (beats.end(), strays);
    std::sort (beats.begin(), beats.end());
    return beats;
}

INSTANTIATE_TEST_SUITE_P (
    Cases, FitBeatGrid,
    testing::Values (
        // Started 2 % off in period: the passes walk it onto the true grid.
        FitCase { "StartsOffAndConverges", gridBeats (0.5, 0.25, 16), 0.49, 0.25, true, 0.5, 0.25, 16 },
        // Beats half-way between grid beats are dropped, whatever their number.
        FitCase { "DropsStrayBeats", withStrays (gridBeats (0.4, 0.1, 12), { 0.3, 1.1, 2.3 }), 0.4, 0.1, true, 0.4, 0.1, 12 },
        FitCase { "FailsWithFewerThanFourOnTheGrid", withStrays (gridBeats (0.4, 0.1, 3), { 0.3, 0.7, 1.5 }), 0.4, 0.1, false, 0, 0, 0 },
        FitCase { "FailsWithFewerThanSixBeats", gridBeats (0.5, 0.0, 5), 0.5, 0.0, false, 0, 0, 0 },
        FitCase { "FailsOnAPeriodOverTwoSeconds", gridBeats (2.5, 0.0, 8), 2.5, 0.0, false, 0, 0, 0 }),
    test::rowName);

TEST (GridResidual, MeasuresOnlyBeatsNearTheGrid)
{
    auto beats = gridBeats (0.5, 0.0, 8);
    beats[3] += 0.02;
    beats[5] += 0.24;  // more than a quarter period off
    const auto residual = gridResidual (beats, 0.5, 0.0);
    EXPECT_EQ (residual.near, 7);
    EXPECT_NEAR (residual.rmsSec, std::sqrt (0.02 * 0.02 / 7.0), 1e-12);

    EXPECT_TRUE (std::isinf (gridResidual ({ 0.2, 0.7 }, 0.5, 0.0).rmsSec));
    EXPECT_EQ (gridResidual ({}, 0.5, 0.0).near, 0);
}

TEST (OnsetEnvelope, PeaksWhereClicksStartAndDetrendsSlowSwells)
{
    // Clicks every 0.5 s from 0.25 s: each lifts the envelope within a frame or two.
    std::vector<float> x (44100 * 4, 0.0f);
    std::vector<double> clicks;
    for (double t = 0.25; t < 3.9; t += 0.5)
    {
        clicks.push_back (t);
        const auto at = (size_t) (t * 44100.0);
        for (size_t i = 0; i < 200; ++i)
            x[at + i] = (float) (0.8 * std::exp (-(double) i / 40.0) * ((i % 2) ? 1.0 : -1.0));
    }
    const auto envelope = onsetEnvelope (x, 256);
    ASSERT_EQ (envelope.size(), x.size() / 256);
    for (const auto t : clicks)
    {
        const auto from = (int) (t * fps) - 4;
        const auto peak = std::max_element (envelope.begin() + from, envelope.begin() + from + 12) - envelope.begin();
        EXPECT_NEAR ((double) peak, t * fps, 2.5) << "click at " << t;
        EXPECT_GT (envelope[(size_t) peak], 10.0 * envelope[(size_t) (t * fps + 40)]) << "click at " << t;
    }

    // A pulse every 0.5 s riding on a slow ramp: the ramp goes, the pulses stay.
    auto ramp = pulseEnvelope (8.0, gridBeats (0.5, 0.25, 16));
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] += 3.0 * (double) i / (double) ramp.size();
    const auto detrended = detrendEnvelope (ramp, fps, 0.5);
    const auto pulse = (long) std::lround (4.25 * fps);
    EXPECT_GT (*std::max_element (detrended.begin() + pulse - 2, detrended.begin() + pulse + 3), 0.9);
    EXPECT_LT (detrended[(size_t) std::lround (4.5 * fps)], 0.05);

    const std::vector<double> tooShort (15, 1.0);
    EXPECT_EQ (detrendEnvelope (tooShort, fps, 0.5), tooShort);
}

TEST (AutocorrelationLag, FindsThePulsePeriodInsideTheWindowOnly)
{
    const double period = 0.5;  // 86.13 frames
    const auto e = pulseEnvelope (20.0, gridBeats (period, 0.1, 39), 0.01);
    const auto expected = period * fps;
    EXPECT_NEAR (autocorrelationLag (e, (int) (0.9 * expected), (int) std::ceil (1.1 * expected), expected), expected, 0.3);
    // The peak lies beyond this window's upper edge: no lag rather than the edge.
    EXPECT_EQ (autocorrelationLag (e, 60, 75, 70.0), 0.0);
    EXPECT_EQ (autocorrelationLag (std::vector<double> (50, 1.0), 40, 60, 50.0), 0.0);
}

TEST (EnvelopeCombPhase, FindsThePhaseOfThePulses)
{
    // A period of whole frames, so every pulse falls in the same comb phase.
    const double period = 86.0 / fps;
    const auto e = pulseEnvelope (10.0, gridBeats (period, 0.2, 19));
    EXPECT_NEAR (envelopeCombPhase (e, fps, period, -1.0), 0.2, 0.5 / fps);
    EXPECT_EQ (envelopeCombPhase (pulseEnvelope (0.8, { 0.2 }), fps, 0.5, -1.0), -1.0);
}

TEST (MeasurePhaseOffsets, ReportsHowLateTheOnsetsSitAgainstTheGrid)
{
    // Onsets 20 ms after each beat of the grid through 0.3 s.
    const auto e = pulseEnvelope (10.0, gridBeats (0.5, 0.32, 19));
    PhaseOffsets offsets;
    ASSERT_TRUE (measurePhaseOffsets (e, fps, 0.5, 0.3, 0.12, offsets));
    EXPECT_NEAR (offsets.medianSec, 0.02, 0.5 / fps);
    EXPECT_GE (offsets.matched, 18);
    EXPECT_LT (offsets.interquartileSec, 1.0 / fps);

    EXPECT_FALSE (measurePhaseOffsets (pulseEnvelope (3.0, gridBeats (0.5, 0.32, 5)), fps, 0.5, 0.3, 0.12, offsets));
}

TEST (OnsetRisePosition, CrossesThreeQuartersOfTheRiseAndNeverPassesThePeak)
{
    // A valley of 1 at frame 10, rising by 4 per frame to 9 at frame 12, falling after.
    std::vector<double> e (30, 1.0);
    e[11] = 5.0;
    e[12] = 9.0;
    e[13] = 6.0;
    e[14] = 3.0;
    // Level 1 + 8 × 0.75 = 7, crossed between frames 11 and 12 at 11.5.
    EXPECT_NEAR (onsetRisePosition (e, 12, 12.1, fps, 0.75), 11.5, 1e-12);
    EXPECT_EQ (onsetRisePosition (e, 12, 11.2, fps, 0.75), 11.2);
    EXPECT_EQ (onsetRisePosition (e, 12, 12.1, fps, 1.0), 12.1);
    EXPECT_EQ (onsetRisePosition (e, 0, 0.3, fps, 0.75), 0.3);
}

TEST (RefitGridToOnsets, MovesAnOffGridOntoTheOnsetRises)
{
    // Onsets every 0.5 s from 0.4 s; the grid handed in runs 1 % fast and 30 ms early.
    const auto e = pulseEnvelope (10.0, gridBeats (0.5, 0.4, 19));
    GridRefit refit;
    ASSERT_TRUE (refitGridToOnsets (e, fps, 0.0, 0.495, 0.37, refit));
    EXPECT_NEAR (refit.periodSec, 0.5, 1e-3);
    // The rise of a triangle centred on the onset crosses 75 % half a frame early.
    EXPECT_NEAR (refit.anchorSec, 0.4 - 0.5 / fps, 1.0 / fps);
    EXPECT_GE (refit.matched, 18);

    GridRefit tooFew;
    EXPECT_FALSE (refitGridToOnsets (pulseEnvelope (3.0, gridBeats (0.5, 0.4, 5)), fps, 0.0, 0.5, 0.4, tooFew));
}

} // namespace
} // namespace quorvalen
