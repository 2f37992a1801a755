// Finding the clicks of a calibration capture and agreeing on a round trip.
#include "recording/CalibrationReadings.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quorvalen
{
namespace
{
struct AgreementCase
{
    const char* name;
    std::vector<double> readings;
    std::optional<double> agreed;
};

class CalibrationAgreement : public testing::TestWithParam<AgreementCase>
{
};

TEST_P (CalibrationAgreement, TakesTheMeanOfAStrictMajorityAroundTheMedian)
{
    const auto& c = GetParam();
    const auto agreed = agreeOnCalibrationReadings (c.readings, 12.0);
    ASSERT_EQ (agreed.has_value(), c.agreed.has_value());
    if (agreed)
        EXPECT_NEAR (*agreed, *c.agreed, 1.0e-9);
}

INSTANTIATE_TEST_SUITE_P (Readings, CalibrationAgreement,
                          testing::Values (AgreementCase { "threeOfFourAgree", { 10, 11, 12, 40 }, 11.0 },
                                           AgreementCase { "noMajority", { 10, 30, 50, 70 }, std::nullopt },
                                           AgreementCase { "oneLeftInRange", { 0.5, 700, 10 }, std::nullopt },
                                           AgreementCase { "notANumberLeftOut",
                                                           { std::numeric_limits<double>::quiet_NaN(), 250, 251, 252 }, 251.0 },
                                           AgreementCase { "halfIsNoMajority", { 100, 101, 200, 201 }, std::nullopt }),
                          test::rowName);

TEST (CalibrationOnsets, StartWhereTheClickRoseAndCountClicksCloserThanTheWindowOnce)
{
    constexpr int rate = 48000, window = rate * 300 / 2 / 1000;  // 7 200: half the click interval
    std::vector<float> capture ((size_t) rate, 0.0f);
    // A click at 1 000: a rise (0.03, 0.04) below the threshold, then 0.05
    // exactly and its peak 0.1.
    capture[1000] = 0.03f;
    capture[1001] = 0.04f;
    capture[1002] = 0.05f;
    capture[1003] = 0.1f;
    // Another 100 ms later (within the window: the same onset) and one 300 ms later.
    capture[1000 + rate / 10] = 0.5f;
    capture[1000 + rate * 3 / 10] = 0.5f;

    const auto onsets = findCalibrationOnsets (capture.data(), (int) capture.size(), 0.05f, window);
    ASSERT_EQ (onsets.size(), 2u);
    // The window's peak is 0.5 (the second click): a fifth of it is 0.1, so
    // the walk back stops at the threshold crossing's own sample.
    EXPECT_EQ (onsets[0], 1002);
    EXPECT_EQ (onsets[1], 1000 + rate * 3 / 10);

    // With a window that ends before the second click, the rise above a
    // fifth of the peak (0.02) is where the first click starts.
    const auto narrow = findCalibrationOnsets (capture.data(), (int) capture.size(), 0.05f, 100);
    ASSERT_EQ (narrow.size(), 3u);
    EXPECT_EQ (narrow[0], 1000);
}

} // namespace
} // namespace quorvalen
