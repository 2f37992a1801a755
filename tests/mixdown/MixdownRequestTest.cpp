// The "MIXDOWN_START" fields as the request reader checks them, without a
// project: a fixed length holds at most a day.
#include "mixdown/MixdownRequest.h"
#include "support/Json.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorvalen::test
{
namespace
{
struct LengthCase
{
    const char* name;
    double lengthMs;
    // Compared as the whole text, so rewording the message or changing how the number is printed
    // fails the case.
    const char* refusal;  // empty: accepted
};

class MixdownLengthField : public testing::TestWithParam<LengthCase>
{
};

TEST_P (MixdownLengthField, HoldsAtMostADay)
{
    const auto& c = GetParam();
    // The reader returns a refusal in the fields instead of throwing, so accepted and refused
    // lengths share one check.
    const auto fields = readMixdownStartFields (
        jsonObject ({ { "outputPath", "/tmp/mix.wav" }, { "lengthMode", "fixed" }, { "lengthMs", c.lengthMs } }));
    EXPECT_EQ (fields.settingsRefusal, juce::String (c.refusal));
}

// The limit is 24 * 60 * 60 * 1000 = 86400000 ms and is itself accepted; one millisecond more is
// refused. A negative length passes despite the range named in the message, because it counts as
// none asked.
INSTANTIATE_TEST_SUITE_P (
    Lengths, MixdownLengthField,
    testing::Values (LengthCase { "exactlyADay", 86400000.0, "" },
                     LengthCase { "noneAsked", 0.0, "" },
                     LengthCase { "negativeMeansNone", -5.0, "" },
                     LengthCase { "aMillisecondPastADay", 86400001.0, "lengthMs must be in [0, 86400000] (got 86400001)." },
                     LengthCase { "infinity", std::numeric_limits<double>::infinity(),
                                  "lengthMs must be in [0, 86400000] (got inf)." }),
    [] (const testing::TestParamInfo<LengthCase>& info) { return std::string (info.param.name); });

} // namespace
} // namespace quorvalen::test
