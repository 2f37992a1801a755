#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>
#include <memory>
#include <cstdint>
#include <limits>

namespace quorvalen
{
struct ClipEnvelope;
struct ClipFadeRegions;
struct BackspinSettings;
struct BrakeSettings;
struct PatternReplaySnapshot;
struct ScratchReplayAudio;
class WarpStretcher;

/** Places a region of an audio file on a timeline and plays it with a clip's
    playback parameters: reverse, warp, gain envelope, transition fades, a
    backspin or brake stop at the region's end, and short de-click ramps at
    the region's edges. Silence outside the region. Engine clips, the preview
    and the offline render each build one over a reader source.

    Every position is in samples at the file's rate: timeline positions count
    from the timeline's origin, source positions are file samples. The reader
    of this source resamples to the device rate.

    Ownership. The input and every parameter object (envelope, fades, stops,
    stretcher) belong to the owner; this source holds plain pointers and
    never frees one. A setter takes the new object (or null), publishes it
    with one atomic store once it is complete, and returns the pointer it
    replaced: the owner must keep that object alive, unchanged, until the
    rendering thread can no longer reach it (it retires it into its
    reclaimer after advancing the reclaimer's generation). A render loads
    each pointer once, at its start, and uses only those for the whole call.

    Threads. The owner's thread (the message thread for clips and the
    preview, the worker for an offline render) calls the setters. One
    rendering thread at a time (the read-ahead thread, or the offline
    worker) calls the juce::PositionableAudioSource methods; they never lock
    or wait. They allocate only in prepareToPlay, which runs while no render
    does, and in the first render that plays a reversed, warped or stopping
    span, which sizes the scratch buffers (never the audio thread: a render
    runs on the read-ahead thread or an offline worker). A plain clip, as
    most of a big project's are, so holds no scratch. */
class OffsetSource final : public juce::PositionableAudioSource
{
public:
    /** Where the region lies. A length below 1 means "up to the end of the
        file"; an in-point below 0 starts the region before the file, and
        those samples are silent. */
    struct Timing
    {
        int64_t startSamples = 0;    // timeline sample of the region's first sample
        int64_t inPointSamples = 0;  // source sample of the region's first sample
        int64_t lengthSamples = 0;   // source samples
    };

    static constexpr int maxChannels = 8;
    /** A seek farther than this from where the last block ended resets the stretcher. */
    static constexpr int64_t jumpThresholdSamples = 16384;
    /** Scratch buffers are at least this long; region, reverse, warp and stop
        renders work in chunks no longer than a scratch buffer. */
    static constexpr int minScratchSamples = 1024;

    /** The input must outlive this source. */
    explicit OffsetSource (juce::PositionableAudioSource& input);
    ~OffsetSource() override;

    //==============================================================================
    // Thread: the owner's.

    /** Start, in-point and length change together: a render sees the old
        triple or the new one, never a mix. */
    void setTiming (Timing timing) noexcept;

    /** Each returns the object it replaced (see Ownership above). An envelope
        with fewer than 2 points, a fades record without a span and a stop
        that is off are ignored by the render. */
    const ClipEnvelope* setEnvelope (const ClipEnvelope* next) noexcept;
    const ClipFadeRegions* setFades (const ClipFadeRegions* next) noexcept;
    const BackspinSettings* setBackspin (const BackspinSettings* next) noexcept;
    const BrakeSettings* setBrake (const BrakeSettings* next) noexcept;
    /** A scratch pattern played over the region in place of its straight
        playback (and its stop): the pattern's platter lane says where in the
        region each sample is read, its crossfader how loud. Time 0 of the
        pattern is the region's start; past its end the region is silent. */
    const PatternReplaySnapshot* setScratchReplay (const PatternReplaySnapshot* next) noexcept;
    /** The audio the pattern replays over in place of the region's window of
        the file (null: the file): its sample 0 is the pattern's position 0,
        and outside it the platter reads silence. Only a pattern reads it. */
    const ScratchReplayAudio* setScratchAudio (const ScratchReplayAudio* next) noexcept;

    /** The stretcher must already be prepared (preparing allocates). A new
        stretcher is re-seeked to the region at its first render; null plays
        the region unwarped. The owner writes the stretcher's ratio and pitch
        directly and calls requestWarpResync after moving the region. */
    WarpStretcher* setStretcher (WarpStretcher* next) noexcept;

    /** While set, the source is silent: warp is on but the stretcher is still
        being built, and the region must not be heard at the file's tempo
        meanwhile. Clear it only after the stretcher is set. */
    void setAwaitingStretcher (bool awaiting) noexcept;
    /** While set, the source is silent: its scratch pattern replays over audio
        still being made, and the file must not be heard in its place. Set it
        before the pattern is published; clear it only after the audio is. */
    void setAwaitingScratchAudio (bool awaiting) noexcept;

    /** A reversed region plays from its last sample backwards and has no stop. */
    void setReversed (bool shouldPlayReversed) noexcept;

    /** The next warped render re-seeks the stretcher to where the timeline is. */
    void requestWarpResync() noexcept;

    //==============================================================================
    // Thread: rendering.

    /** Sets the scratch buffers' length (the next render that needs them
        sizes them), forwards to the input, and prepares an attached
        stretcher. The rate is the file's. */
    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;

    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    void setNextReadPosition (juce::int64 newPosition) override;
    juce::int64 getNextReadPosition() const override { return position; }

    /** The timeline sample after the last one this source can sound: the
        larger of the start plus the (stretched) file length and the region's
        end, so a region that begins before the file still plays to its end.
        The int64 maximum when the length is unknown or does not fit. */
    juce::int64 getTotalLength() const override;

    bool isLooping() const override { return false; }
    void setLooping (bool) override {}

private:
    struct RenderParameters;
    struct Region;
    struct Stop;

    /** Sizes the scratch buffers when they are not yet (see Threads). */
    void sizeScratch();
    Timing readTiming() const noexcept;
    RenderParameters loadParameters() const noexcept;
    Region regionOf (const Timing& timing, double tempoRatio) const noexcept;

    void readSourceRegion (float* const* channels, int numChannels, int64_t sourcePosition, int numSamples,
                           bool reversed, const Region& region) noexcept;
    void readInput (float* const* channels, int numChannels, int destinationOffset, int64_t sourcePosition,
                    int64_t numSamples) noexcept;
    void renderWarped (float* const* destination, int numChannels, int64_t renderStart, int numSamples,
                       const Region& region, const RenderParameters& parameters) noexcept;
    void renderStop (float* const* destination, int numChannels, int numSamples, int64_t firstElapsedSamples,
                     const Stop& stop, const Region& region, double tempoRatio) noexcept;
    void renderScratchReplay (float* const* destination, int numChannels, int64_t renderStart, int numSamples,
                              const Region& region, const PatternReplaySnapshot& pattern,
                              const ScratchReplayAudio* prepared) noexcept;
    void applyGainStage (float* const* destination, int numChannels, int64_t renderStart, int numSamples,
                         const Region& region, const RenderParameters& parameters) const noexcept;

    juce::PositionableAudioSource& input;

    // Written by the owner. The timing triple is guarded by timingSequence,
    // odd while a write is in progress.
    std::atomic<uint32_t> timingSequence { 0 };
    std::atomic<int64_t> startSamples { 0 }, inPointSamples { 0 }, lengthSamples { 0 };
    std::atomic<const ClipEnvelope*> envelope { nullptr };
    std::atomic<const ClipFadeRegions*> fades { nullptr };
    std::atomic<const BackspinSettings*> backspin { nullptr };
    std::atomic<const BrakeSettings*> brake { nullptr };
    std::atomic<const PatternReplaySnapshot*> scratchReplay { nullptr };
    std::atomic<const ScratchReplayAudio*> scratchAudio { nullptr };
    std::atomic<WarpStretcher*> stretcher { nullptr };
    std::atomic<bool> reversed { false };
    std::atomic<bool> awaitingStretcher { false };
    std::atomic<bool> awaitingScratchAudio { false };
    std::atomic<bool> warpResyncRequested { false };

    // Rendering-thread state.
    mutable Timing cachedTiming;  // the last consistent triple, used when a read keeps losing to the writer
    int64_t position = 0;
    int64_t lastRenderedEnd = std::numeric_limits<int64_t>::min();
    int64_t lastBlockEnd = -1;
    bool discontinuity = true;  // the next warped render must re-seek its stretcher
    const WarpStretcher* lastWarpedStretcher = nullptr;  // compared only, never dereferenced: it may be freed
    double sampleRateHz = 0.0;
    // Warp and stop spans; reversed reads. Made by the first render that
    // needs them: a clip that only ever plays straight, or not at all, has none.
    struct Scratch
    {
        juce::AudioBuffer<float> a, b;
    };
    std::unique_ptr<Scratch> scratch;
    int scratchSamples = minScratchSamples;  // their length, once sized

    JUCE_DECLARE_NON_COPYABLE (OffsetSource)
};

} // namespace quorvalen
