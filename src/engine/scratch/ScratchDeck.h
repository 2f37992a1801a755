#pragma once

#include "engine/scratch/BackingMonitorSource.h"
#include "engine/scratch/ScratchAudioSource.h"
#include "engine/scratch/ScratchSessionLink.h"

#include <juce_core/juce_core.h>
#include <optional>

namespace quorvalen
{
class BusGraph;
class OutputMixer;

/** The engine's turntable: the scratch source, which joins the track of the
    clip being scratched (so it gets that track's effects and sends), and the
    backing monitor, which plays on the output mixer beside the tracks. The
    scratch session (above the engine) steers both and registers itself here,
    so the engine's own callers (the playhead emitter, the project lifecycle)
    reach it without knowing it. Thread: message, unless noted. */
class ScratchDeck
{
public:
    /** Both outlive the deck. */
    ScratchDeck (BusGraph& graph, OutputMixer& mixer);
    ~ScratchDeck();

    /** Called once the mixer runs (AudioEngine::initialiseGraph). */
    void connectBacking();
    void disconnectBacking();

    ScratchAudioSource& getScratchSource() noexcept { return scratchSource; }
    BackingMonitorSource& getBackingMonitor() noexcept { return backingMonitor; }

    /** Moves the scratch source onto the track (off any other one). */
    void attachToTrack (const juce::String& trackId);
    /** Takes the scratch source out of the graph; nothing when it is in none. */
    void detachFromTrack();
    juce::String getAttachedTrackId() const { return attachedTrackId; }

    /** The session, or null; it unregisters itself before it goes. */
    void setSession (ScratchSessionLink* session) noexcept { link = session; }

    /** 0 off, 1 medium, 2 high; any other value is ignored. */
    void setRealism (int level);

    /** Empty without a session. */
    std::optional<ScratchSessionSnapshot> getSessionSnapshot();
    /** True when the session's state changed. */
    bool pollPlaybackEnd();
    /** Ends a replay and the backing, closes the session and takes the source
        off its track. Nothing when none runs. */
    void reset();

    /** Frees replaced controls of both sources (the engine's reclaim timer). */
    void collect();

private:
    BusGraph& graph;
    OutputMixer& mixer;
    ScratchAudioSource scratchSource;
    BackingMonitorSource backingMonitor;
    ScratchSessionLink* link = nullptr;
    juce::String attachedTrackId;
    bool backingConnected = false;

    JUCE_DECLARE_NON_COPYABLE (ScratchDeck)
};

} // namespace quorvalen
