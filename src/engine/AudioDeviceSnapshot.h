#pragma once

#include <juce_core/juce_core.h>
#include <vector>

namespace quorvalen
{

/** A copy of the device state for payloads and queries; built on the message
    thread by AudioEngine::refreshDeviceSnapshot. Whether a full rescan has run
    is kept by the engine, not here. */
struct AudioDeviceSnapshot
{
    struct DeviceType
    {
        juce::String name;
        juce::StringArray outputDevices;  // in the order the type reports them
    };

    std::vector<DeviceType> types;          // in the device manager's order
    juce::String currentTypeName;           // empty without a type
    juce::String currentDeviceName;         // the current setup's output; empty without one
    double currentSampleRate = 0.0;         // 0 without an open device
    int currentBufferSize = 0;              // samples; 0 without an open device
    int outputChannelCount = 0;
    int bitDepth = 0;
    double outputLatencyMs = 0.0;           // Bluetooth allowance included
    double heuristicExtraLatencyMs = 0.0;   // the Bluetooth allowance alone
    bool fellBackToDefault = false;         // the start-up open used the default instead of the preferred output
};

} // namespace quorvalen
