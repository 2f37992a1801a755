#pragma once

#include <juce_core/juce_core.h>
#include <atomic>

namespace juce { class ThreadPool; }

namespace quorvalen
{
class AudioEngine;
class ClipPlayer;
class ScratchEngine;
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
    ClipPlayer& clipPlayer;
    ScratchEngine& scratch;
};

/** The running and cancel flags of the long jobs (one mixdown and one stem
    separation at a time). Process-wide; jobs read them on pool threads. */
struct LongJobFlags
{
    std::atomic<bool> mixdownRunning { false };
    std::atomic<bool> mixdownCancel { false };
    std::atomic<bool> stemJobRunning { false };
    std::atomic<bool> stemJobCancel { false };
};

LongJobFlags& longJobFlags();

/** Asks every long job to stop; called before shut-down removes the pool's jobs,
    so none of them outlives the objects it reports through. */
void cancelLongJobs();

/** Routes one request to its family handler, with the undo and transition hooks
    around it. Exceptions from handlers pass through. Thread: message. */
void dispatchBridgeMessage (DispatchContext& context);

/** A payload field as text for "recv" log lines: empty when absent, 1 or 0 for
    a boolean. */
juce::String payloadFieldText (const juce::var& payload, const char* field);

} // namespace quorvalen
