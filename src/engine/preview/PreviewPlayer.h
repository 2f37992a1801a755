#pragma once

#include "core/CallbackTimer.h"
#include "engine/AudioReaderFactory.h"
#include "engine/WarpMode.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace juce
{
class ThreadPool;
}

namespace quorvalen
{
class OutputMixer;
class ReadAheadScheduler;
class WarpBuildSlot;
class WarpStretcher;
struct PlaybackActivity;
struct ClipEnvelope;
struct BackspinSettings;
struct BrakeSettings;

/** The region the preview loops over, in file ms; ignored while not enabled. */
struct PreviewLoopRegion
{
    double startMs = 0.0;
    double endMs = 0.0;
    bool enabled = false;
};

/** A warp change: absent fields keep what the preview has. Without `enabled`
    warp stays on when the preview already has a stretcher. */
struct PreviewWarpRequest
{
    std::optional<bool> enabled;
    std::optional<WarpMode> mode;
    std::optional<double> tempoRatio, semitones, cents;
};

/** Owns the preview: one audio file (or a region of one) auditioned outside
    the arrangement, with its own transport, loop, warp, gain envelope,
    reverse, brake or backspin stop, and a click metronome on the file's beat
    grid. Its one output source is an input of the output mixer for the
    player's whole life, so the preview plays through the master volume and
    the limiter but not through the bus graph.

    The chain of a loaded file: reader source → OffsetSource (region and
    effects, rendered on the read-ahead thread) → ReadAheadSource (resampled to
    the device rate) → the output source (transport, pre-roll, clicks; audio
    thread). Positions and durations are file ms; the transport counts output
    time, file time divided by the effective tempo ratio (the stretcher's while
    it changes tempo or pitch, else 1).

    Nothing is freed while a thread may still render it: a replaced parameter
    object goes to the read-ahead scheduler's retirement, an unloaded chain
    waits for both the audio thread and the read-ahead slices. No operation
    waits for another thread except waitUntilPrimed.

    A warp change on a loaded file that needs a new stretcher (warp switched
    on, another mode) has it built on the warp build pool when the player has
    one: building takes about a quarter of a second, which the message thread
    must not spend. The preview plays as it did until the stretcher lands on
    the message thread; a later change, a load or an unload drops an earlier
    build, and tempo or pitch changes made meanwhile are applied to it.

    Thread: message for everything public. */
class PreviewPlayer
{
public:
    using ReaderFactory = AudioReaderFactory;

    static constexpr int maxWarpChannels = 8;
    /** The preview plays at most two channels; a mono file sounds on both. */
    static constexpr int outputChannels = 2;
    static constexpr int loopTickIntervalMs = 2;
    static constexpr double preRollSeconds = 0.25;
    /** Playing within this of the end rewinds to the start first. */
    static constexpr double rewindMarginMs = 1.0;
    /** Block size a stretcher is built for before any device has run. */
    static constexpr int defaultBlockSamples = 512;

    /** Registers the output source with the mixer at once (silent until a
        load). None of the pieces is owned; all must outlive the player, except
        the warp build pool, whose jobs reach the player only through a weak
        reference. Without a pool (offline renders) a warp change builds its
        stretcher at once. */
    PreviewPlayer (OutputMixer& mixer, ReadAheadScheduler& readAhead, PlaybackActivity& activity,
                   ReaderFactory createReader, juce::ThreadPool* warpBuildPool = nullptr);
    /** Unloads and leaves the mixer. */
    ~PreviewPlayer();

    //==============================================================================
    // Content.

    /** Unloads first, so a failed load leaves nothing loaded. The in-point is
        clamped to the file; the region runs to the file's end, or durationMs
        when that is above 0 and shorter. False with `error` (may be null) set
        to "file does not exist: <path>", "could not decode: <path>" or
        "Warp supports audio with up to 8 channels". A success moves the
        generation on. */
    bool load (const juce::File& file, double inMs, double durationMs, juce::String* error,
               const PreviewWarpRequest& warp = {});
    /** Nothing when empty; otherwise clears the loop and moves the generation
        on. The metronome settings stay. */
    void unload();
    /** Unloads when `file` is the loaded one: called before a file is deleted or replaced. */
    void releaseReader (const juce::File& file);

    //==============================================================================
    // Transport.

    /** From the start when within rewindMarginMs of the end. */
    void play();
    void pause();
    /** Pauses and returns to the start. */
    void stop();
    /** Clamped to 0..duration. */
    void seek (double positionMs);
    /** A region is used only when enabled and playing; the loop tick runs every loopTickIntervalMs then. */
    void setLoop (PreviewLoopRegion region);
    /** The loop timer's tick: at or past the loop end, or once the stream has
        ended, back to the loop start, playing again. Offline renders call it
        between blocks. */
    void tickLoop();

    /** Waits at most timeoutMs until the read-ahead holds the start of what
        plays next; true when it does. For offline renders and tests: the
        audio thread never waits, it plays silence for what is missing. */
    bool waitUntilPrimed (int timeoutMs);

    //==============================================================================
    // Effects. Each returns false, changing nothing, while nothing is loaded.

    /** A stretcher is built when warp comes on or the mode changes (on the
        warp build pool when there is one); the tempo ratio and pitch otherwise
        change in place. False, changing nothing, for a file with more than 8
        channels. */
    bool setWarp (const PreviewWarpRequest& warp);
    /** A stretcher for the last warp change is still being built. */
    bool isWarpBuildPending() const noexcept;
    /** Points {timeMs, gain} from the region's start; fewer than 2 remove the envelope. */
    bool setEnvelope (const juce::Array<juce::var>& points);
    bool setReversed (bool shouldPlayReversed);
    /** A stop of at least one sample replaces the other kind; 0 seconds turns
        this kind off and leaves the other. */
    bool setBackspin (double seconds, double speed, double curve);
    bool setBrake (double seconds, double curve);

    //==============================================================================
    // Metronome (kept across loads).

    void setMetronomeEnabled (bool shouldClick);
    /** A click on every beat of bpm through the file time beatAnchorSec; no
        clicks for a bpm not above 0. */
    void setMetronomeGrid (double bpm, double beatAnchorSec);

    //==============================================================================
    // State.

    bool isLoaded() const noexcept;
    /** The transport runs: from play until pause, stop, unload or the region's end. */
    bool isPlaying() const noexcept;
    /** The transport reached the region's end since the last play or seek. */
    bool hasStreamFinished() const noexcept;
    /** File ms from the region's start; 0 when empty. */
    double getPositionMs() const noexcept;
    /** The region's length in file ms; 0 when empty. */
    double getDurationMs() const noexcept { return durationMs; }
    /** Moves on with every successful load and every unload of something loaded. Thread: any. */
    int64_t getGeneration() const noexcept { return generation.load(); }
    PreviewLoopRegion getLoop() const noexcept { return loop; }
    juce::File getFile() const { return file; }

    bool isReversed() const noexcept { return reversed; }
    bool hasEnvelope() const noexcept { return envelope != nullptr; }
    bool hasBackspin() const noexcept { return backspin != nullptr; }
    bool hasBrake() const noexcept { return brake != nullptr; }
    /** The stretcher playing (null while unwarped), and the mode last asked for. */
    const WarpStretcher* getStretcher() const noexcept { return stretcher.get(); }
    WarpMode getWarpMode() const noexcept { return warpMode; }
    /** The tempo ratio positions map through: the stretcher's while it is active, else 1. */
    double getEffectiveTempoRatio() const noexcept;

    /** Read-ahead blocks that found audio missing, for the loaded file. */
    uint64_t getStarvationCount() const noexcept;
    /** Frees unloaded chains no block can still reach. The reclaim timer calls it. */
    void collectRetired();

private:
    class Output;
    struct Chain;

    void seekOutputSeconds (double outputSeconds);
    void refreshRegionEnd();
    void syncMetronomeTiming();
    /** While paused, buffered audio rendered with old settings is dropped. */
    void rebuildReadAheadIfStopped();
    double outputRateHz() const noexcept;
    double currentOutputSeconds() const noexcept;
    void retireStretcher (std::unique_ptr<WarpStretcher> old);
    /** A stretcher in `mode` from the request's fields: built now without a pool, else queued. */
    void rebuildStretcher (WarpMode mode, const PreviewWarpRequest& warp);
    void installStretcher (std::unique_ptr<WarpStretcher> next);
    /** Where a pool-built stretcher lands, when it is still the one last asked for. */
    void finishWarpBuild (std::unique_ptr<WarpStretcher> built);
    void cancelWarpBuild();
    /** Seeks so the file position stays put when the effective tempo ratio moved. */
    void followWarpChange (double positionMsBefore, double ratioBefore);

    OutputMixer& mixer;
    ReadAheadScheduler& readAhead;
    ReaderFactory createReader;
    std::unique_ptr<Output> output;
    std::unique_ptr<CallbackTimer> loopTimer, reclaimTimer;

    // The loaded chain and the parameter objects its offset source points to.
    std::shared_ptr<Chain> chain;
    std::unique_ptr<WarpStretcher> stretcher;
    std::unique_ptr<const ClipEnvelope> envelope;
    std::unique_ptr<const BrakeSettings> brake;
    std::unique_ptr<const BackspinSettings> backspin;

    WarpMode warpMode = WarpMode::rhythmic;
    bool reversed = false;
    juce::File file;
    double fileRateHz = 44100.0;
    double inPointMs = 0.0, durationMs = 0.0, fileDurationMs = 0.0;
    int64_t regionLengthSamples = 0;  // file-rate samples
    PreviewLoopRegion loop;
    bool playRequested = false;  // set by play, cleared by pause, stop and unload

    bool metronomeEnabled = false;
    double metronomeBpm = 0.0, metronomeAnchorSec = 0.0;

    std::atomic<int64_t> generation { 0 };

    // Null without a pool. While a build is pending, the tempo ratio and
    // pitch scale asked for meanwhile wait here for its stretcher.
    std::unique_ptr<WarpBuildSlot> warpBuilds;
    std::optional<double> pendingTempoRatio, pendingPitchScale;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PreviewPlayer)
    JUCE_DECLARE_NON_COPYABLE (PreviewPlayer)
};

} // namespace quorvalen
