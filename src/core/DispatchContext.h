#pragma once

#include <juce_core/juce_core.h>

namespace juce { class ThreadPool; }

namespace quorvalen
{
class AudioEngine;
class ProjectState;
class BridgeServer;
class PeaksCache;
class DecodedAudioCache;
class PeaksRequestRegistry;

/** What every family dispatcher receives; handlers take the references they need. */
struct DispatchContext
{
    const juce::String& type;
    const juce::var& payload;
    AudioEngine& engine;
    ProjectState& project;
    BridgeServer& bridge;
    juce::ThreadPool& pool;
    PeaksCache& peaksCache;
    DecodedAudioCache& decodedCache;
    PeaksRequestRegistry& peaksRequests;
    juce::String& currentProjectPath;
};

/** Routes one request to its family handler. Thread: message. */
void dispatchBridgeMessage (DispatchContext& context);

} // namespace quorvalen
