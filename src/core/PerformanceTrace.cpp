/*
 * Measures how long a project load or save spends in each phase and appends the figures as one
 * JSON object per line to a trace file. A request is stamped when it is made; the scope opened for
 * it later turns that stamp into a queue wait and publishes its state through a thread-local
 * pointer. Phase changes, phase timers, byte counts and progress reports then find that state
 * without being handed it. Timings build up in memory, and each line carries the totals so far.
 * Scopes on one thread must close in the reverse order of opening.
 */
#include "core/PerformanceTrace.h"

#include "core/JsonWriter.h"

#include "core/Logger.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace quorvalen
{

using TraceClock = std::chrono::steady_clock;

// Owned by its scope, while the thread-local pointer and running phase timers only borrow it, so a
// timer must end before the scope it started in.
struct PerformanceTraceScope::State
{
    struct PhaseTiming
    {
        juce::int64 calls = 0;
        double totalMs = 0.0;
        double maxMs = 0.0;
    };

    std::ofstream stream;
    juce::String operation;
    juce::String operationId;
    TraceClock::time_point start;
    // Start of the open segment of currentPhase. It is moved past trace writes, so the cost of
    // writing is not charged to a phase.
    TraceClock::time_point phaseStart;
    TraceClock::time_point nextProgress;
    double queueWaitMs = 0.0;
    juce::uint64 projectStateBytes = 0;
    PerformanceTracePhase currentPhase = PerformanceTracePhase::entry;
    std::array<PhaseTiming, performanceTracePhaseCount> timings {};
};

namespace
{

using State = PerformanceTraceScope::State;

constexpr int traceFormatVersion = 1;
constexpr auto progressInterval = std::chrono::seconds (1);

// Everything in this file keys off this pointer: null means "not tracing on
// this thread", so an untraced call costs this one read.
thread_local State* currentState = nullptr;

// Indexed by the enum value, so the order must match PerformanceTracePhase. A phase added to the
// enum and the count but not here would leave a null name at the end.
constexpr const char* phaseNames[performanceTracePhaseCount] = {
    "entry", "loadFile", "unloadClips", "rebuildEngine", "primePlayback", "projectSnapshotBuild",
    "projectSnapshotSend", "capturePluginState", "migrateArtifacts", "saveFile", "markClean",
    "saveAcknowledgement", "saveViewState", "treeSerialization", "portablePaths", "jsonFormatting",
    "fileWrite", "atomicReplace", "clipConstruction", "sourcePreparation", "trackFx",
    "latencyRecompute", "renderSnapshotBuild", "renderSnapshotPublish", "envelopeSerialization",
    "finalize"
};

double millisecondsBetween (TraceClock::time_point from, TraceClock::time_point to)
{
    // Keeps fractions: 1500 microseconds gives 1.5.
    return std::chrono::duration<double, std::milli> (to - from).count();
}

bool isTracedOperation (const juce::String& type)
{
    static const char* const tracedTypes[] = {
        "PROJECT_LOAD", "PROJECT_LOAD_RECOVERY", "PROJECT_SAVE",
        "PROJECT_SAVE_AS", "PROJECT_AUTOSAVE", "PROJECT_SAVE_VIEW_STATE"
    };

    // Whole, case-sensitive comparison, so "project_save" is not traced.
    for (auto* traced : tracedTypes)
        if (type == traced)
            return true;

    return false;
}

void addTiming (State& state, PerformanceTracePhase phase, double elapsedMs)
{
    // Segments of 5 ms and then 3 ms in one phase leave calls 2, totalMs 8 and maxMs 5.
    auto& timing = state.timings[(size_t) phase];
    ++timing.calls;
    timing.totalMs += elapsedMs;
    timing.maxMs = juce::jmax (timing.maxMs, elapsedMs);
}

void closePhaseSegment (State& state, TraceClock::time_point now)
{
    // Leaves phaseStart alone; the caller must restart it or end the trace, or the same time would
    // be counted twice.
    addTiming (state, state.currentPhase, millisecondsBetween (state.phaseStart, now));
}

juce::var timingsObject (const State& state)
{
    auto timings = std::make_unique<juce::DynamicObject>();

    for (int i = 0; i < performanceTracePhaseCount; ++i)
    {
        const auto& timing = state.timings[(size_t) i];

        // Phases without a finished segment or timer are left out, so the first line of a trace
        // has an empty timings object.
        if (timing.calls <= 0)
            continue;

        auto entry = std::make_unique<juce::DynamicObject>();
        entry->setProperty ("calls", timing.calls);
        entry->setProperty ("totalMs", timing.totalMs);
        entry->setProperty ("maxMs", timing.maxMs);
        // The var takes over the released object by reference count, so the unique_ptr must let go
        // of it here.
        timings->setProperty (phaseNames[i], juce::var (entry.release()));
    }

    return juce::var (timings.release());
}

enum class TraceEvent { phase, progress, finish };

const char* eventName (TraceEvent event)
{
    switch (event)
    {
        case TraceEvent::phase:    return "phase";
        case TraceEvent::progress: return "progress";
        case TraceEvent::finish:   return "return";
    }

    return "";
}

// Serialises one event and flushes it at once, so a crash mid-operation still
// leaves every earlier line on disk. A failed stream silences the thread.
void writeEvent (State& state, TraceEvent event)
{
    // Read once, so elapsedMs and phaseElapsedMs in one line refer to the same instant.
    const auto now = TraceClock::now();

    // DynamicObject keeps insertion order, which is the documented key order.
    auto line = std::make_unique<juce::DynamicObject>();
    line->setProperty ("version", traceFormatVersion);
    line->setProperty ("operation", state.operation);
    line->setProperty ("operationId", state.operationId);
    line->setProperty ("event", eventName (event));
    line->setProperty ("processId", (juce::int64) ::getpid());
    line->setProperty ("timestampUnixMs", juce::Time::currentTimeMillis());
    line->setProperty ("phase", performanceTracePhaseName (state.currentPhase));
    line->setProperty ("queueWaitMs", state.queueWaitMs);
    line->setProperty ("projectStateBytes", (juce::int64) state.projectStateBytes);
    line->setProperty ("elapsedMs", millisecondsBetween (state.start, now));

    // The timings hold finished segments only; this field shows how long the still open one has
    // run.
    if (event == TraceEvent::progress)
        line->setProperty ("phaseElapsedMs", millisecondsBetween (state.phaseStart, now));

    line->setProperty ("timings", timingsObject (state));

    state.stream << toJson (juce::var (line.release()), JsonLayout::oneLine) << '\n';
    state.stream.flush();

    if (state.stream.fail())
    {
        logMessage (logError, "performance", "Failed to write project performance trace");
        // Only the thread's pointer is cleared. The State stays alive in its scope, so callers
        // still holding a pointer to it can finish their work after this returns.
        currentState = nullptr;
    }
}

bool isUsableTraceTarget (const juce::String& path)
{
    // Checked before building a juce::File, which asserts on relative paths.
    if (! path.startsWithChar ('/'))
        return false;

    // The file itself may be missing, since opening it for append creates it; a missing directory
    // would not be created.
    return juce::File (path).getParentDirectory().isDirectory();
}

} // namespace

const char* performanceTracePhaseName (PerformanceTracePhase phase)
{
    const auto index = (int) phase;
    return juce::isPositiveAndBelow (index, performanceTracePhaseCount) ? phaseNames[index] : "";
}

juce::String performanceTraceFilePath()
{
    // The initialiser runs once, even with several threads calling, so later changes to the
    // environment have no effect.
    static const juce::String path = []
    {
        const char* value = std::getenv ("QUORVALEN_PERFORMANCE_TRACE_FILE");
        return value != nullptr ? juce::String::fromUTF8 (value) : juce::String();
    }();

    return path;
}

PerformanceTraceRequest makePerformanceTraceRequest (const juce::String& type)
{
    return makePerformanceTraceRequest (type, performanceTraceFilePath());
}

PerformanceTraceRequest makePerformanceTraceRequest (const juce::String& type,
                                                     const juce::String& traceFilePath)
{
    if (traceFilePath.isEmpty() || ! isTracedOperation (type))
        return {};

    return { TraceClock::now(), true };
}

//==============================================================================
PerformanceTraceScope::PerformanceTraceScope (const juce::String& type,
                                              const PerformanceTraceRequest& request,
                                              const juce::String& traceFilePath)
    : previous (currentState)
{
    const auto openedAt = TraceClock::now();

    // An inactive nested scope must not let its work count against the outer one.
    currentState = nullptr;

    if (! request.traced || traceFilePath.isEmpty())
        return;

    if (! isUsableTraceTarget (traceFilePath))
    {
        logMessage (logError, "performance", "Trace target must be absolute with an existing parent directory");
        return;
    }

    auto newState = std::make_unique<State>();
    newState->operation = type;
    newState->operationId = juce::Uuid().toString();
    newState->start = openedAt;
    newState->phaseStart = openedAt;
    newState->nextProgress = openedAt + progressInterval;
    // Both times come from the steady clock, so they compare across threads: stamped at 100 ms and
    // opened at 130 ms gives 30.
    newState->queueWaitMs = millisecondsBetween (request.enqueueTime, openedAt);
    newState->stream.open (traceFilePath.toStdString(), std::ios::out | std::ios::app);

    if (! newState->stream.is_open())
    {
        logMessage (logError, "performance", "Cannot open project performance trace");
        return;
    }

    state = std::move (newState);
    currentState = state.get();
    writeEvent (*state, TraceEvent::phase);
    // Restarted after the write, so the entry phase does not include writing its own first line.
    state->phaseStart = TraceClock::now();
}

PerformanceTraceScope::~PerformanceTraceScope()
{
    // After a write failure currentState no longer points here: the operation
    // has already been reported as broken, so nothing more is written.
    if (state != nullptr && currentState == state.get() && ! state->stream.fail())
    {
        // Closed before the last line is written, so that line's timings include the final phase.
        closePhaseSegment (*state, TraceClock::now());
        writeEvent (*state, TraceEvent::finish);
    }

    // Runs for inactive scopes too, and after a write failure, so an outer scope resumes tracing
    // either way.
    currentState = previous;
}

//==============================================================================
PerformanceTracePhaseTimer::PerformanceTracePhaseTimer (PerformanceTracePhase phaseToTime)
    : scope (currentState), phase (phaseToTime)
{
    if (scope != nullptr)
        start = TraceClock::now();
}

PerformanceTracePhaseTimer::~PerformanceTracePhaseTimer()
{
    // Adds to its phase without closing the current segment. The time therefore also counts in the
    // current phase, and phase totals can add up to more than elapsedMs.
    if (scope != nullptr)
        addTiming (*scope, phase, millisecondsBetween (start, TraceClock::now()));
}

//==============================================================================
void setPerformanceTracePhase (PerformanceTracePhase phase)
{
    auto* state = currentState;

    if (state == nullptr)
        return;

    // The old phase must be closed before currentPhase changes, or its time would go to the new
    // one.
    closePhaseSegment (*state, TraceClock::now());
    state->currentPhase = phase;
    writeEvent (*state, TraceEvent::phase);
    state->phaseStart = TraceClock::now();
}

void reportPerformanceTraceProgress()
{
    auto* state = currentState;

    if (state == nullptr)
        return;

    const auto writeStart = TraceClock::now();

    if (writeStart < state->nextProgress)
        return;

    writeEvent (*state, TraceEvent::progress);

    // The write belongs to no phase, so shift the segment start past it.
    const auto writeEnd = TraceClock::now();
    // With a segment begun at 0 ms, a write from 1000 to 1004 ms moves the start to 4, so closing
    // at 1500 counts 1496.
    state->phaseStart += writeEnd - writeStart;
    // Counted from the end of the write, so a late report is not followed by a burst of catch-up
    // lines.
    state->nextProgress = writeEnd + progressInterval;
}

void addPerformanceTraceProjectStateBytes (juce::uint64 bytes)
{
    if (auto* state = currentState)
        state->projectStateBytes += bytes;
}

} // namespace quorvalen
