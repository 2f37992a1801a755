#pragma once

#include <juce_core/juce_core.h>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorvalen
{

/** One MIDI port as the system lists it. */
struct MidiPortInfo
{
    juce::String name;
    juce::String identifier;
};

/** Where an open input delivers. Thread: the device's own (never the message
    thread), one thread per input at a time. */
class MidiInputReceiver
{
public:
    virtual ~MidiInputReceiver() = default;
    /** One whole message (a system-exclusive one may be long). */
    virtual void midiReceived (const std::uint8_t* bytes, int numBytes) noexcept = 0;
};

/** An opened input. Destroying it closes the port; once the destructor
    returns, its receiver is never called again. Thread: message. */
class OpenMidiInput
{
public:
    virtual ~OpenMidiInput() = default;
    virtual void start() = 0;
};

/** An opened output. Destroying it closes the port. Thread: message. */
class OpenMidiOutput
{
public:
    virtual ~OpenMidiOutput() = default;
    /** Sends one message now. */
    virtual void send (const std::uint8_t* bytes, int numBytes) = 0;
};

/** The system's MIDI ports, behind which the monitor works: the app hands it
    JUCE's (makeSystemMidiDevices), tests a double whose inputs they drive and
    whose outputs they read. Thread: message. */
class MidiDevices
{
public:
    virtual ~MidiDevices() = default;

    /** In the system's enumeration order. */
    virtual std::vector<MidiPortInfo> listInputs() = 0;
    virtual std::vector<MidiPortInfo> listOutputs() = 0;

    /** Null when the port cannot be opened. */
    virtual std::unique_ptr<OpenMidiInput> openInput (const juce::String& identifier, MidiInputReceiver& receiver) = 0;
    virtual std::unique_ptr<OpenMidiOutput> openOutput (const juce::String& identifier) = 0;
};

/** JUCE's MIDI inputs and outputs. */
std::unique_ptr<MidiDevices> makeSystemMidiDevices();

} // namespace quorvalen
