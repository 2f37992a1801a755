/*
 * Backs the MIDI port interfaces with JUCE's system devices. A port is listed with the identifier
 * that later opens it, and one that fails to open comes back as null, so a caller gets no wrapper
 * without a device. Incoming messages go from JUCE's callback straight to the receiver given at
 * opening, which must outlive the input.
 */
#include "midi/MidiDevices.h"

#include <juce_audio_devices/juce_audio_devices.h>

namespace quorvalen
{
namespace
{
std::vector<MidiPortInfo> toPorts (const juce::Array<juce::MidiDeviceInfo>& devices)
{
    std::vector<MidiPortInfo> ports;
    for (const auto& device : devices)
        ports.push_back ({ device.name, device.identifier });
    return ports;
}

class SystemInput final : public OpenMidiInput, private juce::MidiInputCallback
{
public:
    // JUCE gets `this` as its callback while the object is still being built; `receiver` is
    // declared, and so bound, before `input`. Messages flow only after start().
    SystemInput (const juce::String& identifier, MidiInputReceiver& receiverToUse)
        : receiver (receiverToUse), input (juce::MidiInput::openDevice (identifier, this))
    {
    }

    bool isOpen() const noexcept { return input != nullptr; }
    void start() override { input->start(); }

private:
    void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message) override
    {
        // Runs on the thread JUCE delivers MIDI on; the bytes belong to `message`, so a receiver
        // that needs them after the call must copy them.
        receiver.midiReceived (message.getRawData(), message.getRawDataSize());
    }

    MidiInputReceiver& receiver;
    // Last, so it closes (and its callbacks end) before the receiver reference goes.
    std::unique_ptr<juce::MidiInput> input;
};

class SystemOutput final : public OpenMidiOutput
{
public:
    explicit SystemOutput (std::unique_ptr<juce::MidiOutput> outputToUse) : output (std::move (outputToUse)) {}

    void send (const std::uint8_t* bytes, int numBytes) override
    {
        // Sends on the calling thread; the bytes must form one complete MIDI message.
        output->sendMessageNow (juce::MidiMessage (bytes, numBytes));
    }

private:
    std::unique_ptr<juce::MidiOutput> output;
};

class SystemMidiDevices final : public MidiDevices
{
public:
    std::vector<MidiPortInfo> listInputs() override { return toPorts (juce::MidiInput::getAvailableDevices()); }
    std::vector<MidiPortInfo> listOutputs() override { return toPorts (juce::MidiOutput::getAvailableDevices()); }

    std::unique_ptr<OpenMidiInput> openInput (const juce::String& identifier, MidiInputReceiver& receiver) override
    {
        auto input = std::make_unique<SystemInput> (identifier, receiver);
        // start() uses the device unchecked, so an input that did not open is dropped here.
        if (! input->isOpen())
            return nullptr;
        return input;
    }

    std::unique_ptr<OpenMidiOutput> openOutput (const juce::String& identifier) override
    {
        auto output = juce::MidiOutput::openDevice (identifier);
        if (output == nullptr)
            return nullptr;
        return std::make_unique<SystemOutput> (std::move (output));
    }
};
} // namespace

std::unique_ptr<MidiDevices> makeSystemMidiDevices()
{
    return std::make_unique<SystemMidiDevices>();
}

} // namespace quorvalen
