// The engine's output devices on the test run's JACK dummy server, in process:
// opening, fall-back, following a device away and back, and the audio thread's
// allocations during steady output.
#include "AudioThreadAllocations.h"
#include "JackEngineFixture.h"
#include "JackTestSupport.h"
#include "engine/AudioEngine.h"
#include "support/BackendProcess.h"

#include <gtest/gtest.h>
#include <thread>

namespace quorvalen
{
namespace
{
using test::FakeJackOutput;

// Each test opens its own output on the fixture's engine, so the order in which they run does not
// matter.
class JackEngine : public test::JackEngineFixture
{
protected:
    juce::String currentOutput() const { return engine.getDeviceSnapshot().currentDeviceName; }
};

TEST_F (JackEngine, OpensTheNamedOutputAndItsCallbackRunsTheMasterClock)
{
    // Starts as the opposite of what is expected, so the check fails unless the engine writes the
    // flag.
    bool fellBack = true;
    // The result is an error text; an empty one means that the output is open.
    ASSERT_EQ (engine.openOutputDevice ("JACK", "system", &fellBack), "");
    EXPECT_FALSE (fellBack);
    EXPECT_TRUE (engine.isDeviceReady());

    const auto snapshot = engine.getDeviceSnapshot();
    EXPECT_EQ (snapshot.currentTypeName, "JACK");
    EXPECT_EQ (snapshot.currentDeviceName, "system");
    EXPECT_EQ (snapshot.currentSampleRate, 48000.0);
    EXPECT_EQ (snapshot.currentBufferSize, 256);
    EXPECT_EQ (snapshot.outputChannelCount, 2);
    EXPECT_FALSE (snapshot.fellBackToDefault);
    EXPECT_EQ (snapshot.heuristicExtraLatencyMs, 0.0);

    bool jackListsSystem = false;
    for (const auto& type : snapshot.types)
        jackListsSystem = jackListsSystem || (type.name == "JACK" && type.outputDevices.contains ("system"));
    EXPECT_TRUE (jackListsSystem);

    // Blocks must have been rendered before the clock's rate and the callback's thread can be
    // read.
    ASSERT_TRUE (waitForBlocks (20));
    EXPECT_EQ (engine.getMasterClock().getSampleRateHz(), 48000.0);
    EXPECT_NE (engine.getAudioCallbackThreadId(), juce::Thread::getCurrentThreadId());
}

TEST_F (JackEngine, FallsBackToTheDefaultAndNeverRestoresAPreferenceThatFailedAtStartUp)
{
    const auto lateName = FakeJackOutput::uniqueName ("qv-late");
    bool fellBack = false;
    // Falling back counts as success: the error text is empty, and the flag and the snapshot tell
    // that another device was opened.
    ASSERT_EQ (engine.openOutputDevice ("JACK", lateName, &fellBack), "");
    EXPECT_TRUE (fellBack);
    EXPECT_TRUE (engine.getDeviceSnapshot().fellBackToDefault);
    EXPECT_EQ (currentOutput(), "system");
    ASSERT_TRUE (waitForBlocks (5));

    // The device shows up later: it was never opened, so it is not preferred.
    FakeJackOutput late (lateName);
    ASSERT_TRUE (late.isOpen());
    // The rescan now finds the name that was asked for, and must still leave the output where it
    // is.
    engine.rescanDevices();
    EXPECT_EQ (currentOutput(), "system");
}

TEST_F (JackEngine, FollowsThePreferredOutputAwayAndBack)
{
    const auto name = FakeJackOutput::uniqueName ("qv-preferred");
    // Held by pointer, so that the device can vanish with reset and come back under the same name.
    auto preferred = std::make_unique<FakeJackOutput> (name);
    ASSERT_TRUE (preferred->isOpen());

    // Opening it with success is what makes it the preferred output, unlike the late device in the
    // test above.
    ASSERT_EQ (engine.openOutputDevice ("JACK", name), "");
    EXPECT_EQ (currentOutput(), juce::String (name));
    ASSERT_TRUE (waitForBlocks (5));

    // It vanishes: the engine falls back to the default and keeps playing.
    preferred.reset();
    // The test asks for the rescan itself and need not wait for the engine to notice the change.
    engine.rescanDevices();
    EXPECT_EQ (currentOutput(), "system");
    EXPECT_TRUE (engine.isDeviceReady());
    ASSERT_TRUE (waitForBlocks (5));

    // It comes back: the preferred output is restored.
    preferred = std::make_unique<FakeJackOutput> (name);
    engine.rescanDevices();
    EXPECT_EQ (currentOutput(), juce::String (name));
    EXPECT_TRUE (waitForBlocks (5));

    // Choosing the default forgets the preference: leaving and returning no longer moves the output.
    ASSERT_EQ (engine.selectOutputDevice ({}, {}), "");
    EXPECT_EQ (currentOutput(), "system");
    preferred.reset();
    engine.rescanDevices();
    preferred = std::make_unique<FakeJackOutput> (name);
    engine.rescanDevices();
    EXPECT_EQ (currentOutput(), "system");
}

// Counts the allocator calls of the audio thread alone while the output is running. Starting the
// device and switching its features on happen before the count begins.
TEST_F (JackEngine, TheAudioThreadNeitherAllocatesNorFreesDuringSteadyOutput)
{
    if (! test::AudioThreadAllocations::isAvailable())
        GTEST_SKIP() << "this build has no allocator hooks";

    ASSERT_EQ (engine.openOutputDevice ("JACK", "system"), "");
    ASSERT_TRUE (waitForBlocks (10));

    // Every path of the chain busy at once: clicks, count-in, calibration, noise.
    engine.setKeepAwake (true);
    engine.setBpm (240.0);
    engine.setMetronomeEnabled (true);
    // Long enough to outlast the watched stretch, which the check for an active count-in confirms
    // at the end.
    engine.startCountIn (1000);
    engine.startCalibrationClicks (16, 5.0, 0.5f);
    engine.setMasterVolume (0.5f);
    // Lets the new settings reach the audio thread first, so that a change of state is not counted
    // as steady output.
    ASSERT_TRUE (waitForBlocks (5));

    const auto audioThread = engine.getAudioCallbackThreadId();
    ASSERT_NE (audioThread, nullptr);
    test::AudioThreadAllocations::watch (audioThread);
    // 300 blocks of 256 frames at 48 kHz are 1.6 s, about six beats at 240 bpm, so clicks begin
    // and end within the count.
    const bool rendered = waitForBlocks (300);
    test::AudioThreadAllocations::stopWatching();

    // Asserted after the watch has ended, because a fatal failure returns at once and would leave
    // the hooks watching.
    ASSERT_TRUE (rendered);
    EXPECT_TRUE (engine.isCountInActive());
    EXPECT_EQ (test::AudioThreadAllocations::allocations(), 0);
    EXPECT_EQ (test::AudioThreadAllocations::frees(), 0);
}

TEST (AudioEngine, GivesBluetoothNamesALatencyAllowance)
{
    struct Case
    {
        const char* name;
        double allowanceMs;
    };
    // Hands-free names get 400 ms and other Bluetooth names 250 ms. The more specific match wins:
    // both bluez_sink names share a prefix, but the hfp one gets 400. Case does not matter, and
    // "bt" counts at the start, in the middle or at the end of a name.
    const Case cases[] = {
        { "Jabra Evolve Hands-Free AG Audio", 400.0 },
        { "HEADSET HANDS FREE", 400.0 },
        { "bluez_sink.hfp_hf", 400.0 },
        { "WH-1000XM4 BT", 250.0 },
        { "bt speaker", 250.0 },
        { "Car BT Stereo", 250.0 },
        { "AirPods Pro", 250.0 },
        { "bluez_sink.a2dp_sink", 250.0 },
        { "Wireless Headphones", 250.0 },
        { "Bluetooth Audio", 250.0 },
        { "Subtle Monitors", 0.0 },  // "bt" needs a blank beside it
        { "HDA Intel PCH", 0.0 },
        { "system", 0.0 },
        { "", 0.0 },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (AudioEngine::bluetoothAllowanceMsForName (c.name), c.allowanceMs) << c.name;
        // The yes-or-no answer must agree with the allowance: a name is Bluetooth exactly when it
        // gets more than 0 ms.
        EXPECT_EQ (AudioEngine::isBluetoothOutputName (c.name), c.allowanceMs > 0.0) << c.name;
    }
}

} // namespace
} // namespace quorvalen
