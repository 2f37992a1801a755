#pragma once

#include "engine/WarpMode.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace RubberBand
{
class RubberBandStretcher;
}

namespace quorvalen
{

/** Non-owning reference to the callable that supplies source audio to a
    WarpStretcher: (channel pointers, source position in samples, frame count).
    It must write that many frames into each of the stretcher's channels.
    A reference rather than std::function so that handing a capturing lambda to
    render on the read-ahead thread never allocates; the callable must outlive
    the call it is passed to (a temporary lambda in the argument list does). */
class WarpSourceCallback
{
public:
    template <typename Callable,
              typename = std::enable_if_t<! std::is_same_v<std::decay_t<Callable>, WarpSourceCallback>>>
    WarpSourceCallback (Callable&& callable) noexcept  // NOLINT: implicit on purpose
        : object (const_cast<void*> (static_cast<const void*> (std::addressof (callable)))),
          invoke ([] (void* target, float* const* channels, int64_t sourcePositionSamples, int numFrames)
                  {
                      (*static_cast<std::remove_reference_t<Callable>*> (target)) (channels, sourcePositionSamples, numFrames);
                  })
    {
    }

    void operator() (float* const* channels, int64_t sourcePositionSamples, int numFrames) const
    {
        invoke (object, channels, sourcePositionSamples, numFrames);
    }

private:
    void* object;
    void (*invoke) (void*, float* const*, int64_t, int);
};

/** Changes the tempo and the pitch of a pulled stream independently, in real
    time, through one RubberBand stretcher in real-time mode.

    The tempo ratio is source samples consumed per output sample (2 plays twice
    as fast and halves the length); RubberBand's time ratio is its inverse. The
    pitch scale is a frequency factor (2 is one octave up). Both are kept within
    0.25 .. 4; the finer engine also keeps the pitch at or above tempo / 7.9
    (tempo / 5.5 for rates up to 32 768 Hz), beyond which RubberBand 3.1's
    finer engine reads outside its buffers: at tempo 4 and 48 kHz it goes at
    most about an octave down.

    Ownership and threads: one thread renders at a time (the read-ahead thread
    for clips and the preview, a worker for exports). The owner on the message
    thread writes tempoRatio, pitchScale, seekPosition and the two request
    flags directly; render picks them up at its next call. A replaced stretcher
    is retired by its owner, never destroyed while a render may still run. */
class WarpStretcher
{
public:
    static constexpr int minChannels = 1;
    static constexpr int maxChannels = 8;
    static constexpr int minMaxBlockSamples = 64;
    static constexpr int maxMaxBlockSamples = 65536;
    static constexpr double minRatio = 0.25;
    static constexpr double maxRatio = 4.0;
    // Below this distance from 1 a ratio or pitch counts as unchanged.
    static constexpr double neutralTolerance = 0.0001;

    /** The RubberBand options a mode adds: none for "rhythmic" (faster engine
        with its default transients and window), long window and smooth
        transients for "tonal", the finer engine for "complex". Thread: any. */
    static int optionsForMode (WarpMode mode) noexcept;

    /** As above for a mode name; case matters, and any name that is not a
        mode gives the "rhythmic" options. Thread: any. */
    static int optionsForModeName (const juce::String& modeName);

    /** A ratio or pitch scale clamped to 0.25 .. 4; one that is not a finite
        number becomes 1 (no change). Thread: any. */
    static double clampRatio (double ratio) noexcept;

    /** Channels are clamped to 1 .. 8 and maxBlockSamples to 64 .. 65536; the
        options are RubberBand options (see optionsForMode), real-time
        processing is always added. Buffers are made by prepare.
        Thread: message or worker (allocates). */
    WarpStretcher (int channels, double sampleRateHz, int options, double pitchScale, int maxBlockSamples);
    ~WarpStretcher();

    WarpStretcher (const WarpStretcher&) = delete;
    WarpStretcher& operator= (const WarpStretcher&) = delete;

    /** Sizes the buffers from the maximum block (the argument is not used),
        runs the stretcher once through the extreme tempo and pitch
        combinations so that it has grown every internal buffer it will need
        anywhere in 0.25 .. 4, and resets. Takes about 100 ms. Does
        nothing when already prepared. Thread: message or worker (allocates),
        never while a render runs. */
    void prepare (int blockSizeSamples);

    /** Fills numFrames output frames on every channel, pulling source audio
        from readSource at the stretcher's own source position. Returns the
        frames produced; the rest is zero-filled, counted as an underrun, and
        the stretcher restarts where the source should be by now.
        Does not allocate, lock or wait, with one exception RubberBand 3.1
        leaves no way around: the faster engine rebuilds its onset detector
        (one small allocation and free) each time its analysis window changes
        length, which happens only when pitch / tempo crosses about 1/7
        (1/14 with the long window): two octaves down at tempo 1.8, ten
        semitones down at tempo 4. Thread: the one rendering thread. */
    int render (float* const* output, int numFrames, WarpSourceCallback readSource);

    /** True when the tempo ratio or the pitch scale is away from 1; owners map
        positions through the tempo ratio only while this holds. Thread: any. */
    bool isActive() const noexcept;

    /** Thread: any. */
    int getNumChannels() const noexcept { return channels; }
    double getSampleRateHz() const noexcept { return sampleRateHz; }
    int getMaxBlockSamples() const noexcept { return maxBlockSamples; }
    bool isPrepared() const noexcept { return preparedBlockSamples > 0; }
    bool usesFinerEngine() const noexcept { return ! fasterEngine; }

    /** State of the rendering thread; read them only between renders. */
    double getAppliedTempoRatio() const noexcept { return appliedTempoRatio; }
    double getAppliedPitchScale() const noexcept { return appliedPitchScale; }
    bool hasHighConsistencyPitch() const noexcept { return pitchConsistencySet; }
    bool hasMixedTransients() const noexcept { return mixedTransients; }
    int64_t getSourcePosition() const noexcept { return sourcePosition; }

    // Written by the owner on the message thread at any time, applied by the
    // next render (tempoRatio and pitchScale are clamped there too).
    std::atomic<double> tempoRatio { 1.0 };
    std::atomic<double> pitchScale { 1.0 };
    std::atomic<bool> resetRequested { true };
    std::atomic<bool> reseekRequested { false };
    std::atomic<int64_t> seekPosition { 0 };  // source samples, read on a re-seek

    // Written by render with atomic additions, read by the message thread for
    // the warp-pressure report.
    std::atomic<int32_t> underruns { 0 };
    std::atomic<int64_t> framesRendered { 0 };
    std::atomic<int64_t> processingTicks { 0 };  // juce::Time high-resolution ticks

private:
    void reset() noexcept;
    double lowestPitchAt (double tempo) const noexcept;
    void setRubberBandRatios (double tempo, double pitch);
    void growForWholeRatioRange();
    void runSilence (int outputFrames);
    void applyRequestedRatios() noexcept;
    void applyTempoRatio (double tempo) noexcept;
    void applyPitchScale (double pitch) noexcept;
    void zeroOutput (float* const* output, int startFrame, int numFrames) const noexcept;

    const int channels;
    const double sampleRateHz;
    const int maxBlockSamples;
    std::unique_ptr<RubberBand::RubberBandStretcher> rubberBand;

    // Rendering-thread state.
    double appliedTempoRatio = 1.0;
    double appliedPitchScale = 1.0;
    bool fasterEngine = true;
    bool pitchConsistencySet = false;
    bool autoTransients = false;  // the transients option follows the pitch
    bool mixedTransients = false;
    int constructedPitchOption = 0;  // RubberBand pitch option before the pitch first moves
    int64_t sourcePosition = 0;  // next source frame to request
    double expectedSourcePosition = 0.0;  // where sourcePosition should be after the renders so far
    int startDelayRemainingSamples = 0;  // output still to discard after a reset
    int startPadSamples = 0;  // silence fed at the last reset
    int preparedBlockSamples = 0;  // 0 until prepare

    std::vector<std::vector<float>> inputBuffers, discardBuffers;
    std::vector<float*> inputPointers, discardPointers, outputPointers;
};

/** A prepared stretcher for the engine's clips and the preview: the options of
    mode, max(channels, 1) channels (at most 8), sampleRateHz or 44100 when it
    is not above 0, a 1024-sample maximum block, a pitch scale of
    2 ^ ((cents / 100 + semitones) / 12) with a missing count as 0 (clamped to
    0.25 .. 4), and tempoRatio clamped to 0.25 .. 4 when it is given and above
    0 (1 otherwise). blockSizeSamples goes to prepare.
    Thread: message or worker (allocates; prepare takes about 100 ms). */
std::unique_ptr<WarpStretcher> makeWarpStretcher (int channels, double sampleRateHz, int blockSizeSamples, WarpMode mode,
                                                  std::optional<double> tempoRatio, std::optional<double> semitones,
                                                  std::optional<double> cents);

/** Length of samples source samples played at tempoRatio: the ceiling of
    samples / tempoRatio, or samples unchanged when either is not above 0.
    Thread: any. */
int64_t stretchedLength (int64_t samples, double tempoRatio) noexcept;

} // namespace quorvalen
