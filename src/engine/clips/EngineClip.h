#pragma once

#include "engine/ClipPlaybackParameters.h"
#include "engine/OffsetSource.h"
#include "engine/ReadAheadSource.h"
#include "engine/WarpBuildSlot.h"
#include "engine/WarpStretcher.h"
#include "engine/clips/EngineClips.h"
#include "engine/clips/ScratchAudioBuild.h"
#include "engine/scratch/PatternReplaySnapshot.h"
#include "engine/scratch/ScratchReplayAudio.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <memory>

namespace quorvalen
{
/** What the audio thread (through the graph) and the read-ahead thread
    (through the scheduler) reach of one clip. Members go in reverse order, so
    the read-ahead goes before the offset source and the offset source before
    the reader it reads; the parameter objects go last of all, once nothing
    renders. */
struct ClipChain
{
    // The offset source's current parameter objects (null: none).
    std::unique_ptr<WarpStretcher> stretcher;
    std::unique_ptr<ClipEnvelope> envelope;
    std::unique_ptr<ClipFadeRegions> fades;
    std::unique_ptr<BackspinSettings> backspin;
    std::unique_ptr<BrakeSettings> brake;
    std::unique_ptr<PatternReplaySnapshot> scratchReplay;
    std::unique_ptr<ScratchReplayAudio> scratchAudio;

    std::unique_ptr<juce::PositionableAudioSource> input;  // the file's samples
    std::unique_ptr<OffsetSource> source;
    std::unique_ptr<ReadAheadSource> readAhead;
};

/** One clip of the clip player, as the message thread keeps it. */
struct EngineClip
{
    explicit EngineClip (juce::ThreadPool& warpBuildPool) : warpBuild (warpBuildPool, "clip-warp-build") {}

    juce::String trackId;
    juce::String filePath;  // the file it plays, as addClip was given it
    std::shared_ptr<ClipChain> chain;
    double fileRateHz = 44100.0;
    int channels = 2;  // a mono file plays on two
    int64_t fileLengthSamples = 0;  // cut to what the file holds
    int64_t fileClaimedLengthSamples = 0;  // what its header claims: more for a file cut short behind it
    OffsetSource::Timing timing;  // as last handed to the offset source
    // Of the stretcher in use, or of the one being built while the clip waits
    // silent for its first; empty while not warped.
    juce::String warpMode;
    // The stretcher build asked for last, and its mode while it is pending.
    // The slot goes with the clip, so a build that outlives it reaches nothing.
    WarpBuildSlot warpBuild;
    juce::String pendingWarpMode;
    // What the scratch pattern replays over when it is not the file: the key
    // of the audio installed or being made (empty: the file), the job making
    // it, and why the last job failed (the replay stays silent then).
    ScratchAudioSlot scratchAudioBuild;
    juce::String scratchAudioKey;
    juce::String scratchAudioFailure;
    // Tempo ratio and pitch (semitones) asked for while there is no stretcher
    // yet: the first one built gets them.
    double requestedTempoRatio = 1.0;
    double requestedSemitones = 0.0;
    // The read-ahead holds audio from an older position (its track was not
    // audible); it is retargeted before it plays again.
    bool resyncPending = false;
    // The read-ahead holds no buffers: the clip does not sound near where it
    // was last positioned.
    bool parked = false;
    // The read-ahead's starvations at the last report. Message thread.
    uint64_t starvationsReported = 0;

    ReadAheadSource& readAhead() const noexcept { return *chain->readAhead; }
    OffsetSource& source() const noexcept { return *chain->source; }
    bool isWarped() const noexcept { return warpMode.isNotEmpty(); }
    /** Warp is on and its first stretcher is being built: the clip is silent. */
    bool isAwaitingStretcher() const noexcept { return isWarped() && chain->stretcher == nullptr; }
    /** Its scratch pattern replays over audio not made yet: the clip is silent. */
    bool isAwaitingScratchAudio() const noexcept { return scratchAudioKey.isNotEmpty() && chain->scratchAudio == nullptr; }
    /** Silent until what is being made for it is in (for good, when that failed). */
    bool isAwaitingBuild() const noexcept { return isAwaitingStretcher() || isAwaitingScratchAudio(); }
};

} // namespace quorvalen
