#pragma once

#include <juce_core/juce_core.h>
#include <functional>

namespace juce
{
class ThreadPool;
}

namespace quorvalen
{
class AudioEngine;
class ClipPlayer;
class InputMonitor;
class PlayheadEmitter;
class PluginHost;
class PreviewPlayer;
class ProjectState;
class RecordingSessionController;
class LatencyCalibrator;
class ScratchEngine;
class Transport;
class PeaksCache;
class DecodedAudioCache;
class PeaksRequestRegistry;
class TempoJobRegistry;
struct BackendOwners;
struct JobFlags;
class LongJobs;
class MidiInputMonitor;
class RequestHold;
class StemSeparatorHolder;

/** The owners a request handler may reach. The app owns every one of them for
    the process's life and hands this record to the dispatcher; a handler takes
    what it needs and includes the owner's own header. Thread: message. */
struct Services
{
    /** Each field from the owner of its name, set one by one (BackendOwners.cpp):
        the app's owners and the tests' are wired by this one constructor, so a
        field cannot be handed its neighbour's owner by position. */
    Services (BackendOwners& owners, juce::ThreadPool& jobPool, LongJobs& longJobRegistry);

    AudioEngine& engine;  // devices, output chain, clock, metering, bus graph
    Transport& transport;
    ClipPlayer& clips;
    PreviewPlayer& preview;
    PlayheadEmitter& playhead;  // the telemetry clock; what follows the engine listens to its ticks
    PluginHost& plugins;
    InputMonitor& inputMonitor;
    RecordingSessionController& recorder;  // the record window's session and its input
    LatencyCalibrator& calibrator;         // borrows the session's input to measure the round trip
    ScratchEngine& scratch;
    MidiInputMonitor& midi;  // the enabled controllers, their profiles, lights and reports
    ProjectState& project;
    juce::ThreadPool& pool;  // short jobs (peaks, decodes, tempo, exports, warp builds); they report through Replies
    /** Mixdown, stems, recording finalising and calibration, scratch renders:
        a lane of threads per kind; cancelled by kind and stopped at shut-down there. */
    LongJobs& longJobs;
    PeaksCache& peaksCache;
    DecodedAudioCache& decodedCache;
    PeaksRequestRegistry& peaksRequests;
    TempoJobRegistry& tempoJobs;  // detections in flight, hand-set tempo counts
    /** The open project's file; empty for a project never saved. */
    juce::String& currentProjectPath;
    /** Where the frontend's last successful "PROJECT_AUTOSAVE" of the open
        document went; empty before one, and again once another document
        opens. The recovery autosave before a plugin loads goes there. */
    juce::String& lastAutosavePath;
    JobFlags& mixdownJob;  // the registry's flags of the mixdown kind
    /** The process's stem separator, made by the first separation. */
    StemSeparatorHolder& stemSeparator;
    /** The id of the last separation started; a cancel naming another is ignored. */
    juce::String& stemJobId;
    /** Requests waiting for a load read on the pool; see RequestHold. */
    RequestHold& requestHold;
    /** Runs before each request whose route carries runsMidiMonitorHook and
        before any type no family knows, so the MIDI monitor always drives the
        engine the request may act on. Empty while no MIDI monitor exists. */
    std::function<void()> midiMonitorHook;
    /** A WAV to read for a compressed file (the decoded-audio cache's copy, decoded
        first when missing); empty when none can be had. Blocks for the decode,
        which ends early, leaving nothing, once the function given (the job's
        shouldExit) answers true. Set by the app, which owns the cache. Thread: pool. */
    std::function<juce::File (const juce::File&, const std::function<bool()>& stopRequested)> findDecodedCopy;
    /** The file to read for a library file's path: its decoded copy when the
        cache holds one (noted on the owning item), else a WAV recorded on the
        item, else the path itself; never decodes (the library's
        resolvePlaybackFile over `project`). Thread: message. */
    std::function<juce::String (const juce::String& filePath)> playbackFileFor;
    /** Its disk half, for a worker: the file to read for a library file whose
        item records `recordedPlaybackPath` (read on the message thread); the
        item records a decoded copy found only once the message thread notes
        it (ProjectState::notePlaybackFileFound). Thread: any but audio. */
    std::function<juce::String (const juce::String& filePath, const juce::String& recordedPlaybackPath)> probePlaybackFile;
    /** Queues the decode of a file's copy on the pool, noted on its item once
        made; nothing for a WAV, a missing file or one already decoded (the
        library's prefetchDecodedAudio). Thread: message. */
    std::function<void (const juce::String& filePath)> prefetchDecodedCopy;
    /** Whether prefetchDecodedCopy would queue a decode of the file (the
        library's needsDecodedCopy). It reads the file's header: a caller with
        thousands of files asks it on the pool. Thread: any but audio. */
    std::function<bool (const juce::String& filePath)> needsDecodedCopy;
};

} // namespace quorvalen
