#pragma once

#include "engine/scratch/BackingMonitorSource.h"
#include "engine/scratch/ScratchAudioSource.h"
#include "engine/scratch/ScratchSessionLink.h"

#include <juce_core/juce_core.h>
#include <cstdint>
#include <memory>
#include <optional>

namespace quorvalen
{
class BusGraph;
class OutputMixer;

/** The engine's turntable: the scratch source and the backing monitor. The
    scratch source sounds in one place at a time: on the track of the clip
    being scratched (so it gets that track's effects and sends), or, for a
    source that has no track (a library item, a clip whose track is gone), on
    the output mixer beside the tracks, as the backing monitor always does.
    The scratch session (above the engine) steers both and registers itself
    here, so the engine's own callers (the playhead emitter, the project
    lifecycle) reach it without knowing it. Thread: message, unless noted. */
class ScratchDeck
{
public:
    /** Both outlive the deck. */
    ScratchDeck (BusGraph& graph, OutputMixer& mixer);
    ~ScratchDeck();

    /** Joins the mixer, once it runs (AudioEngine::initialiseGraph), and
        leaves it again at shut-down. While it is connected the mixer prepares
        the scratch source at every device start, wherever it sounds, so a
        move never prepares it while a block may still render it. */
    void connectToOutput();
    void disconnectFromOutput();

    ScratchAudioSource& getScratchSource() noexcept { return scratchSource; }
    BackingMonitorSource& getBackingMonitor() noexcept { return backingMonitor; }

    /** Moves the scratch source onto the track (off the output or any other track). */
    void attachToTrack (const juce::String& trackId);
    /** Moves the scratch source onto the output mixer (off any track). */
    void attachToOutput();
    /** Takes the scratch source off its track and off the output. */
    void detach();
    /** The track is leaving the graph: a scratch source on it goes on
        sounding on the output instead. */
    void trackRemoved (const juce::String& trackId);
    /** Empty unless it sounds on a track. */
    juce::String getAttachedTrackId() const { return attachedTrackId; }
    bool isOnOutput() const noexcept;

    /** The session, or null; it unregisters itself before it goes. */
    void setSession (ScratchSessionLink* session) noexcept { link = session; }

    /** 0 off, 1 medium, 2 high; any other value is ignored. */
    void setRealism (int level);

    /** Empty without a session. */
    std::optional<ScratchSessionSnapshot> getSessionSnapshot();
    /** True when the session's state changed. */
    bool pollPlaybackEnd();
    /** Ends a replay and the backing, closes the session and takes the source
        off its track or the output. Nothing when none runs. */
    void reset();

    /** Frees replaced controls of both sources (the engine's reclaim timer),
        and logs the hand gestures the scratch source's queue dropped since
        its last line, at most one line a second. */
    void collect();

private:
    class OutputFeed;

    void detachFromTrack();
    void reportDroppedGestures (double nowMs);

    BusGraph& graph;
    OutputMixer& mixer;
    ScratchAudioSource scratchSource;
    BackingMonitorSource backingMonitor;
    std::unique_ptr<OutputFeed> outputFeed;
    ScratchSessionLink* link = nullptr;
    juce::String attachedTrackId;
    bool connectedToOutput = false;
    std::uint64_t reportedDroppedGestures = 0;
    std::optional<double> lastDroppedLineMs;

    JUCE_DECLARE_NON_COPYABLE (ScratchDeck)
};

} // namespace quorvalen
