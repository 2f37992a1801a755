// The system's MIDI ports through JUCE, as the app hands them to the monitor.
// Where there is no ALSA sequencer (a build machine, a container) there are
// no ports: listing finds none and every open fails cleanly, and the monitor
// works on with no input.
#include "midi/MidiDevices.h"
#include "midi/MidiInputMonitor.h"

#include <juce_events/juce_events.h>
#include <atomic>
#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
class NoReceiver final : public MidiInputReceiver
{
public:
    void midiReceived (const std::uint8_t*, int) noexcept override { ++received; }
    std::atomic<int> received { 0 };
};

bool hasSequencer()
{
    return juce::File ("/dev/snd/seq").exists();
}

TEST (SystemMidiDevices, OpenNoPortThatIsNotThere)
{
    juce::ScopedJuceInitialiser_GUI juce;
    auto devices = makeSystemMidiDevices();
    NoReceiver receiver;
    EXPECT_EQ (devices->openInput ("no-such-midi-input", receiver), nullptr);
    EXPECT_EQ (devices->openOutput ("no-such-midi-output"), nullptr);
    EXPECT_EQ (devices->openInput ({}, receiver), nullptr);
    EXPECT_EQ (receiver.received.load(), 0);
}

TEST (SystemMidiDevices, ListNothingAndOpenNothingWithoutASequencer)
{
    if (hasSequencer())
        GTEST_SKIP() << "this machine has an ALSA sequencer";
    juce::ScopedJuceInitialiser_GUI juce;
    auto devices = makeSystemMidiDevices();
    EXPECT_TRUE (devices->listInputs().empty());
    EXPECT_TRUE (devices->listOutputs().empty());

    MidiInputMonitor monitor { makeSystemMidiDevices() };
    monitor.setEnabledInputs ({ "any-input" }, nullptr);
    EXPECT_TRUE (monitor.getInputs().empty());
    EXPECT_EQ (monitor.buildDevicesListPayload()["inputs"].size(), 0);
    monitor.shutdown();
}

} // namespace
} // namespace quorvalen
