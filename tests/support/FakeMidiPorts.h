/*
 * Stands in for the system's MIDI ports with maps and sets keyed by port identifier. The device
 * object handed to the monitor opens inputs and outputs by registering them here, and their
 * destructors take the entries out again. Test messages go straight to the registered receiver on
 * the calling thread, while sent messages pile up per output until taken. One mutex guards the
 * open ports and the sent messages.
 */
#pragma once

#include "midi/MidiDevices.h"

#include <map>
#include <mutex>
#include <set>

namespace quorvalen::test
{

/** MIDI ports a test makes up: it lists them, delivers messages into the
    inputs the monitor opened (as a device thread would) and reads what the
    monitor sent to the outputs. Outlives the devices handed out. */
class FakeMidiPorts
{
public:
    // Read without the mutex when ports are listed or opened, unlike the maps below.
    std::vector<MidiPortInfo> inputs, outputs;
    std::set<juce::String> unopenable;  // identifiers whose open fails

    /** Delivers one message to the open input; false when it is not open. */
    bool deliver (const juce::String& identifier, std::initializer_list<int> bytes)
    {
        // Keeps the low eight bits of each int, so 0x90 arrives as 144 and 0x190 would too.
        std::vector<std::uint8_t> message;
        for (auto byte : bytes)
            message.push_back ((std::uint8_t) byte);
        const std::lock_guard<std::mutex> lock (mutex);
        const auto open = openInputs.find (identifier);
        // An input that is open but not yet started also gives false, and its receiver sees
        // nothing.
        if (open == openInputs.end() || ! open->second.started)
            return false;
        // Called with the mutex held, so an input cannot finish closing during the callback. The
        // receiver must not open, start or close a port or send from here: the mutex is not
        // recursive.
        open->second.receiver->midiReceived (message.data(), (int) message.size());
        return true;
    }

    bool isInputOpen (const juce::String& identifier)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return openInputs.count (identifier) > 0;
    }

    bool isOutputOpen (const juce::String& identifier)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return openOutputs.count (identifier) > 0;
    }

    /** Every message sent to the output since the last take, in order. */
    std::vector<std::vector<int>> takeSent (const juce::String& identifier)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // An identifier nothing was sent to gives an empty list.
        return std::exchange (sent[identifier], {});
    }

    std::unique_ptr<MidiDevices> makeDevices() { return std::make_unique<Devices> (*this); }

private:
    struct OpenInput
    {
        MidiInputReceiver* receiver = nullptr;
        bool started = false;
    };

    class Input final : public OpenMidiInput
    {
    public:
        Input (FakeMidiPorts& portsToUse, juce::String id) : ports (portsToUse), identifier (std::move (id)) {}
        ~Input() override
        {
            // Waits for a delivery in progress; once the entry is gone, the receiver is not called
            // through it again.
            const std::lock_guard<std::mutex> lock (ports.mutex);
            ports.openInputs.erase (identifier);
        }
        void start() override
        {
            const std::lock_guard<std::mutex> lock (ports.mutex);
            ports.openInputs[identifier].started = true;
        }

    private:
        FakeMidiPorts& ports;
        juce::String identifier;
    };

    class Output final : public OpenMidiOutput
    {
    public:
        Output (FakeMidiPorts& portsToUse, juce::String id) : ports (portsToUse), identifier (std::move (id)) {}
        ~Output() override
        {
            const std::lock_guard<std::mutex> lock (ports.mutex);
            // What was sent stays in `sent`, so a test can still take it after the output closes.
            ports.openOutputs.erase (identifier);
        }
        void send (const std::uint8_t* bytes, int numBytes) override
        {
            const std::lock_guard<std::mutex> lock (ports.mutex);
            // Copies the bytes widened to int, so a test compares plain numbers: byte 0x90 reads
            // back as 144.
            ports.sent[identifier].emplace_back (bytes, bytes + numBytes);
        }

    private:
        FakeMidiPorts& ports;
        juce::String identifier;
    };

    class Devices final : public MidiDevices
    {
    public:
        explicit Devices (FakeMidiPorts& portsToUse) : ports (portsToUse) {}
        std::vector<MidiPortInfo> listInputs() override { return ports.inputs; }
        std::vector<MidiPortInfo> listOutputs() override { return ports.outputs; }
        std::unique_ptr<OpenMidiInput> openInput (const juce::String& identifier, MidiInputReceiver& receiver) override
        {
            if (ports.unopenable.count (identifier) > 0)
                return nullptr;
            const std::lock_guard<std::mutex> lock (ports.mutex);
            // Opening an identifier again replaces its receiver and needs a new start().
            ports.openInputs[identifier] = { &receiver, false };
            return std::make_unique<Input> (ports, identifier);
        }
        std::unique_ptr<OpenMidiOutput> openOutput (const juce::String& identifier) override
        {
            if (ports.unopenable.count (identifier) > 0)
                return nullptr;
            const std::lock_guard<std::mutex> lock (ports.mutex);
            ports.openOutputs.insert (identifier);
            return std::make_unique<Output> (ports, identifier);
        }

    private:
        FakeMidiPorts& ports;
    };

    std::mutex mutex;
    std::map<juce::String, OpenInput> openInputs;
    std::set<juce::String> openOutputs;
    std::map<juce::String, std::vector<std::vector<int>>> sent;
};

} // namespace quorvalen::test
