/*
 * Plays one file at a time into the mixer: a reader feeds an offset source, which applies the
 * region, warp, envelope and effects, and a read-ahead buffers the result for the audio callback.
 * The message thread owns that chain and its parameter objects and steers playback through atomics
 * and a published view; the callback answers with the seek it has taken and whether the region has
 * ended. Callers see positions as file milliseconds from the in point, while the transport counts
 * output time, so the tempo ratio converts between them. Whatever a render may still reach is
 * retired when replaced, and collected later on the message thread.
 */
#include "engine/preview/PreviewPlayer.h"

#include "core/Logger.h"
#include "engine/ClipPlaybackParameters.h"
#include "engine/MetronomeClick.h"
#include "engine/OffsetSource.h"
#include "engine/OutputMixer.h"
#include "engine/PlaybackActivity.h"
#include "engine/Published.h"
#include "engine/ReadAheadScheduler.h"
#include "engine/ReadAheadSource.h"
#include "engine/WarpBuildSlot.h"
#include "engine/WarpStretcher.h"

#include <juce_events/juce_events.h>
#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace quorvalen
{
namespace
{
// How often an unload's leftovers are looked at again; the timer stops itself once nothing is left
// to free.
constexpr int reclaimIntervalMs = 100;

// A tempo ratio this small would turn a seek into an overflow.
constexpr double minMappingRatio = 1.0e-9;

// NaN passes through std::clamp unchanged, so times and tempos from callers are replaced here
// before they are clamped or stored.
double finiteOr (double value, double fallback) noexcept
{
    return std::isfinite (value) ? value : fallback;
}
} // namespace

//==============================================================================
/** What one loaded file renders through. Destroyed in reverse order: the
    read-ahead before the offset source it pulls, that before the reader. */
struct PreviewPlayer::Chain
{
    // Owns the decoder: load hands the reader over with the delete flag set.
    std::unique_ptr<juce::AudioFormatReaderSource> readerSource;
    std::unique_ptr<OffsetSource> offset;
    std::unique_ptr<ReadAheadSource> readAhead;
    // The file's own channel count, which a stretcher is built for; the read-ahead is built for
    // outputChannels instead.
    int readerChannels = 0;
    double fileRateHz = 44100.0;
};

//==============================================================================
/** The mixer input: the preview's transport, the pre-roll that lets a
    sleeping output wake, and the clip-editor clicks. Written by the message
    thread through atomics and one published view of the loaded chain; the
    audio thread never locks, allocates or waits here. */
class PreviewPlayer::Output final : public juce::AudioSource
{
public:
    /** The chain the audio thread plays. It holds a reference so that an
        unloaded chain lives until no block can still reach it. */
    struct View
    {
        std::shared_ptr<Chain> chain;
    };

    explicit Output (PlaybackActivity& activityToShare) : activity (activityToShare) {}

    // Thread: message.
    Published<View> view;
    // Set by the message thread, but cleared from both sides: a pause or unload clears it, and so
    // does the block that reaches the region's end.
    std::atomic<bool> playing { false };
    std::atomic<bool> finished { false };
    // Counted at the file's rate even though it is stretched; each playing block scales it to the
    // device rate.
    std::atomic<int64_t> regionEndFileSamples { 0 };  // on the timeline, stretched
    std::atomic<int64_t> seekTargetSamples { 0 };      // device rate
    // Raised once per seek, after the target is stored. While it differs from takenSeekSerial, no
    // block has rendered since the seek.
    std::atomic<uint32_t> seekSerial { 0 };
    std::atomic<double> metronomeBpm { 0.0 }, beatAnchorSec { 0.0 }, inPointMs { 0.0 }, tempoRatio { 1.0 };
    MetronomeClick click;

    // Published by the audio side.
    std::atomic<uint32_t> takenSeekSerial { 0 };
    // Zero until the device has been prepared once; outputRateHz then falls back to the file's
    // rate.
    std::atomic<double> preparedRateHz { 0.0 };
    std::atomic<int> preparedBlockSamples { 0 };

    // Thread: device start and stop (no callback runs).
    void prepareToPlay (int samplesPerBlockExpected, double sampleRateHz) override
    {
        preparedRateHz.store (sampleRateHz);
        preparedBlockSamples.store (samplesPerBlockExpected);
        click.build (sampleRateHz);
        preRollLengthSamples = sampleRateHz > 0.0 ? (int) (sampleRateHz * preRollSeconds) : 0;
        // A device restart drops a hold in progress. With wasPlaying false as well, a preview
        // still playing counts as a new start in the next block, which decides on the hold again.
        preRollRemainingSamples = 0;
        wasPlaying = false;

        // Prepares a chain that was loaded before the device started or changed its rate; a later
        // load builds its read-ahead with the stored rate.
        const Published<View>::ScopedRead read (view);
        if (read.get() != nullptr && read.get()->chain != nullptr)
            read.get()->chain->readAhead->prepareToPlay (samplesPerBlockExpected, sampleRateHz);
    }

    void releaseResources() override {}

    // Thread: audio.
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        if (info.buffer == nullptr || info.numSamples <= 0)
            return;

        // The raw chain pointer is good only while this read is in scope: the view it pins holds
        // the reference that keeps the chain alive.
        const Published<View>::ScopedRead read (view);
        const auto* chain = read.get() != nullptr ? read.get()->chain.get() : nullptr;
        const bool isPlaying = chain != nullptr && playing.load();

        // Only the step from stopped to playing may start a hold. A loop restart that falls
        // between two blocks is not seen as one, so it plays on without a gap.
        if (isPlaying && ! wasPlaying)
        {
            // A start into an output that has gone quiet long enough to sleep:
            // hold the preview back while the louder keep-awake ramp wakes it,
            // or its first quarter second would be lost.
            if (activity.keepAwake.load (std::memory_order_relaxed) && activity.silenceRemainingSamples <= 0)
            {
                preRollRemainingSamples = preRollLengthSamples;
                activity.wakeRampRemainingSamples = activity.wakeRampLengthSamples;
            }
            else
            {
                // Drops what an earlier start left of its hold when it was paused before the hold
                // ran out.
                preRollRemainingSamples = 0;
            }
        }
        wasPlaying = isPlaying;

        if (! isPlaying)
        {
            info.clearActiveBufferRegion();
            return;
        }

        // Nothing is pulled during the hold, so the preview loses no audio, only starts later. The
        // hold ends on a block boundary: with 100 samples left and a block of 512, the whole block
        // is silent and the next one plays.
        if (preRollRemainingSamples > 0)
        {
            info.clearActiveBufferRegion();
            preRollRemainingSamples = std::max (preRollRemainingSamples - info.numSamples, 0);
            return;
        }

        // The serial first: a seek posted after this load is taken by this
        // block or the next, and is reported as pending until then.
        const auto serial = seekSerial.load (std::memory_order_acquire);
        auto& source = *chain->readAhead;
        source.getNextAudioBlock (info);
        // Stored after rendering, with the serial loaded before it, so a match tells the message
        // thread that a block which began after the seek has moved the read position.
        takenSeekSerial.store (serial, std::memory_order_release);

        const double rateHz = preparedRateHz.load (std::memory_order_relaxed) > 0.0 ? preparedRateHz.load() : chain->fileRateHz;
        // After the render the read position stands at the end of the block, so the block's start
        // lies numSamples before it.
        const auto blockStart = (int64_t) source.getNextReadPosition() - info.numSamples;
        // Scales the end from file to device rate, rounding up so that a fractional last sample is
        // still played: 441000 samples of a 44100 Hz file end at 480000 on a 48000 Hz device.
        const auto endSamples = (int64_t) std::ceil ((double) regionEndFileSamples.load (std::memory_order_relaxed)
                                                     * rateHz / chain->fileRateHz);

        // Finished first: whoever sees the transport stopped then also sees why.
        if (blockStart + info.numSamples >= endSamples)
        {
            finished.store (true);
            playing.store (false);
        }

        // Clicks go in after the source has filled the block, and also into the block that ends
        // the region.
        addClicks (info, blockStart, rateHz);
    }

private:
    // Turns the beat grid, given in file time, into a sample position for the click. At 48000 Hz,
    // 120 bpm and ratio 1 a beat is 24000 samples; with the anchor at 1.1 s and the in point at
    // 1000 ms, the first beat falls 4800 samples into the region.
    void addClicks (const juce::AudioSourceChannelInfo& info, int64_t blockStartSamples, double rateHz) noexcept
    {
        const double bpm = metronomeBpm.load (std::memory_order_relaxed);
        const double ratio = tempoRatio.load (std::memory_order_relaxed) > 0.0 ? tempoRatio.load() : 1.0;
        // Written as negated comparisons so that NaN is turned away along with zero and negative
        // values.
        if (! click.isEnabled() || ! (rateHz > 0.0) || ! (bpm > 0.0))
            return;

        // Warp speeds the beats up with the audio: 120 bpm at ratio 2 sounds as 240 bpm, which is
        // 12000 samples a beat at 48000 Hz.
        const double beatSamples = rateHz * 60.0 / (ratio * bpm);
        if (beatSamples < 1.0)
            return;

        // The beat grid runs through the anchor in file time; in output time
        // it is compressed by the tempo ratio and counted from the region's start.
        const double fileSecondsFromStart = beatAnchorSec.load (std::memory_order_relaxed)
                                            - inPointMs.load (std::memory_order_relaxed) / 1000.0;
        auto phase = std::fmod (fileSecondsFromStart / ratio * rateHz, beatSamples);
        // fmod keeps the sign of its first argument, so an anchor before the in point gives a
        // negative phase. With 24000 samples a beat, an anchor 4800 samples before the start gives
        // -4800, which becomes 19200: the first beat inside the region.
        if (phase < 0.0)
            phase += beatSamples;

        click.setBpm (ratio * bpm);
        // The position is counted from the first beat at or after the region's start, so it is
        // negative in blocks that begin before that beat.
        click.render (*info.buffer, info.startSample, info.numSamples,
                      std::llrint ((double) blockStartSamples - phase), rateHz);
    }

    PlaybackActivity& activity;

    // Audio thread only (and prepare).
    int preRollLengthSamples = 0;
    int preRollRemainingSamples = 0;
    bool wasPlaying = false;
};

//==============================================================================
PreviewPlayer::PreviewPlayer (OutputMixer& mixerToUse, ReadAheadScheduler& readAheadToUse, PlaybackActivity& activity,
                              ReaderFactory readerFactory, juce::ThreadPool* buildPool)
    : mixer (mixerToUse),
      readAhead (readAheadToUse),
      createReader (std::move (readerFactory)),
      output (std::make_unique<Output> (activity)),
      loopTimer (std::make_unique<CallbackTimer> ([this] { tickLoop(); })),
      reclaimTimer (std::make_unique<CallbackTimer> ([this] { collectRetired(); })),
      warpBuilds (buildPool != nullptr ? std::make_unique<WarpBuildSlot> (*buildPool, "preview-warp-build") : nullptr)
{
    // Published before the mixer gets the input, so even the first block finds a view, one without
    // a chain.
    output->view.publish (std::make_unique<Output::View>());
    if (! mixer.addInput (output.get()))
        logMessage (logError, "preview", "no mixer input left for the preview; it will be silent");
}

PreviewPlayer::~PreviewPlayer()
{
    // Unloading a chain starts the reclaim timer, so both timers are stopped after it, not before.
    unload();
    loopTimer->stopTimer();
    reclaimTimer->stopTimer();
    mixer.removeInput (output.get());
    // Runs the mixer's release of the output now, while it still exists: no
    // block renders at destruction (the engine shut its callback down first).
    mixer.collect();
}

//==============================================================================
bool PreviewPlayer::load (const juce::File& fileToLoad, double inMs, double requestedDurationMs, juce::String* error,
                          const PreviewWarpRequest& warp)
{
    // The old preview goes before the new file is checked, so a load that fails leaves the player
    // unloaded. Everything here runs on the calling thread, including the stretcher's
    // construction.
    JUCE_ASSERT_MESSAGE_THREAD
    unload();

    const auto fail = [error] (const juce::String& text)
    {
        if (error != nullptr)
            *error = text;
        return false;
    };

    if (! fileToLoad.existsAsFile())
        return fail ("file does not exist: " + fileToLoad.getFullPathName());

    // Without a factory the load fails the same way as with a file that cannot be decoded.
    auto reader = createReader ? createReader (fileToLoad) : nullptr;
    if (reader == nullptr)
        return fail ("could not decode: " + fileToLoad.getFullPathName());

    const auto channels = (int) reader->numChannels;
    // A request that leaves `enabled` unset means no warp here, whereas setWarp reads it as
    // keeping the current state.
    const bool warpWanted = warp.enabled.value_or (false);
    if (warpWanted && (channels < 1 || channels > maxWarpChannels))
        return fail ("Warp supports audio with up to " + juce::String (maxWarpChannels) + " channels");

    const double rateHz = reader->sampleRate > 0.0 ? reader->sampleRate : 44100.0;
    const double lengthMs = (double) reader->lengthInSamples / rateHz * 1000.0;
    // Keeps the in point inside the file and lets the duration run at most to its end: in a 10000
    // ms file, an in point of 4000 with 8000 requested plays 6000. A requested duration that is
    // zero, negative or NaN plays the rest of the file.
    const double in = std::clamp (finiteOr (inMs, 0.0), 0.0, lengthMs);
    double duration = std::max (lengthMs - in, 0.0);
    if (requestedDurationMs > 0.0)
        duration = std::min (duration, requestedDurationMs);

    auto next = std::make_shared<Chain>();
    next->readerChannels = channels;
    next->fileRateHz = rateHz;
    next->readerSource = std::make_unique<juce::AudioFormatReaderSource> (reader.release(), true);
    next->offset = std::make_unique<OffsetSource> (*next->readerSource);

    fileRateHz = rateHz;
    inPointMs = in;
    durationMs = duration;
    fileDurationMs = lengthMs;
    regionLengthSamples = std::max ((int64_t) (duration / 1000.0 * rateHz), (int64_t) 0);
    // The region begins at zero on the timeline and reads from the in point: 1500 ms of a 44100 Hz
    // file is sample 66150.
    next->offset->setTiming ({ 0, (int64_t) (in / 1000.0 * rateHz), regionLengthSamples });

    if (warpWanted)
    {
        warpMode = warp.mode.value_or (WarpMode::rhythmic);
        // The default block size serves until a device has been prepared.
        const int block = output->preparedBlockSamples.load() > 0 ? output->preparedBlockSamples.load() : defaultBlockSamples;
        stretcher = makeWarpStretcher (channels, rateHz, block, warpMode, warp.tempoRatio, warp.semitones, warp.cents);
        // The source gets a bare pointer while the player keeps ownership, so a stretcher must be
        // detached before it is retired. The same holds for the envelope, backspin and brake.
        next->offset->setStretcher (stretcher.get());
    }

    // Built after the stretcher is attached: the read-ahead prepares its upstream once.
    next->readAhead = std::make_unique<ReadAheadSource> (*next->offset, outputChannels, rateHz, outputRateHz(),
                                                         ReadAheadSource::PlayClock {});
    // Fully built from here on: the scheduler and the audio thread get to see the chain only with
    // its timing and stretcher in place. The view takes a second reference to it.
    chain = std::move (next);
    readAhead.addSource (*chain->readAhead);
    output->view.publish (std::make_unique<Output::View> (Output::View { chain }));
    output->view.collect();

    file = fileToLoad;
    refreshRegionEnd();
    // Starts buffering from the region's start, so a later play finds audio waiting.
    seekOutputSeconds (0.0);
    syncMetronomeTiming();
    // Moves on every completed load and every unload of a chain, so replacing a loaded file raises
    // it by two.
    ++generation;

    logMessage (logInfo, "preview", "loaded " + file.getFullPathName() + " inMs=" + juce::String (inPointMs, 6)
                                        + " durationMs=" + juce::String (durationMs, 6));
    return true;
}

void PreviewPlayer::unload()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (chain == nullptr)
        return;

    // Comes before the chain goes, because a finished build is installed into the chain without a
    // check for null.
    cancelWarpBuild();
    output->playing.store (false);
    output->finished.store (false);
    loop = {};
    playRequested = false;
    loopTimer->stopTimer();

    // The read-ahead stops serving the chain, the audio thread gets an empty
    // view; each side keeps its reference until it can no longer reach the
    // chain, and the parameter objects go with the read-ahead's.
    readAhead.removeSource (*chain->readAhead);
    output->view.publish (std::make_unique<Output::View>());
    // The scheduler takes ownership of a heap-held reference, not of the chain itself, since the
    // published view may still hold another. The move leaves `chain` null, which is what every
    // later call tests.
    readAhead.retire (std::make_unique<std::shared_ptr<Chain>> (std::move (chain)));
    readAhead.retire (std::move (stretcher));
    readAhead.retire (std::move (envelope));
    readAhead.retire (std::move (brake));
    readAhead.retire (std::move (backspin));

    file = juce::File();
    inPointMs = durationMs = fileDurationMs = 0.0;
    regionLengthSamples = 0;
    warpMode = WarpMode::rhythmic;
    reversed = false;
    ++generation;

    collectRetired();
    // Whatever a render still held during the collection above is tried again on this timer.
    reclaimTimer->startTimer (reclaimIntervalMs);
}

void PreviewPlayer::releaseReader (const juce::File& fileToRelease)
{
    // Does nothing unless the named file is the one loaded, so deleting another file leaves the
    // preview playing.
    JUCE_ASSERT_MESSAGE_THREAD
    if (chain == nullptr || file != fileToRelease)
        return;

    logMessage (logInfo, "preview", "releasing preview reader before delete: " + file.getFullPathName());
    unload();
}

//==============================================================================
void PreviewPlayer::play()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (chain == nullptr)
        return;

    // A play at the end, or within the margin before it, starts over instead of stopping again at
    // once.
    if (getPositionMs() >= durationMs - rewindMarginMs)
        seekOutputSeconds (0.0);

    logMessage (logInfo, "preview", "playPreview pos=" + juce::String (currentOutputSeconds(), 3) + " envelope="
                                        + (envelope != nullptr ? describeEnvelope (*envelope) : juce::String ("none")));

    // Cleared before `playing` is set: a block that reaches the end right away sets it, and
    // clearing it afterwards would lose that.
    output->finished.store (false);
    output->playing.store (true);
    // What the user asked for. It stays true when the audio side clears `playing` at the region's
    // end, which is how tickLoop knows it should restart.
    playRequested = true;

    if (loop.enabled)
        loopTimer->startTimer (loopTickIntervalMs);
    else
        loopTimer->stopTimer();
}

void PreviewPlayer::pause()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (chain == nullptr)
        return;

    output->playing.store (false);
    playRequested = false;
    loopTimer->stopTimer();
    collectRetired();
}

void PreviewPlayer::stop()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (chain == nullptr)
        return;

    pause();
    output->finished.store (false);
    seekOutputSeconds (0.0);
}

void PreviewPlayer::seek (double positionMs)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (chain == nullptr)
        return;

    // The negated comparison sends NaN to the start together with negative positions; anything
    // past the region is cut to its end.
    const double target = ! (positionMs > 0.0) ? 0.0 : std::min (positionMs, std::max (durationMs, 0.0));
    output->finished.store (false);
    // File time becomes output time by dividing by the ratio: 3000 ms at ratio 1.5 is 2 s of
    // output.
    seekOutputSeconds (target / std::max (getEffectiveTempoRatio(), minMappingRatio) / 1000.0);
}

void PreviewPlayer::setLoop (PreviewLoopRegion region)
{
    JUCE_ASSERT_MESSAGE_THREAD
    loop = region;
    // The timer is needed only while a loop is set and play was asked for; play and pause cover
    // the other order of events.
    if (loop.enabled && playRequested)
        loopTimer->startTimer (loopTickIntervalMs);
    else
        loopTimer->stopTimer();
}

void PreviewPlayer::tickLoop()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (! loop.enabled || ! playRequested)
    {
        loopTimer->stopTimer();
        return;
    }

    if (chain == nullptr)
        return;

    // Jumps back when the loop's end is passed or when the stream has already finished, as it does
    // when the loop ends at or beyond the region's end. This is polled, so audio past the loop's
    // end can sound until the next tick.
    if (! output->finished.load() && getPositionMs() < loop.endMs)
        return;

    const double start = std::clamp (std::max (finiteOr (loop.startMs, 0.0), 0.0), 0.0, std::max (durationMs, 0.0));
    output->finished.store (false);
    // Sought before `playing` is set again, so a stream that stopped at its end resumes at the
    // loop's start and does not finish a second time.
    seekOutputSeconds (start / std::max (getEffectiveTempoRatio(), minMappingRatio) / 1000.0);
    output->playing.store (true);
}

bool PreviewPlayer::waitUntilPrimed (int timeoutMs)
{
    // Blocks the message thread for as long as timeoutMs; false at once when nothing is loaded.
    JUCE_ASSERT_MESSAGE_THREAD
    return chain != nullptr && chain->readAhead->waitUntilPrimed (ReadAheadSource::maxPrimeWantSamples, timeoutMs);
}

//==============================================================================
bool PreviewPlayer::setWarp (const PreviewWarpRequest& warp)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (chain == nullptr)
        return false;

    // Both are taken before anything changes, since the position in file time is computed with the
    // ratio of the stretcher in use.
    const double positionMs = getPositionMs();
    const double ratioBefore = getEffectiveTempoRatio();
    // A build under way counts as warped, so a change of tempo or pitch alone does not start it
    // over.
    const bool warped = stretcher != nullptr || isWarpBuildPending();
    const bool wanted = warp.enabled.has_value() ? *warp.enabled : warped;

    if (wanted)
    {
        const auto channels = chain->readerChannels;
        if (channels < 1 || channels > maxWarpChannels)
        {
            logMessage (logWarn, "engine", "preview warp rejected: source has " + juce::String (channels) + " channels");
            return false;
        }

        const auto mode = warp.mode.value_or (warpMode);
        // rebuildStretcher records the mode when it asks for the build, so repeating the request
        // while the build runs takes the cheaper branch below.
        if (! warped || mode != warpMode)
        {
            rebuildStretcher (mode, warp);
        }
        else
        {
            std::optional<double> ratio, pitch;
            if (warp.tempoRatio.has_value() && *warp.tempoRatio > 0.0)
                ratio = WarpStretcher::clampRatio (*warp.tempoRatio);
            // Semitones and cents make one frequency ratio: 11 semitones and 100 cents are an
            // octave, 2.0. When only one of them is given the other counts as zero rather than
            // keeping its last value.
            if (warp.semitones.has_value() || warp.cents.has_value())
                pitch = WarpStretcher::clampRatio (
                    std::pow (2.0, (warp.semitones.value_or (0.0) + warp.cents.value_or (0.0) / 100.0) / 12.0));

            // Not an either-or with the block below: during a mode change the old stretcher still
            // plays while its successor is built, and both must get the new values.
            if (stretcher != nullptr)
            {
                if (ratio)
                    stretcher->tempoRatio.store (*ratio);
                if (pitch)
                    stretcher->pitchScale.store (*pitch);
            }
            if (isWarpBuildPending())
            {
                // The build was given its settings when it was requested, so newer values wait
                // here until finishWarpBuild applies them.
                if (ratio)
                    pendingTempoRatio = ratio;
                if (pitch)
                    pendingPitchScale = pitch;
            }
        }
    }
    else
    {
        cancelWarpBuild();
        if (stretcher != nullptr)
        {
            chain->offset->setStretcher (nullptr);
            retireStretcher (std::move (stretcher));
        }
    }

    followWarpChange (positionMs, ratioBefore);
    return true;
}

bool PreviewPlayer::setEnvelope (const juce::Array<juce::var>& points)
{
    // Points that make no usable envelope remove the current one, and the call still returns true;
    // false means only that nothing is loaded.
    JUCE_ASSERT_MESSAGE_THREAD
    if (chain == nullptr)
        return false;

    auto parsed = parseEnvelopePoints (points);
    const bool usable = parsed.isUsable();
    logMessage (logDebug, "preview", "setPreviewEnvelope " + describeEnvelope (parsed) + " published=" + (usable ? "1" : "0")
                                         + " playing=" + (isPlaying() ? "1" : "0")
                                         + " pos=" + juce::String (currentOutputSeconds(), 3));

    std::unique_ptr<const ClipEnvelope> next;
    if (usable)
        next = std::make_unique<const ClipEnvelope> (std::move (parsed));

    // The source is switched to the new object, or to none, before the old one is retired, so no
    // new render picks up an object already given away.
    chain->offset->setEnvelope (next.get());
    if (envelope != nullptr)
        readAhead.retireReplaced (std::move (envelope));
    envelope = std::move (next);
    rebuildReadAheadIfStopped();
    return true;
}

bool PreviewPlayer::setReversed (bool shouldPlayReversed)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (chain == nullptr)
        return false;

    chain->offset->setReversed (shouldPlayReversed);
    reversed = shouldPlayReversed;
    logMessage (logDebug, "preview", juce::String ("setPreviewReversed ") + (shouldPlayReversed ? "1" : "0"));
    rebuildReadAheadIfStopped();
    return true;
}

bool PreviewPlayer::setBackspin (double seconds, double speed, double curve)
{
    // Backspin and brake exclude each other: one that is on removes the other first, so the source
    // is never given both. Settings that are off clear the backspin alone and leave a brake in
    // place.
    JUCE_ASSERT_MESSAGE_THREAD
    if (chain == nullptr)
        return false;

    const auto settings = makeBackspinSettings (seconds, speed, curve, fileRateHz);
    std::unique_ptr<const BackspinSettings> next;
    if (settings.isOn())
    {
        next = std::make_unique<const BackspinSettings> (settings);
        if (brake != nullptr)
        {
            chain->offset->setBrake (nullptr);
            readAhead.retireReplaced (std::move (brake));
        }
    }

    chain->offset->setBackspin (next.get());
    if (backspin != nullptr)
        readAhead.retireReplaced (std::move (backspin));
    backspin = std::move (next);

    logMessage (logDebug, "preview", "setPreviewBackspin seconds=" + juce::String (seconds, 6));
    rebuildReadAheadIfStopped();
    return true;
}

bool PreviewPlayer::setBrake (double seconds, double curve)
{
    // The mirror of setBackspin: a brake that is on takes the backspin away, one that is off
    // leaves it.
    JUCE_ASSERT_MESSAGE_THREAD
    if (chain == nullptr)
        return false;

    const auto settings = makeBrakeSettings (seconds, curve, fileRateHz);
    std::unique_ptr<const BrakeSettings> next;
    if (settings.isOn())
    {
        next = std::make_unique<const BrakeSettings> (settings);
        if (backspin != nullptr)
        {
            chain->offset->setBackspin (nullptr);
            readAhead.retireReplaced (std::move (backspin));
        }
    }

    chain->offset->setBrake (next.get());
    if (brake != nullptr)
        readAhead.retireReplaced (std::move (brake));
    brake = std::move (next);

    logMessage (logDebug, "preview", "setPreviewBrake seconds=" + juce::String (seconds, 6));
    rebuildReadAheadIfStopped();
    return true;
}

//==============================================================================
void PreviewPlayer::setMetronomeEnabled (bool shouldClick)
{
    JUCE_ASSERT_MESSAGE_THREAD
    metronomeEnabled = shouldClick;
    output->click.setEnabled (shouldClick);
    logMessage (logInfo, "preview", juce::String ("clip-editor metronome ") + (shouldClick ? "on" : "off"));
}

void PreviewPlayer::setMetronomeGrid (double bpm, double beatAnchorSec)
{
    JUCE_ASSERT_MESSAGE_THREAD
    metronomeBpm = finiteOr (bpm, 0.0);
    metronomeAnchorSec = finiteOr (beatAnchorSec, 0.0);
    output->metronomeBpm.store (metronomeBpm);
    output->beatAnchorSec.store (metronomeAnchorSec);
    syncMetronomeTiming();
}

void PreviewPlayer::syncMetronomeTiming()
{
    // The click grid depends on the in point and the ratio, so this follows each load and each
    // warp change.
    output->inPointMs.store (inPointMs);
    output->tempoRatio.store (getEffectiveTempoRatio());
}

//==============================================================================
bool PreviewPlayer::isLoaded() const noexcept { return chain != nullptr; }
// Already true while the output is held silent to wake, and false once a block has reached the
// region's end.
bool PreviewPlayer::isPlaying() const noexcept { return chain != nullptr && output->playing.load(); }
// Stays true after the end until a play, seek, stop, loop restart or unload clears it.
bool PreviewPlayer::hasStreamFinished() const noexcept { return chain != nullptr && output->finished.load(); }

double PreviewPlayer::getPositionMs() const noexcept
{
    // Output time multiplied by the ratio gives file time: 2 s at ratio 1.5 is 3000 ms after the
    // in point.
    return chain != nullptr ? currentOutputSeconds() * 1000.0 * getEffectiveTempoRatio() : 0.0;
}

double PreviewPlayer::getEffectiveTempoRatio() const noexcept
{
    // Still 1.0 while a first stretcher is being built, because the audio is not stretched until
    // then.
    return stretcher != nullptr && stretcher->isActive() ? WarpStretcher::clampRatio (stretcher->tempoRatio.load()) : 1.0;
}

uint64_t PreviewPlayer::getStarvationCount() const noexcept
{
    return chain != nullptr ? chain->readAhead->getStarvationCount() : 0;
}

void PreviewPlayer::collectRetired()
{
    JUCE_ASSERT_MESSAGE_THREAD
    output->view.collect();
    readAhead.collect();
    // The views are collected before the scheduler's objects because a view holds a reference to
    // its chain.
    if (output->view.getPendingCount() == 0 && readAhead.getRetiredCount() == 0)
        reclaimTimer->stopTimer();
}

//==============================================================================
double PreviewPlayer::outputRateHz() const noexcept
{
    const double prepared = output->preparedRateHz.load();
    return prepared > 0.0 ? prepared : fileRateHz;
}

double PreviewPlayer::currentOutputSeconds() const noexcept
{
    if (chain == nullptr)
        return 0.0;

    // A seek the audio thread has not taken yet is where the next block plays.
    const bool seekPending = output->takenSeekSerial.load (std::memory_order_acquire) != output->seekSerial.load();
    // Blocks take a seek only while they render the preview, so after a seek in pause, or during
    // the wake hold, the target is reported until playback gets going.
    const auto samples = seekPending ? output->seekTargetSamples.load() : (int64_t) chain->readAhead->getNextReadPosition();
    return (double) samples / outputRateHz();
}

void PreviewPlayer::seekOutputSeconds (double outputSeconds)
{
    if (chain == nullptr)
        return;

    // Rounded to the nearest sample and never negative: 1.5 s at 48000 Hz is 72000.
    const auto samples = std::max ((int64_t) std::llround (outputSeconds * outputRateHz()), (int64_t) 0);
    chain->readAhead->retarget (samples);
    chain->readAhead->requestCursor (samples);
    output->seekTargetSamples.store (samples);
    // Raised last, with release: a block that sees the new serial also sees the cursor request and
    // target stored before it, so it cannot report a seek as taken too early.
    output->seekSerial.fetch_add (1, std::memory_order_release);
}

void PreviewPlayer::refreshRegionEnd()
{
    const double ratio = getEffectiveTempoRatio();
    output->regionEndFileSamples.store (ratio == 1.0 ? regionLengthSamples : stretchedLength (regionLengthSamples, ratio));
}

void PreviewPlayer::rebuildReadAheadIfStopped()
{
    // Seeking to the current position makes a stopped preview buffer again with the changed
    // settings. While it plays, no seek is made here.
    if (chain != nullptr && ! output->playing.load())
        seekOutputSeconds (currentOutputSeconds());
}

void PreviewPlayer::retireStretcher (std::unique_ptr<WarpStretcher> old)
{
    if (old != nullptr)
        readAhead.retireReplaced (std::move (old));
}

void PreviewPlayer::rebuildStretcher (WarpMode mode, const PreviewWarpRequest& warp)
{
    warpMode = mode;
    const int block = output->preparedBlockSamples.load() > 0 ? output->preparedBlockSamples.load() : defaultBlockSamples;
    WarpBuildJob::Settings settings { chain->readerChannels, fileRateHz, block, mode, warp.tempoRatio, warp.semitones, warp.cents };

    // Also forgets tempo and pitch values kept for the dropped build, which would otherwise
    // override those in this request.
    cancelWarpBuild();
    if (warpBuilds == nullptr)
    {
        // Without a build pool the stretcher is made right here, and the call returns with it
        // installed.
        installStretcher (makeWarpStretcher (settings.channels, settings.rateHz, settings.blockSamples, settings.mode,
                                             settings.tempoRatio, settings.semitones, settings.cents));
        return;
    }
    // The slot is the player's, so a delivery finds the player.
    warpBuilds->request (settings, [this] (std::unique_ptr<WarpStretcher> built) { finishWarpBuild (std::move (built)); });
}

void PreviewPlayer::installStretcher (std::unique_ptr<WarpStretcher> next)
{
    chain->offset->setStretcher (next.get());
    retireStretcher (std::exchange (stretcher, std::move (next)));
}

void PreviewPlayer::finishWarpBuild (std::unique_ptr<WarpStretcher> built)
{
    JUCE_ASSERT_MESSAGE_THREAD
    // An unload cancels the build, so only a build for the loaded file lands.
    jassert (chain != nullptr);
    // Emptied even when the build failed, so the values cannot leak into a later build.
    const auto tempoRatio = std::exchange (pendingTempoRatio, std::nullopt);
    const auto pitchScale = std::exchange (pendingPitchScale, std::nullopt);
    if (built == nullptr)
        return;  // the failure is logged; the preview plays on as it was

    // These were asked for after the build began, so they win over the values it was built with.
    if (tempoRatio)
        built->tempoRatio.store (*tempoRatio);
    if (pitchScale)
        built->pitchScale.store (*pitchScale);

    // Measured before the install, for the same reason as in setWarp.
    const double positionMs = getPositionMs();
    const double ratioBefore = getEffectiveTempoRatio();
    installStretcher (std::move (built));
    followWarpChange (positionMs, ratioBefore);
}

bool PreviewPlayer::isWarpBuildPending() const noexcept
{
    return warpBuilds != nullptr && warpBuilds->isPending();
}

void PreviewPlayer::cancelWarpBuild()
{
    if (warpBuilds != nullptr)
        warpBuilds->cancel();
    pendingTempoRatio.reset();
    pendingPitchScale.reset();
}

void PreviewPlayer::followWarpChange (double positionMsBefore, double ratioBefore)
{
    // Runs after any warp change, with the position and ratio from before it. From 3000 ms at
    // ratio 1, a change to 1.5 seeks to 2 s of output, the same place in the file; a change of
    // pitch or mode alone keeps the position and only buffers again when stopped.
    refreshRegionEnd();
    syncMetronomeTiming();

    // The transport counts output time: a new ratio would move the file
    // position under it, so the same file position is sought again.
    if (getEffectiveTempoRatio() != ratioBefore)
        seekOutputSeconds (positionMsBefore / std::max (getEffectiveTempoRatio(), minMappingRatio) / 1000.0);
    else
        rebuildReadAheadIfStopped();
}

} // namespace quorvalen
