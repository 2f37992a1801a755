#pragma once

#include "core/CallbackTimer.h"
#include "core/IdTable.h"
#include "engine/AudioReaderFactory.h"
#include "engine/clips/ClipPositioning.h"
#include "engine/clips/ScratchAudioBuild.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvalen
{
class AudioFileCache;
struct AudioFileFacts;
class BusGraph;
class MasterClockSource;
class ReadAheadScheduler;
class WarpStretcher;
struct PatternReplaySnapshot;
enum class WarpMode;
struct PlaybackActivity;

/** Owns the arrangement's clip playback: one source chain per clip (file
    reader, offset source, read-ahead) registered with the bus graph under the
    clip's track and with the read-ahead scheduler, which track is audible,
    and the engine-wide lengths of the brake and backspin stops.

    A clip is switched on at a block boundary: its read-ahead is primed from
    the clock position first and then told to start at the clock position of
    the first block that renders it, so it lines up with the clips already
    playing without the transport's gate being touched. Where clips buffer
    from, and what a start waits for, is its ClipPositioning's.

    A removed chain is freed once neither an audio block (the graph's
    reclaimer) nor a read-ahead slice (the scheduler's) can still reach it.

    A warp stretcher (about 50 to 250 ms of building and priming) is built on
    the pool it is given and swapped in on the message thread when ready: a
    mode change keeps the clip on its old stretcher until then, and a clip
    switched to warp is silent until then, never playing at the file's
    tempo. Many clips switched on together (a project rebuilt) build side by
    side. The audio a clip's scratch pattern replays over, when it is not the
    file, is made on a lane alike, the clip silent until it is in.

    Thread: message; the warp builds run on the pool. */
class ClipPlayer
{
public:
    static constexpr double defaultStopSeconds = 0.6;
    static constexpr double defaultBackspinSpeed = 6.0;
    static constexpr double defaultBackspinCurve = 3.0;
    static constexpr double defaultBrakeCurve = 2.0;
    /** How long an unmute (of any number of tracks at once) or a move during
        playback may wait in all for its clips to prime, how long a clip added
        during playback buffers before it is let into the render (the add
        itself does not wait), and how long the fade-in after a seek during
        playback waits for them. */
    static constexpr int primeBudgetMs = 250;
    /** A start waits for the clips that sound this soon after the clock; the
        read-ahead fills the later ones while the first ones play. */
    static constexpr double startWindowMs = 2000.0;
    /** How often a track switched off during playback checks that the audio thread let go. */
    static constexpr int trackBypassIntervalMs = 5;
    /** How late a playing warped clip may sound a new tempo, pitch or mode
        (device samples): it plays on what it had buffered meanwhile, since
        its stretcher takes longer than a block to start from the change. */
    static constexpr int warpChangeLatencySamples = 1024;
    /** How long starting playback may wait for the stretchers of clips just
        switched to warp, which are silent until theirs is in. */
    static constexpr int warpBuildWaitMs = 1000;

    using ReaderFactory = AudioReaderFactory;

    /** The engine pieces must outlive the player. The pool must exist while
        warp modes can change; a build still running when the player goes only
        finds it gone when it reports back. */
    ClipPlayer (BusGraph& graph, MasterClockSource& clock, PlaybackActivity& activity, ReadAheadScheduler& readAhead,
                juce::ThreadPool& warpBuilds, juce::AudioFormatManager& formats, ReaderFactory createReader);
    /** Removes every clip. */
    ~ClipPlayer();

    //==============================================================================
    // Clips.

    /** Adds the clip over the file's shared facts and readers: the header is
        read (the file opened) only for a file not seen yet or changed since,
        and the clip holds no open file. False with `error` set when the file
        is missing or no format reads it; that is logged once per file. */
    bool addClip (const juce::String& trackId, const juce::String& clipId, const juce::File& file, double offsetMs,
                  double inMs, double durationMs, float gain, juce::String* error = nullptr);
    /** Adds (or replaces) a clip playing the reader's region from offsetMs on
        the timeline (the clip keeps the reader for itself); a duration not above 0 plays to the end of the file, a
        negative in-point starts the region before the file. `gain` (the
        track's effective gain) is the clip's gain, clamped to 0..4, and 0
        also records the track as not audible. False with
        `error` set for an empty track id or no reader. Never touches the play
        gate, so a pending pause, stop or seek fade goes on. */
    bool addClipWithReader (const juce::String& trackId, const juce::String& clipId,
                            std::unique_ptr<juce::AudioFormatReader> reader, const juce::File& file, double offsetMs,
                            double inMs, double durationMs, float gain, juce::String* error = nullptr);
    bool moveClipToTrack (const juce::String& clipId, const juce::String& trackId);
    bool removeClip (const juce::String& clipId);

    /** While one exists, clip adds log no line each: a rebuild of thousands
        of clips logs its own summary. Failures are still logged. */
    class QuietAdds
    {
    public:
        explicit QuietAdds (ClipPlayer& playerToQuiet) : player (playerToQuiet) { ++player.quietAdds; }
        ~QuietAdds()
        {
            if (--player.quietAdds == 0)
                player.recentFacts = {};
        }
        QuietAdds (const QuietAdds&) = delete;
        QuietAdds& operator= (const QuietAdds&) = delete;

    private:
        ClipPlayer& player;
    };
    /** Removes every clip of the list the player has (others are skipped
        silently) in one change of the render: what a project's unload takes
        in time grows with its clips, not with their square. Returns how many
        were removed. */
    int removeClips (const juce::StringArray& clipIds);
    /** Clamped to 0..4; the audio thread ramps to it. */
    bool setClipGain (const juce::String& clipId, float gain);

    bool hasClip (const juce::String& clipId) const { return clips.count (clipId) != 0; }
    size_t getNumClips() const noexcept { return clips.size(); }
    /** The file's length in ms; 0 for an unknown clip. */
    double getClipSourceLengthMs (const juce::String& clipId) const;

    /** Why the clip would sound silence where its audio was: its file holds
        less than its header claims, and the clip's region reaches past what
        the file holds ("the file holds 1.50 s of the 3.00 s its header
        claims"). Empty when the region lies within what the file holds, and
        for an unknown clip. The player plays such a clip all the same, what
        the file holds and silence past it; an offline render must not
        deliver that silence as the clip. */
    juce::String describeAudioMissingFromFile (const juce::String& clipId) const;

    /** The facts and open readers of the files the clips play, shared by all
        clips of a file (addClip reads a file's header once). Shared with
        whoever reads headers ahead, on any thread but audio. */
    const std::shared_ptr<AudioFileCache>& getFileCache() const noexcept { return files; }
    /** How often the files found unopenable at play time are reported. */
    static constexpr int fileFailureReportIntervalMs = 250;
    /** Logs once per file each file that could not be opened at play time
        since the last report (its clips are silent meanwhile); the timer
        calls it. Thread: message. */
    void reportUnopenableFiles();

    //==============================================================================
    // Tracks.

    struct TrackAudibility
    {
        juce::String trackId;
        bool audible = true;
    };

    /** Switches a track audible or not. Becoming audible during playback
        primes its clips from the clock position (up to primeBudgetMs) and
        starts them at a block boundary; becoming silent during playback lets
        the audio thread ramp the track out first. */
    void setTrackAudible (const juce::String& trackId, bool audible);
    /** The same for several tracks, in the order given, sharing one
        primeBudgetMs: the clips of every track becoming audible buffer side by
        side, so a solo that switches on many tracks waits no longer than one. */
    void setTracksAudible (const std::vector<TrackAudibility>& changes);
    /** A track with no recorded state counts as audible. */
    bool isTrackAudible (const juce::String& trackId) const;

    /** Waits until every clip on an audible track holds its priming amount
        from where it will play, for at most budgetMs in all. True when all
        did (and then onClipsPrimed runs); each clip that did not is named in
        a warning. For a caller that owns the thread the clips are rendered
        on: no request waits here. */
    bool primeClipSources (int budgetMs);
    /** Run by primeClipSources once every audible clip is primed: a start
        waiting for them may go ahead without waiting for its timer. */
    std::function<void()> onClipsPrimed;
    /** The same for a player whose graph is rendered offline, from the
        thread that renders it, for the block of blockSamples at the position
        (ClipPositioning::primeOfflineBlock: only the clips near the block are
        buffered and waited for). Names no clip: its caller waits again,
        block after block. No other thread uses the player meanwhile. */
    bool primeForOfflineRender (int64_t positionSamples, int blockSamples, int budgetMs)
    {
        return positioning.primeOfflineBlock (positionSamples, blockSamples, budgetMs);
    }

    // A start's gate: see ClipPositioning.
    using StretcherWait = quorvalen::StretcherWait;
    void beginStartPriming() { positioning.beginStartPriming(); }
    bool isStartPrimed (StretcherWait stretchers) { return positioning.isStartPrimed (stretchers); }
    void setStartsHeld (bool held) noexcept { positioning.setStartsHeld (held); }
    bool isStartAwaitingStretchers() const { return positioning.isStartAwaitingStretchers(); }
    void abandonStartPriming() { positioning.abandonStartPriming(); }

    //==============================================================================
    // Positioning, for the transport.

    /** How long a seek while stopped settles before its clips are primed;
        while playing the settle runs 1 ms after the seek. */
    static constexpr int seekSettleStoppedMs = 150;
    static constexpr int seekSettlePlayingMs = 1;
    /** A settle tick re-buffers clips for about this long, then re-arms at 1 ms. */
    static constexpr double seekSettleSliceMs = 2.0;

    // Where the clips buffer from: see ClipPositioning.
    void positionAll (int64_t positionSamples, bool cursorAtClock = true)
    {
        positioning.positionAll (positionSamples, cursorAtClock);
    }
    void resyncPendingClips() { positioning.resyncPendingClips(); }
    void scheduleSeekSettle() { positioning.scheduleSeekSettle(); }
    void cancelSeekSettle() { positioning.cancelSeekSettle(); }
    void prewarmAfterSeek() { positioning.prewarmAfterSeek(); }
    bool isSeekSettlePending() const noexcept { return positioning.isSeekSettlePending(); }
    /** A clip holds read-ahead buffers only from this long before it
        sounds until this long after its end, measured from where it is
        positioned (the clock, a seek's target, a scrub's start) and, while
        playing, from the clock as it moves; elsewhere it is parked (see
        ReadAheadSource::park). As long as the start window: what a start
        waits for is what holds buffers, and every ring in the window costs
        128 KB (a dense project of 64 tracks holds hundreds). */
    static constexpr double lookAheadSeconds = 2.0;
    static constexpr double lookBehindSeconds = 0.5;
    /** How often playing moves the window. */
    static constexpr int lookAheadIntervalMs = 50;
    void moveLookAheadWindow() { positioning.moveLookAheadWindow(); }
    /** See ClipPositioning::followOfflineRender. */
    void followOfflineRender() { positioning.followOfflineRender(); }
    size_t getNumBufferedClips() const { return positioning.getNumBufferedClips(); }
    /** Frees what the read-ahead retired that no slice can still reach. */
    void collectRetired();
    /** Hands the clips' read-ahead to the schedulers (not owned; the
        player's own may be one of them), balancing their work: the warped
        clips' stretchers, which cost far more than reading, end up side by
        side on different schedulers while there are enough. Clips added
        later stay with the player's scheduler. For an offline render, whose
        read-ahead threads may not run yet: no slice of the player's
        scheduler nor of these may be running, as a clip's source moves from
        one to another. The schedulers must outlive the player. */
    void spreadReadAheadOver (const std::vector<ReadAheadScheduler*>& schedulers);
    /** On every stop: when any clip is warped and the stretchers (the clips'
        and the preview's) starved since the last report, or the clips'
        together need half a thread or more, a warning with the new unfilled
        blocks, the slowest real-time factor and the combined thread load. */
    void logWarpPressure();
    /** On every stop: when clips' read-aheads starved since the last report
        (blocks played as silence because the ring had not been filled in
        time), a warning with how many clips and blocks. Thread: message. */
    void logReadAheadStarvation();
    /** The blocks the preview's stretcher could not fill, counted into the
        report with the clips'; unset counts none. Thread: message. */
    std::function<int64_t()> previewWarpUnderruns;

    //==============================================================================
    // Parameters. Each returns false, changing nothing, for an unknown clip.
    // Each change reaches the clip's next block that plays anything: what the
    // read-ahead buffered before it is discarded. A replaced parameter object
    // is freed once no read-ahead slice can still be using it.

    bool setClipPosition (const juce::String& clipId, double positionMs);
    /** The in-point is clamped at 0 here; a duration not above 0 plays to the end of the file. */
    bool setClipTrim (const juce::String& clipId, double offsetMs, double inMs, double durationMs);
    bool setClipReversed (const juce::String& clipId, bool reversed);
    /** {timeMs, gain} objects; fewer than two usable points remove the envelope. */
    bool setClipEnvelope (const juce::String& clipId, const juce::Array<juce::var>& points);
    /** The fades a transition gives the clip's two ends, in timeline ms; a
        shape of 1 is linear, any other smooth. A span that is not at least one
        sample long is left out. */
    bool setClipTransitionFades (const juce::String& clipId, bool hasFadeIn, double fadeInStartMs, double fadeInEndMs,
                                 bool hasFadeOut, double fadeOutStartMs, double fadeOutEndMs, int fadeInShape,
                                 int fadeOutShape);
    /** 0 seconds switches the stop off; a backspin replaces a brake and the other way round. */
    bool setClipBackspin (const juce::String& clipId, double seconds, double speed, double curve);
    bool setClipBrake (const juce::String& clipId, double seconds, double curve);
    /** The scratch pattern the clip plays in place of its region (null: none).
        Live and offline alike, whatever the block boundaries. What it
        replays over is the planner's to say (setScratchAudioPlanner): the
        clip's file, or audio made on a lane, until which the clip is silent
        (see awaitWarpBuilds); asked again whenever the clip is trimmed,
        reversed or warped. */
    bool setClipScratchPattern (const juce::String& clipId, const std::shared_ptr<const PatternReplaySnapshot>& pattern);
    /** Who decides what each clip's scratch pattern replays over, and the lane
        that audio is made on (empty: the warp builds' pool). Without a
        planner every pattern reads its clip's file. Applies to what is asked
        from now on. */
    void setScratchAudioPlanner (ScratchAudioPlanner planner, ScratchAudioLane lane);
    /** A clip whose pattern replays silence, and why. */
    struct ClipAudioFailure
    {
        juce::String clipId, reason;
    };
    /** The clips whose pattern's audio could not be made: silent, never
        playing the file in its place. */
    std::vector<ClipAudioFailure> getScratchAudioFailures() const;
    /** A clip of the first file that could not be opened when it came to be
        read (gone, or no descriptor left): a read of it gave silence. Empty
        while every read found its file. Thread: the offline render's, while
        no clip is added or removed; lock-free until a file fails. */
    std::optional<ClipAudioFailure> findClipOfUnopenedFile() const;
    /** Every argument after the id may be absent. Without `enabled` the clip
        stays warped (switched on, its stretcher built or not) only when it
        is now. Every stretcher is built on the pool and swapped in later: a
        clip switched on is silent until its first one is in (see
        awaitWarpBuilds); a warped clip asked for another mode (any unknown
        name is "rhythmic") plays with its old one meanwhile. Of several
        changes made before a build is in, the last one wins; switching warp
        off drops the build. A ratio not above 0 is ignored, others and the
        pitch are clamped to 0.25..4 and apply at once (and to a stretcher
        swapped in later; while a clip waits for its first, they are kept
        for it); a clip already warped plays on up to
        warpChangeLatencySamples of what it had buffered before it sounds a
        new ratio, pitch or stretcher. False when warping a clip of more than
        8 channels. */
    bool setClipWarp (const juce::String& clipId, std::optional<bool> enabled, std::optional<juce::String> mode,
                      std::optional<double> tempoRatio, std::optional<double> semitones, std::optional<double> cents);
    /** The mode of the clip's stretcher in use, or of the one being built for
        a clip just switched to warp; empty when it is not warped or unknown. */
    juce::String getClipWarpMode (const juce::String& clipId) const;
    /** True while any clip waits for a stretcher being built on the pool,
        or for the audio its scratch pattern replays over. */
    bool hasWarpBuildsPending() const;
    /** Waits, for at most budgetMs in all, for the builds of the clips just
        switched to warp (not the mode changes, which play on) and for the
        audio of the clips' scratch patterns, and installs each one here as
        it is ready, without the message loop. True when no clip is left
        silent waiting for its stretcher or its pattern's audio. */
    bool awaitWarpBuilds (int budgetMs);
    /** The clip exists and has 1..8 channels (a mono clip counts as 2). */
    bool isClipWarpable (const juce::String& clipId) const;
    /** Discards what the clip's read-ahead buffered and buffers again from the clock. */
    bool resyncClip (const juce::String& clipId);

    /** Defaults for stops that name no length: the seconds not below 0, speed
        2..12, curve 1..4; a speed or curve that is not finite takes the
        lowest value. */
    void setBackspinDefaults (double seconds, double speed, double curve);
    void setBrakeDefaults (double seconds, double curve);
    /** Called after a change of either default has been re-applied to the
        clips that have that stop: the preview re-applies its own. */
    std::function<void()> onStopDefaultsChanged;
    double getBackspinDefaultSeconds() const noexcept { return backspinDefaultSeconds; }
    double getBackspinDefaultSpeed() const noexcept { return backspinDefaultSpeed; }
    double getBackspinDefaultCurve() const noexcept { return backspinDefaultCurve; }
    double getBrakeDefaultSeconds() const noexcept { return brakeDefaultSeconds; }
    double getBrakeDefaultCurve() const noexcept { return brakeDefaultCurve; }

    /** Starvations of the clip's read-ahead since it was added; 0 for an unknown clip. */
    uint64_t getClipStarvationCount (const juce::String& clipId) const;
    /** Blocks in which the clip's read-ahead played buffered audio; 0 for an unknown clip. */
    uint64_t getClipSoundingBlockCount (const juce::String& clipId) const;
    /** Blocks the clip's current stretcher could not fill since it was
        built; 0 for an unknown or unwarped clip. */
    int64_t getClipWarpUnderrunCount (const juce::String& clipId) const;

    /** Switches off the tracks whose deactivation the audio thread has
        acknowledged; the bypass timer calls it while any is pending. */
    void completePendingDeactivations();

private:
    /** What the clip needs of its file besides the samples. */
    struct FileShape
    {
        double sampleRateHz = 44100.0;
        int numChannels = 0;
        int64_t lengthSamples = 0;
        int64_t claimedLengthSamples = 0;  // what its header claims
    };

    /** Whether the process is out of descriptors, as found within the last
        shortageCheckIntervalMs: a rebuild adding hundreds of clips of known
        files within a millisecond probes once, not once per clip. */
    juce::String recentDescriptorShortage();
    static constexpr double shortageCheckIntervalMs = 1.0;

    /** addClip and addClipWithReader past their opening: the clip plays `input`. */
    bool addClipOver (const juce::String& trackId, const juce::String& clipId,
                      std::unique_ptr<juce::PositionableAudioSource> input, FileShape shape, const juce::File& file,
                      double offsetMs, double inMs, double durationMs, float gain, juce::String* error);

    /** A clip added while playing, buffering from the clock before it
        reaches the render: the add does not wait for the read-ahead. */
    struct PendingSwitchOn
    {
        juce::String clipId;
        int64_t primedFrom = 0;
        double giveUpMs = 0.0;  // Time::getMillisecondCounterHiRes
    };

    /** Lets each pending clip into the render once it is primed (or after
        primeBudgetMs), lined up with the clock. */
    void switchOnPrimedClips();
    void forgetPendingSwitchOn (const juce::String& clipId);

    /** Takes the clip's source out of the graph and the scheduler and hands
        the chain to both reclaimers. */
    void retireClip (const juce::String& clipId, EngineClip& clip);
    /** Publishes `next` through the offset source's setter and hands the
        object it replaced to the scheduler that fills the clip. */
    template <typename T, typename Setter>
    void publishReplacing (const EngineClip& clip, std::unique_ptr<T>& current, std::unique_ptr<T> next,
                           Setter&& setter);
    /** The scheduler that fills the clip's read-ahead: the player's unless
        spreadReadAheadOver moved it. */
    ReadAheadScheduler& schedulerOf (const EngineClip& clip);
    /** A track without clips forgets its audible state. */
    void forgetTrackIfUnused (const juce::String& trackId);
    /** Asks the clip's build slot for a stretcher in `mode`, in place of the
        build it has pending; what it builds reaches installWarpBuild while
        the clip exists. */
    void startWarpBuild (const juce::String& clipId, EngineClip& clip, WarpMode mode);
    /** Forgets the clip's pending build; one not started yet is skipped. */
    void dropWarpBuild (EngineClip& clip);
    /** Swaps in the stretcher of the clip's latest build (null: none could be built). */
    void installWarpBuild (const juce::String& clipId, EngineClip& clip, std::unique_ptr<WarpStretcher> built);
    /** Asks the planner what the clip's pattern replays over now and, when
        that is other audio than it has or awaits, silences the clip and
        starts making it. Called before what it depends on is published, so
        no render plays the file, or old audio, in its place. */
    void planScratchAudio (const juce::String& clipId, EngineClip& clip);
    /** The clip's pattern reads its file: the audio and its job go. */
    void dropScratchAudio (EngineClip& clip);
    /** Publishes what the job made and ends the clip's silence; a failure
        keeps it silent. */
    void installScratchAudio (const juce::String& clipId, EngineClip& clip, bool made, ScratchReplayAudio audio,
                              const juce::String& error);

    BusGraph& graph;
    MasterClockSource& clock;
    PlaybackActivity& activity;
    int quietAdds = 0;  // the QuietAdds alive
    /** Inside QuietAdds (a rebuild's slice) the facts of the files added
        last, so the clips of one file look at it on disk once per slice.
        A file is known again by its path's text: a rebuild hands every clip
        of one file a copy of the same juce::File, and copies share it. */
    std::shared_ptr<const AudioFileFacts> findFactsForAdd (const juce::File& file);
    struct RecentFacts
    {
        juce::File file;
        std::shared_ptr<const AudioFileFacts> facts;
    };
    std::array<RecentFacts, 16> recentFacts;
    size_t nextRecentFacts = 0;
    ReadAheadScheduler& readAhead;
    std::vector<ReadAheadScheduler*> spreadSchedulers;  // besides readAhead, not owned
    juce::ThreadPool& warpBuilds;
    juce::AudioFormatManager& formats;
    ReaderFactory createReader;
    ScratchAudioPlanner scratchAudioPlanner;
    ScratchAudioLane scratchAudioLane;
    // Shared: the chains retired to the reclaimers read through it until freed.
    std::shared_ptr<AudioFileCache> files;
    std::unordered_set<juce::String> unopenableFiles;  // paths whose failed add was logged
    double shortageCheckedMs = -1.0e9;
    juce::String lastShortage;

    EngineClips clips;
    struct TrackAudibleState
    {
        // Which setTracksAudible call switched the track on last, and where
        // in that call's list: a track named twice in one call is found
        // without a second table (0: none yet).
        uint64_t switchedOnInCall = 0;
        uint32_t switchedOnAt = 0;
        bool audible = true;
    };
    // A solo looks up every track of the project: a flat table keeps that
    // one cache miss per track, however many there are.
    IdTable<TrackAudibleState> trackAudible;
    uint64_t audibilityCalls = 0;
    std::unordered_set<juce::String> pendingDeactivations;
    CallbackTimer trackBypassTimer { [this] { completePendingDeactivations(); } };
    CallbackTimer fileFailureTimer { [this] { reportUnopenableFiles(); } };
    std::vector<PendingSwitchOn> pendingSwitchOns;
    CallbackTimer switchOnTimer { [this] { switchOnPrimedClips(); } };
    // After the clips, which it reaches: it goes first.
    ClipPositioning positioning;
    int64_t lastWarpUnderruns = 0;  // the stretchers' underrun total at the last report

    double brakeDefaultSeconds = defaultStopSeconds, brakeDefaultCurve = defaultBrakeCurve;
    double backspinDefaultSeconds = defaultStopSeconds, backspinDefaultSpeed = defaultBackspinSpeed,
           backspinDefaultCurve = defaultBackspinCurve;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ClipPlayer)
    JUCE_DECLARE_NON_COPYABLE (ClipPlayer)
};

/** Why a render cannot deliver what a clip would have played:
    "Could not open source for clip " + id, then ": " + the reason when
    there is one. Thread: any. */
juce::String unopenedSourceText (const juce::String& clipId, const juce::String& reason);

} // namespace quorvalen
