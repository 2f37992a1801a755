/*
 * Tests that the monitor turns a requested backing gain into one the master clock can use, and
 * that its source is mixed for just as long as the monitor exists. Each test hands the monitor a
 * clock and a mixer of its own. The gain is read back from the clock; sound is pushed into the
 * source and pulled from the mixer.
 */
#include "recording/InputMonitor.h"

#include "engine/MasterClockSource.h"
#include "engine/OutputMixer.h"
#include "engine/PlaybackActivity.h"
#include "recording/InputMonitorSource.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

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
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    PlaybackActivity activity;
    MasterClockSource clock (activity);
    OutputMixer mixer;
    // Declared last, so it is destroyed first, while the clock and mixer it was given still exist.
    InputMonitor monitor (clock, mixer);

    monitor.setBackingGain (GetParam().requested);
    EXPECT_EQ (clock.backingGain.load(), GetParam().stored);
}

constexpr float infinity = std::numeric_limits<float>::infinity();

// Infinity must become 0 although 1.5 becomes 1, so clamping to 0..1 alone would not pass.
INSTANTIATE_TEST_SUITE_P (Levels, InputMonitorBacking,
                          testing::Values (BackingCase { "inRange", 0.25f, 0.25f },
                                           BackingCase { "aboveFull", 1.5f, 1.0f },
                                           BackingCase { "negative", -0.5f, 0.0f },
                                           BackingCase { "notANumber", std::numeric_limits<float>::quiet_NaN(), 0.0f },
                                           BackingCase { "infinite", infinity, 0.0f }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (InputMonitor, IsHeardThroughTheOutputMixerWhileItLives)
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    PlaybackActivity activity;
    MasterClockSource clock (activity);
    OutputMixer mixer;
    mixer.prepareToPlay (256, 48000.0);
    // Lives outside the inner block so the address can still be looked up once the monitor is
    // gone.
    const InputMonitorSource* registered = nullptr;
    {
        InputMonitor monitor (clock, mixer);
        auto& source = monitor.getSource();
        registered = &source;
        ASSERT_TRUE (mixer.hasInput (&source));

        source.setActive (true);
        std::vector<float> input (256, 0.5f);
        const float* channels[] = { input.data() };
        source.push (channels, 1, 256);
        juce::AudioBuffer<float> output (2, 256);
        mixer.getNextAudioBlock (juce::AudioSourceChannelInfo (&output, 0, 256));
        // The single pushed channel must reach both outputs at unchanged level.
        EXPECT_EQ (output.getSample (0, 0), 0.5f);
        EXPECT_EQ (output.getSample (1, 255), 0.5f);
    }
    EXPECT_FALSE (mixer.hasInput (registered)) << "the mixer still reads a source that is gone";
}

} // namespace
} // namespace quorvalen
