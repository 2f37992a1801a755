#pragma once

#include <juce_core/juce_core.h>
#include <chrono>
#include <memory>

namespace quorvalen
{

/** Phases of a traced project operation; the order is the index written in the trace. */
enum class PerformanceTracePhase : int
{
    entry, loadFile, unloadClips, rebuildEngine, primePlayback, projectSnapshotBuild,
    projectSnapshotSend, capturePluginState, migrateArtifacts, saveFile, markClean,
    saveAcknowledgement, saveViewState, treeSerialization, portablePaths, jsonFormatting,
    fileWrite, atomicReplace, clipConstruction, sourcePreparation, trackFx,
    latencyRecompute, renderSnapshotBuild, renderSnapshotPublish, envelopeSerialization,
    finalize
};

constexpr int performanceTracePhaseCount = 26;

/** Name written for a phase ("entry", "loadFile", ...). */
const char* performanceTracePhaseName (PerformanceTracePhase phase);

/** Stamp taken on the connection thread when an envelope arrives. */
struct PerformanceTraceRequest
{
    std::chrono::steady_clock::time_point enqueueTime {};
    bool traced = false;
};

/** Value of QUORVALEN_PERFORMANCE_TRACE_FILE, read once. Thread: any. */
juce::String performanceTraceFilePath();

/** Stamps a request as traced when the trace file is set and the type is one
    of the traced project operations. Thread: connection. */
PerformanceTraceRequest makePerformanceTraceRequest (const juce::String& type);

/** As above with an explicit trace file instead of the environment's. Thread: any. */
PerformanceTraceRequest makePerformanceTraceRequest (const juce::String& type,
                                                     const juce::String& traceFilePath);

/** Traces one request handler on the thread that opens it. Inactive (and
    nearly free) when the request is untraced or the trace target is unusable.
    Thread: message. */
class PerformanceTraceScope
{
public:
    PerformanceTraceScope (const juce::String& type, const PerformanceTraceRequest& request,
                           const juce::String& traceFilePath);
    ~PerformanceTraceScope();

    struct State;

private:
    std::unique_ptr<State> state;
    // The thread's current state before this scope opened; restored on close.
    State* previous = nullptr;

    JUCE_DECLARE_NON_COPYABLE (PerformanceTraceScope)
};

/** Adds the time from construction to destruction to one phase of the
    thread's current scope; does nothing without one. */
class PerformanceTracePhaseTimer
{
public:
    explicit PerformanceTracePhaseTimer (PerformanceTracePhase phase);
    ~PerformanceTracePhaseTimer();

private:
    // The thread's current state at construction; null means the timer is idle.
    PerformanceTraceScope::State* scope;
    PerformanceTracePhase phase;
    std::chrono::steady_clock::time_point start;

    JUCE_DECLARE_NON_COPYABLE (PerformanceTracePhaseTimer)
};

/** The functions below act on the calling thread's current scope and do
    nothing without one. Thread: any (in practice message). */
void setPerformanceTracePhase (PerformanceTracePhase phase);

/** Writes a "progress" event when at least a second has passed since the
    last one (or since the scope opened). */
void reportPerformanceTraceProgress();

/** Counts the size of one "PROJECT_STATE" envelope sent inside the scope. */
void addPerformanceTraceProjectStateBytes (juce::uint64 bytes);

} // namespace quorvalen
