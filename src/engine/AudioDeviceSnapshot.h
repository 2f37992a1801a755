#pragma once

#include <juce_core/juce_core.h>
#include <vector>

namespace quorvalen
{

/** A copy of the device state for payloads; built on the message thread. */
struct AudioDeviceSnapshot
{
    struct DeviceType
    {
        juce::String name;
        juce::StringArray outputDevices;
    };

    std::vector<DeviceType> types;
    juce::String currentTypeName;
    juce::String currentDeviceName;
    double currentSampleRate = 0.0;
    int currentBufferSize = 0;
    int outputChannelCount = 0;
    int bitDepth = 0;
    double outputLatencyMs = 0.0;          // Bluetooth allowance included
    double heuristicExtraLatencyMs = 0.0;  // the Bluetooth allowance alone
    bool fellBackToDefault = false;
};

} // namespace quorvalen
