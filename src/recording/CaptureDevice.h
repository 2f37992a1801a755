#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

namespace juce
{
class AudioDeviceManager;
class AudioIODevice;
class AudioIODeviceCallback;
class AudioIODeviceType;
} // namespace juce

namespace quorvalen
{

/** What the record session keeps of the input it opened. */
struct CaptureDeviceInfo
{
    juce::String typeName, deviceName;
    juce::StringArray channelNames;  // the input channels the device names
    double sampleRate = 0.0;         // Hz
    double inputLatencyMs = 0.0;     // as the driver reports it
};

/** One device type and its input devices, in the order the type lists them. */
struct AudioDeviceTypeEntry
{
    juce::String typeName;
    juce::StringArray deviceNames;
};

/** The input devices of every device type, in the order JUCE offers the
    types. Scanned on first use and when `refresh` is true; otherwise the list
    of the last scan, without touching a device. Thread: message. */
std::vector<AudioDeviceTypeEntry> listCaptureDevices (bool refresh);

/** The audio input that recording opens, apart from the engine's output
    device: chosen by type and name with fall-backs, opened with all its input
    channels, started with the capture tap and closed again.

    Opening always closes first. The started device calls its callback on its
    own thread; everything here runs on the message thread. */
class CaptureDevice
{
public:
    enum class OpenResult
    {
        open = 0,
        noDevice = 1,
        openFailed = 2
    };

    /** Thread: message. */
    CaptureDevice();
    /** Closes the device. Thread: message. */
    ~CaptureDevice();

    /** Closes what is open, then chooses an input: by `typeName` and
        `deviceName` when given (an empty name takes the type's first input
        that can be created); without a type, the shared-mode input with the
        shortest default buffer; failing that the named input under any type,
        then the first input of any type. Opens it with all its input
        channels at its current rate (when it reports none, 48 kHz, or the
        nearest rate it lists when 48 kHz is not among them) and its default
        buffer size. `errorOut` is "No audio input device is
        available" for noDevice and the device's own text for openFailed.
        Thread: message. */
    OpenResult openCaptureDeviceByName (const juce::String& typeName, const juce::String& deviceName,
                                        juce::String& errorOut);
    /** Starts the open device with `callback` unless it already runs; the
        callback must outlive the start. Thread: message. */
    void start (juce::AudioIODeviceCallback* callback);
    /** Stops a started device; when this returns the callback is no longer
        called. Thread: message. */
    void stop();
    /** Stops, closes and deletes the device; nothing when none is open.
        Thread: message. */
    void close();

    /** Queries about the open device; without one, empty names, 0 channels
        and 0 Hz. Thread: message. */
    bool isOpen() const noexcept;
    bool isStarted() const noexcept;
    juce::String getTypeName() const;
    juce::String getDeviceName() const;
    juce::StringArray getInputChannelNames() const;
    int getActiveInputChannelCount() const;
    double getCurrentSampleRate() const;
    /** The driver's input latency in ms; 0 without a device or a rate. */
    double getInputLatencyMs() const;
    CaptureDeviceInfo getInfo() const;

private:
    std::unique_ptr<juce::AudioDeviceManager> deviceManager;  // never opened: only makes the device types
    juce::OwnedArray<juce::AudioIODeviceType> deviceTypes;    // of the last open; they outlive its device
    std::unique_ptr<juce::AudioIODevice> device;
    bool started = false;

    JUCE_DECLARE_NON_COPYABLE (CaptureDevice)
};

} // namespace quorvalen
