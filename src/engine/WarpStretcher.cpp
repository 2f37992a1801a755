#include "engine/WarpStretcher.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>

namespace quorvalen
{
namespace
{
using RB = RubberBand::RubberBandStretcher;

constexpr int transientsMask = RB::OptionTransientsMixed | RB::OptionTransientsSmooth;
constexpr int pitchMask = RB::OptionPitchHighQuality | RB::OptionPitchHighConsistency;

// The ratios prepare runs the instance at. RubberBand sizes its windows, FFTs,
// output ring and resampler tables for the ratios it has met and keeps them, so
// meeting the extremes here leaves nothing to grow on the rendering thread:
// tempo 4 with the lowest pitch gives the longest analysis window, tempo 0.25
// the largest output ring, a pitch just above 0.25 the largest resampler phase
// table (exactly 0.25 is a whole-number resampling ratio with a tiny table), a
// pitch of 4 the longest resampler history. Each pitch appears twice in a row
// with a slightly different value because the resampler keeps two tables and
// builds a new ratio into the one it is not playing from.
constexpr double primingTempos[] = { WarpStretcher::maxRatio, WarpStretcher::minRatio };
constexpr double primingPitches[] = { WarpStretcher::minRatio + 1.0e-7, WarpStretcher::minRatio + 2.0e-7,
                                      WarpStretcher::maxRatio, WarpStretcher::maxRatio - 1.0e-7 };

// RubberBand 3.1's finer engine reads past the end of its analysis buffers
// once tempo / pitch (its input hop over its output hop) goes beyond a limit
// that depends on the window sizes it picks for the rate: just over 8 above
// 32 768 Hz, about 5.7 at and below. Harmless while the bytes after a buffer
// happen to be mapped, a crash when the buffer ends a mapping. Nothing the
// finer engine runs at, priming included, goes beyond these limits (with a
// margin): at a fast tempo the pitch is held at or above tempo / limit, about
// an octave down at tempo 4 and 48 kHz.
constexpr double finerEngineMaxTempoOverPitch = 7.9;
constexpr double finerEngineMaxTempoOverPitchAtLowRates = 5.5;
constexpr double finerEngineLowRateHz = 32768.0;

// Output each priming ratio runs for: enough for the stretcher to analyse and
// resample at least one full window at that ratio.
constexpr int primingOutputChunks = 2;

// Stretchers the engine makes for clips and the preview: their largest chunk,
// and the rate assumed when the device has not reported one.
constexpr int engineMaxBlockSamples = 1024;
constexpr double fallbackSampleRateHz = 44100.0;

// RubberBand's default logger writes its warnings to std::cerr from whichever
// thread calls it, the rendering thread included, and prepare makes it warn on
// purpose (it grows its windows there). Nothing it reports is acted on.
struct SilentRubberBandLogger final : RB::Logger
{
    void log (const char*) override {}
    void log (const char*, double) override {}
    void log (const char*, double, double) override {}
};

bool isAwayFromOne (double value) noexcept
{
    return std::abs (value - 1.0) > WarpStretcher::neutralTolerance;
}

int clampChannels (int channels) noexcept
{
    return std::clamp (channels, WarpStretcher::minChannels, WarpStretcher::maxChannels);
}

// RubberBand takes an integer rate; a rate it cannot use would break its
// window sizing, so an unusable one falls back to the engine's default.
size_t rubberBandRate (double sampleRateHz) noexcept
{
    return (std::isfinite (sampleRateHz) && sampleRateHz >= 1.0) ? (size_t) sampleRateHz : (size_t) fallbackSampleRateHz;
}

// Why the flags below are worked out before the instance exists: RubberBand
// fixes its engine and resampler set-up at construction, so a faster-engine
// stretcher that starts pitched must be built with the pitch-friendly options.
struct BuildOptions
{
    int options = 0;
    bool finer = false;
    bool autoTransients = false;
};

BuildOptions buildOptions (int callerOptions, double pitch) noexcept
{
    BuildOptions result;
    result.options = callerOptions | RB::OptionProcessRealTime;
    result.finer = (callerOptions & RB::OptionEngineFiner) != 0;
    const bool callerNamedTransients = (callerOptions & transientsMask) != 0;

    if (result.finer)
    {
        result.options = (result.options & ~pitchMask) | RB::OptionPitchHighConsistency;
    }
    else if (isAwayFromOne (pitch))
    {
        if (! callerNamedTransients)
            result.options |= RB::OptionTransientsMixed;

        if ((result.options & pitchMask) == 0)
            result.options |= RB::OptionPitchHighQuality;
    }

    result.autoTransients = ! result.finer && ! callerNamedTransients;
    return result;
}
} // namespace

int WarpStretcher::optionsForMode (WarpMode mode) noexcept
{
    switch (mode)
    {
        case WarpMode::rhythmic: return RB::DefaultOptions;
        case WarpMode::tonal:    return RB::OptionWindowLong | RB::OptionTransientsSmooth;
        case WarpMode::complex:  return RB::OptionEngineFiner;
    }

    return RB::DefaultOptions;
}

int WarpStretcher::optionsForModeName (const juce::String& modeName)
{
    return optionsForMode (parseWarpMode (modeName).value_or (WarpMode::rhythmic));
}

double WarpStretcher::clampRatio (double ratio) noexcept
{
    return std::isfinite (ratio) ? std::clamp (ratio, minRatio, maxRatio) : 1.0;
}

WarpStretcher::WarpStretcher (int channelCount, double rateHz, int options, double initialPitchScale, int maxBlock)
    : channels (clampChannels (channelCount)),
      sampleRateHz (rateHz),
      maxBlockSamples (std::clamp (maxBlock, minMaxBlockSamples, maxMaxBlockSamples))
{
    const auto pitch = clampRatio (initialPitchScale);
    const auto built = buildOptions (options, pitch);

    fasterEngine = ! built.finer;
    pitchConsistencySet = built.finer || (built.options & RB::OptionPitchHighConsistency) != 0;
    autoTransients = built.autoTransients;
    mixedTransients = (built.options & transientsMask) == RB::OptionTransientsMixed;
    constructedPitchOption = built.options & pitchMask;
    pitchScale = pitch;
    appliedPitchScale = pitch;

    rubberBand = std::make_unique<RB> (rubberBandRate (rateHz), (size_t) channels, std::make_shared<SilentRubberBandLogger>(),
                                       built.options, 1.0, pitch);
    rubberBand->setMaxProcessSize ((size_t) maxBlockSamples);
    outputPointers.resize ((size_t) channels, nullptr);
    reset();
}

WarpStretcher::~WarpStretcher() = default;

void WarpStretcher::prepare (int)
{
    if (preparedBlockSamples == maxBlockSamples)
        return;

    preparedBlockSamples = maxBlockSamples;
    inputBuffers.assign ((size_t) channels, std::vector<float> ((size_t) maxBlockSamples, 0.0f));
    discardBuffers.assign ((size_t) channels, std::vector<float> ((size_t) maxBlockSamples, 0.0f));
    inputPointers.clear();
    discardPointers.clear();

    for (int channel = 0; channel < channels; ++channel)
    {
        inputPointers.push_back (inputBuffers[(size_t) channel].data());
        discardPointers.push_back (discardBuffers[(size_t) channel].data());
    }

    growForWholeRatioRange();
    reset();
}

double WarpStretcher::lowestPitchAt (double tempo) const noexcept
{
    if (fasterEngine)
        return minRatio;

    const auto limit = (double) rubberBandRate (sampleRateHz) > finerEngineLowRateHz ? finerEngineMaxTempoOverPitch
                                                                                     : finerEngineMaxTempoOverPitchAtLowRates;
    return std::max (minRatio, tempo / limit);
}

void WarpStretcher::setRubberBandRatios (double tempo, double pitch)
{
    pitch = std::max (pitch, lowestPitchAt (tempo));
    const auto currentPitch = rubberBand->getPitchScale();

    // A rising pitch goes first and a falling one last, so the state in
    // between never has a higher tempo / pitch than both ends.
    if (pitch > currentPitch)
        rubberBand->setPitchScale (pitch);

    rubberBand->setTimeRatio (1.0 / tempo);

    if (pitch < currentPitch)
        rubberBand->setPitchScale (pitch);
}

void WarpStretcher::growForWholeRatioRange()
{
    // The tempo alone moves while the pitch has not changed yet, with the
    // pitch option chosen at construction (the finer engine may have to raise
    // it at the fastest tempo).
    for (const auto tempo : primingTempos)
    {
        setRubberBandRatios (tempo, appliedPitchScale);
        runSilence (primingOutputChunks * preparedBlockSamples);
    }

    // Once the pitch moves the faster engine runs with consistent pitch (see
    // applyPitchScale), which resamples on the other side of the stretch
    // and so sizes differently; the finer engine has it from construction.
    if (fasterEngine && ! pitchConsistencySet)
        rubberBand->setPitchOption (RB::OptionPitchHighConsistency);

    for (const auto tempo : primingTempos)
    {
        for (const auto pitch : primingPitches)
        {
            setRubberBandRatios (tempo, pitch);
            runSilence (primingOutputChunks * preparedBlockSamples);
        }
    }

    if (fasterEngine && ! pitchConsistencySet)
        rubberBand->setPitchOption (constructedPitchOption);

    setRubberBandRatios (appliedTempoRatio, appliedPitchScale);
}

void WarpStretcher::runSilence (int outputFrames)
{
    const auto chunk = preparedBlockSamples;

    for (auto* input : inputPointers)
        std::fill_n (input, chunk, 0.0f);

    // Bounded like render: a stretcher that stops asking for input cannot hang prepare.
    const auto maxPasses = 8 * (outputFrames / chunk + 1) * (int) (maxRatio / minRatio);
    int produced = 0;

    for (int pass = 0; pass < maxPasses && produced < outputFrames; ++pass)
    {
        const auto available = (int) rubberBand->available();

        if (available > 0)
        {
            produced += (int) rubberBand->retrieve (discardPointers.data(), (size_t) std::min (available, chunk));
            continue;
        }

        const auto required = (int) rubberBand->getSamplesRequired();

        if (required < 1)
            break;

        rubberBand->process (inputPointers.data(), (size_t) std::min (required, chunk), false);
    }
}

bool WarpStretcher::isActive() const noexcept
{
    return isAwayFromOne (tempoRatio.load (std::memory_order_relaxed))
        || isAwayFromOne (pitchScale.load (std::memory_order_relaxed));
}

void WarpStretcher::reset() noexcept
{
    if (rubberBand == nullptr)
        return;

    rubberBand->reset();
    startPadSamples = (int) rubberBand->getPreferredStartPad();
    auto padLeft = startPadSamples;
    startDelayRemainingSamples = (int) rubberBand->getStartDelay();

    if (preparedBlockSamples <= 0)
        return;

    // Priming with silence lets the first real input land where the start
    // delay says it will, so discarding that delay lines output up with the
    // source position.
    while (padLeft > 0)
    {
        const auto chunk = std::min ({ padLeft, preparedBlockSamples, maxBlockSamples });

        for (auto* input : inputPointers)
            std::fill_n (input, chunk, 0.0f);

        rubberBand->process (inputPointers.data(), (size_t) chunk, false);
        padLeft -= chunk;
    }
}

void WarpStretcher::applyRequestedRatios() noexcept
{
    const auto wantedTempo = clampRatio (tempoRatio.load (std::memory_order_relaxed));
    const auto wantedPitch = std::max (clampRatio (pitchScale.load (std::memory_order_relaxed)), lowestPitchAt (wantedTempo));
    const bool tempoMoves = wantedTempo != appliedTempoRatio;
    const bool pitchMoves = wantedPitch != appliedPitchScale;

    // RubberBand picks its analysis window after each of the two calls, from
    // pitch / tempo, and the faster engine rebuilds its onset detector when the
    // window changes. Of the two in-between states, going through the one with
    // the larger pitch / tempo never takes it further towards the long-window
    // corner than the start or the end already are.
    if (tempoMoves && pitchMoves && wantedPitch / appliedTempoRatio > appliedPitchScale / wantedTempo)
    {
        applyPitchScale (wantedPitch);
        applyTempoRatio (wantedTempo);
        return;
    }

    if (tempoMoves)
        applyTempoRatio (wantedTempo);

    if (pitchMoves)
        applyPitchScale (wantedPitch);
}

void WarpStretcher::applyTempoRatio (double tempo) noexcept
{
    rubberBand->setTimeRatio (1.0 / tempo);
    appliedTempoRatio = tempo;
}

void WarpStretcher::applyPitchScale (double pitch) noexcept
{
    if (autoTransients)
    {
        // Crisp transients smear a shifted pitch; mixed keeps attacks without that.
        const bool wantMixed = isAwayFromOne (pitch);

        if (wantMixed != mixedTransients)
        {
            rubberBand->setTransientsOption (wantMixed ? RB::OptionTransientsMixed : RB::OptionTransientsCrisp);
            mixedTransients = wantMixed;
        }
    }

    // High consistency keeps the faster engine's resampler in the path, so
    // later pitch moves glide instead of switching the resampler in and out.
    if (fasterEngine && ! pitchConsistencySet)
    {
        rubberBand->setPitchOption (RB::OptionPitchHighConsistency);
        pitchConsistencySet = true;
    }

    rubberBand->setPitchScale (pitch);
    appliedPitchScale = pitch;
}

void WarpStretcher::zeroOutput (float* const* output, int startFrame, int numFrames) const noexcept
{
    if (numFrames <= 0)
        return;

    for (int channel = 0; channel < channels; ++channel)
        if (output[channel] != nullptr)
            std::fill_n (output[channel] + startFrame, numFrames, 0.0f);
}

int WarpStretcher::render (float* const* output, int numFrames, WarpSourceCallback readSource)
{
    if (rubberBand == nullptr || numFrames < 1 || preparedBlockSamples <= 0)
    {
        zeroOutput (output, 0, numFrames);
        return 0;
    }

    applyRequestedRatios();
    const auto startTicks = juce::Time::getHighResolutionTicks();

    // Both flags are consumed together: a re-seek already includes the reset.
    const bool reseek = reseekRequested.exchange (false);
    const bool resetNow = resetRequested.exchange (false);

    if (reseek)
    {
        sourcePosition = seekPosition.load();
        expectedSourcePosition = (double) sourcePosition;
        reset();
    }
    else if (resetNow)
    {
        reset();
    }

    // The budget bounds one render's work: enough source for the start delay
    // and the requested output, plus slack for the stretcher's own buffering.
    // The slack holds two chunks and the start pad: with the long window, the
    // finer engine or a pitch below 1 the stretcher holds back more input than
    // its start delay accounts for, and a budget without the pad would end
    // every render after a reset in an underrun and another reset, forever.
    const auto chunk = std::min (maxBlockSamples, preparedBlockSamples);
    const auto feedBudget = (int64_t) std::ceil (startDelayRemainingSamples * appliedTempoRatio)
                          + (int64_t) std::ceil (numFrames * appliedTempoRatio)
                          + 2 * (int64_t) chunk + startPadSamples;
    const auto maxPasses = feedBudget + numFrames + startDelayRemainingSamples + 8;
    int64_t fed = 0;
    int produced = 0;

    for (int64_t pass = 0; pass < maxPasses && produced < numFrames; ++pass)
    {
        const auto available = rubberBand->available();

        if (available > 0)
        {
            if (startDelayRemainingSamples > 0)
            {
                const auto count = std::min ({ available, startDelayRemainingSamples, maxBlockSamples });
                const auto got = (int) rubberBand->retrieve (discardPointers.data(), (size_t) count);
                startDelayRemainingSamples -= got;
            }
            else
            {
                for (int channel = 0; channel < channels; ++channel)
                    outputPointers[(size_t) channel] = output[channel] + produced;

                const auto count = std::min (numFrames - produced, available);
                produced += (int) rubberBand->retrieve (outputPointers.data(), (size_t) count);
            }

            continue;
        }

        const auto required = (int64_t) rubberBand->getSamplesRequired();

        if (required < 1 || fed >= feedBudget)
            break;

        const auto count = (int) std::min ({ required, feedBudget - fed, (int64_t) chunk });
        readSource (inputPointers.data(), sourcePosition, count);
        rubberBand->process (inputPointers.data(), (size_t) count, false);
        sourcePosition += count;
        fed += count;
    }

    expectedSourcePosition += numFrames * appliedTempoRatio;

    if (produced < numFrames)
    {
        // Restart where the source should be by now, so the stream stays in
        // step with the timeline after the gap instead of drifting behind.
        underruns.fetch_add (1);
        zeroOutput (output, produced, numFrames - produced);
        sourcePosition = (int64_t) std::llround (expectedSourcePosition);
        reset();
    }

    processingTicks.fetch_add (juce::Time::getHighResolutionTicks() - startTicks);
    framesRendered.fetch_add (numFrames);
    return produced;
}

std::unique_ptr<WarpStretcher> makeWarpStretcher (int channels, double sampleRateHz, int blockSizeSamples, WarpMode mode,
                                                  std::optional<double> tempoRatio, std::optional<double> semitones,
                                                  std::optional<double> cents)
{
    const auto rateHz = sampleRateHz > 0.0 ? sampleRateHz : fallbackSampleRateHz;
    const auto pitch = std::exp2 ((cents.value_or (0.0) / 100.0 + semitones.value_or (0.0)) / 12.0);
    auto stretcher = std::make_unique<WarpStretcher> (std::max (channels, 1), rateHz, WarpStretcher::optionsForMode (mode),
                                                      pitch, engineMaxBlockSamples);
    stretcher->prepare (blockSizeSamples);

    if (tempoRatio.has_value() && *tempoRatio > 0.0)
        stretcher->tempoRatio = std::clamp (*tempoRatio, WarpStretcher::minRatio, WarpStretcher::maxRatio);

    return stretcher;
}

int64_t stretchedLength (int64_t samples, double tempoRatio) noexcept
{
    if (samples <= 0 || ! (tempoRatio > 0.0))
        return samples;

    return (int64_t) std::ceil ((double) samples / tempoRatio);
}

} // namespace quorvalen
