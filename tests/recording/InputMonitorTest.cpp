#include "recording/InputMonitor.h"

#include "engine/MasterClockSource.h"
#include "engine/PlaybackActivity.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace quorvalen
{
namespace
{
struct BackingCase
{
    const char* name;
    float requested;
    float stored;
    friend void PrintTo (const BackingCase& c, std::ostream* os) { *os << c.name; }
};

class InputMonitorBacking : public testing::TestWithParam<BackingCase>
{
};

// The clock ramps its whole mix toward this level every block, so whatever the
// monitor stores must already be a usable gain.
TEST_P (InputMonitorBacking, StoresAUsableGainInTheMasterClock)
{
    PlaybackActivity activity;
    MasterClockSource clock (activity);
    InputMonitor monitor (clock);

    monitor.setBackingGain (GetParam().requested);
    EXPECT_EQ (clock.backingGain.load(), GetParam().stored);
}

constexpr float infinity = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P (Levels, InputMonitorBacking,
                          testing::Values (BackingCase { "inRange", 0.25f, 0.25f },
                                           BackingCase { "aboveFull", 1.5f, 1.0f },
                                           BackingCase { "negative", -0.5f, 0.0f },
                                           BackingCase { "notANumber", std::numeric_limits<float>::quiet_NaN(), 0.0f },
                                           BackingCase { "infinite", infinity, 0.0f }),
                          [] (const auto& info) { return std::string (info.param.name); });

} // namespace
} // namespace quorvalen
