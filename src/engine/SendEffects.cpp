/*
 * Mixes a reverb and a feedback delay into an output block, each fed by its own send buffer.
 * Setters store targets and then raise request flags; process takes the flags, glides the
 * parameters once per block, and runs the reverb and then the delay. Both effects build their wet
 * signal in the same two scratch buffers, so one return has to be added to the output before the
 * other effect starts. prepare sizes the buffers and has to run first, since process leaves the
 * output untouched until it has. Each effect goes idle once its tail has faded and wakes on the
 * next input.
 */
#include "engine/SendEffects.h"

#include "engine/TrackEffectParameters.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvalen
{
namespace
{
constexpr float inputThreshold = 1.0e-7f;
constexpr float glideSnapDistance = 1.0e-5f;
// Quiet below 0.001 RMS (-60 dB); loud again only above 0.0014125 (-57 dB),
// so a tail hovering at the threshold does not toggle.
constexpr float silentRms = 0.001f;
constexpr float loudRms = 0.0014125f;
constexpr double silenceWindowMs = 50.0;
constexpr double reverbMaxTailSeconds = 8.0;
constexpr double delayMinTailSeconds = 0.05;
constexpr double delayMaxTailSeconds = 4.0;
constexpr double minToneHz = 800.0;
constexpr double toneRangeRatio = 22.5;  // 800 Hz .. 18 kHz

// The finite test comes first because std::clamp passes NaN through; it also sends an infinity to
// 0 rather than to 1.
float unitOrZero (float value)
{
    return std::isfinite (value) ? std::clamp (value, 0.0f, 1.0f) : 0.0f;
}

double toneHzFor (float tone)
{
    // Exponential, so equal steps of tone are equal frequency ratios: 0 gives 800 Hz, 0.5 about
    // 3795 Hz and 1 gives 18000 Hz.
    return minToneHz * std::pow (toneRangeRatio, (double) unitOrZero (tone));
}

float blockRms (const float* left, const float* right, int numSamples) noexcept
{
    double sum = 0.0;
    for (int i = 0; i < numSamples; ++i)
        sum += (double) left[i] * left[i] + (double) right[i] * right[i];
    return (float) std::sqrt (sum / (2.0 * numSamples));
}
} // namespace

double delayTimeMsForNoteValue (const juce::String& noteValue, double bpm)
{
    // At the slowest tempo, 15 bpm, a quarter note lasts 60000 / 15 = 4000 ms, which is exactly
    // maxDelayMs, so no note value exceeds the delay line.
    const auto tempo = std::isfinite (bpm) && bpm > 0.0 ? std::clamp (bpm, 15.0, 999.0) : 120.0;

    auto beats = 0.5;
    if (noteValue == "1/4")
        beats = 1.0;
    else if (noteValue == "1/8T")
        beats = 1.0 / 3.0;
    else if (noteValue == "1/16")
        beats = 0.25;

    return beats * 60000.0 / tempo;
}

int delayRepeatCount (float feedback)
{
    if (! std::isfinite (feedback) || feedback < 0.0f)
        return 1;
    const auto capped = std::min (feedback, SendEffectsProcessor::maxFeedback);
    if (capped <= 1.0e-4f)
        return 1;
    // Solves feedback^n = 0.001 for n and rounds up: 0.5 gives 9.97, so 10 echoes, and the cap of
    // 0.95 gives 135. The cap also keeps the logarithm below 0, so the division stays finite.
    const auto repeats = std::ceil (std::log (0.001) / std::log ((double) capped));
    return (int) std::clamp (repeats, 1.0, 4096.0);
}

double delayTailSeconds (double timeMs, float feedback)
{
    const auto time = std::isfinite (timeMs) ? std::clamp (timeMs, 1.0, SendEffectsProcessor::maxDelayMs) : 1.0;
    return delayRepeatCount (feedback) * time / 1000.0;
}

void addStereoReturn (const float* left, const float* right, juce::AudioBuffer<float>& output, int outputChannels,
                      int startSample, int numSamples) noexcept
{
    const auto channels = std::min ({ outputChannels, output.getNumChannels(), 2 });
    if (channels >= 2)
    {
        output.addFrom (0, startSample, left, numSamples);
        output.addFrom (1, startSample, right, numSamples);
    }
    else if (channels == 1)
    {
        output.addFrom (0, startSample, left, numSamples, 0.5f);
        output.addFrom (0, startSample, right, numSamples, 0.5f);
    }
}

//==============================================================================
SendEffectsProcessor::SendEffectsProcessor() = default;

void SendEffectsProcessor::setReverbParameters (float size, float decay, float tone, float mix, ParameterChange change)
{
    // Maps size onto 0.05..0.97, so the room neither vanishes at 0 nor reaches the full value at
    // 1; 0.5 gives 0.51.
    reverbRoomSize.setTarget (std::clamp (0.05f + 0.92f * unitOrZero (size), 0.0f, 1.0f));
    reverbDamping.setTarget (1.0f - unitOrZero (decay));
    reverbToneHz.setTarget (toneHzFor (tone));
    reverbMix.setTarget (unitOrZero (mix));
    // Raised after the targets: a block that took the request earlier would jump to the old values
    // and then glide to the new ones.
    reverbImmediateChange.raise (change);
}

void SendEffectsProcessor::setDelayParameters (double timeMs, float feedback, float tone, float mix,
                                               ParameterChange change, bool applyTimeNow)
{
    const auto time = std::isfinite (timeMs) && timeMs >= 1.0 ? std::min (timeMs, maxDelayMs) : 1.0;
    const auto feedbackToUse = std::isfinite (feedback) && feedback > 0.0f ? std::min (feedback, maxFeedback) : 0.0f;

    delayTimeMsTarget.store (time, std::memory_order_relaxed);
    delayFeedback.setTarget (feedbackToUse);
    delayRepeats.store (delayRepeatCount (feedbackToUse), std::memory_order_relaxed);
    delayToneHz.setTarget (toneHzFor (tone));
    delayMix.setTarget (unitOrZero (mix));
    // The release store pairs with the acquire exchange in processDelay, so a block that sees this
    // flag also sees the time stored above.
    if (applyTimeNow)
        delayTimeRequested.store (true, std::memory_order_release);
    delayImmediateChange.raise (change);
}

void SendEffectsProcessor::prepare (double rateHz, int maximumBlock)
{
    sampleRateHz = std::isfinite (rateHz) && rateHz > 0.0 ? rateHz : 44100.0;
    maximumBlockSamples = std::max (maximumBlock, 1);

    wetLeft.assign ((size_t) maximumBlockSamples, 0.0f);
    wetRight.assign ((size_t) maximumBlockSamples, 0.0f);

    // One cell more than the longest delay, 192001 at 48 kHz; delayLengthFor stops at length - 1,
    // so the full 4000 ms still fits.
    delayLineLength = std::max ((int) std::ceil (sampleRateHz * maxDelayMs / 1000.0) + 1, 2);
    delayLineLeft.assign ((size_t) delayLineLength, 0.0f);
    delayLineRight.assign ((size_t) delayLineLength, 0.0f);
    // Zero marks a cell as empty: delayGeneration starts at 1 and only grows, so a fresh stamp
    // cannot match it.
    delayStamps.assign ((size_t) delayLineLength, 0);

    reverb.setSampleRate (sampleRateHz);

    // Follows the sample rate, which the tone coefficients depend on. These calls already take the
    // stored targets, which is why pending requests can be dropped below.
    takeReverbTargets();
    takeDelayTargets();
    prepared = true;
    reset();

    reverbImmediateChange.clear();
    delayImmediateChange.clear();
    delayTimeRequested.store (false);
    clearRequested.store (false);
}

void SendEffectsProcessor::reset() noexcept
{
    reverb.reset();
    ++delayGeneration;
    delayWritePosition = 0;
    reverbFilterLeft = reverbFilterRight = 0.0f;
    delayFilterLeft = delayFilterRight = 0.0f;
    // A time stored without applyTimeNow takes effect here, where the line has just been emptied
    // and there are no echoes to smear.
    delayLength.store (delayLengthFor (delayTimeMsTarget.load (std::memory_order_relaxed)), std::memory_order_relaxed);
    reverbSilentBlocks = 0;
    reverbSamplesSinceInput = 0;
    delaySamplesSinceInput = 0;
    reverbIdle.store (true, std::memory_order_relaxed);
    delayIdle.store (true, std::memory_order_relaxed);
}

int SendEffectsProcessor::delayLengthFor (double timeMs) const noexcept
{
    const auto samples = std::llround (timeMs * sampleRateHz / 1000.0);
    // At least 1, because processDelay reads a cell before it writes the current one, and at most
    // length - 1, so that a single wrap brings the read position back into the line.
    return (int) std::clamp<long long> (samples, 1, std::max (delayLineLength - 1, 1));
}

float SendEffectsProcessor::toneCoefficientFor (double toneHz) const noexcept
{
    // One-pole low-pass coefficient, the share of the distance to the input covered per sample. At
    // 48 kHz, 800 Hz gives about 0.099 and 18 kHz about 0.905. The limit just under half the
    // sample rate matters at low rates, where 18 kHz would not fit.
    const auto frequency = std::clamp (toneHz, 20.0, 0.49 * sampleRateHz);
    return (float) std::clamp (1.0 - std::exp (-juce::MathConstants<double>::twoPi * frequency / sampleRateHz), 0.0, 1.0);
}

void SendEffectsProcessor::takeReverbTargets() noexcept
{
    reverbRoomSize.jumpToTarget();
    reverbDamping.jumpToTarget();
    reverbToneHz.jumpToTarget();
    reverbMix.jumpToTarget();
    reverbParametersApplied = false;
    applyReverbParameters();
    reverbToneCoefficient = toneCoefficientFor (reverbToneHz.getCurrent());
}

void SendEffectsProcessor::takeDelayTargets() noexcept
{
    delayFeedback.jumpToTarget();
    delayToneHz.jumpToTarget();
    delayMix.jumpToTarget();
    delayToneCoefficient = toneCoefficientFor (delayToneHz.getCurrent());
}

void SendEffectsProcessor::applyReverbParameters() noexcept
{
    const auto epsilon = std::numeric_limits<float>::epsilon();
    const auto roomSize = reverbRoomSize.getCurrent();
    const auto damping = reverbDamping.getCurrent();
    if (reverbParametersApplied && std::abs (roomSize - appliedRoomSize) <= epsilon
        && std::abs (damping - appliedDamping) <= epsilon)
        return;

    juce::Reverb::Parameters parameters;
    parameters.roomSize = roomSize;
    parameters.damping = damping;
    // Wet only: processReverb applies the mix itself, and a dry part would add the send to the
    // output as well.
    parameters.wetLevel = 1.0f;
    parameters.dryLevel = 0.0f;
    parameters.width = 1.0f;
    parameters.freezeMode = 0.0f;
    reverb.setParameters (parameters);

    appliedRoomSize = roomSize;
    appliedDamping = damping;
    reverbParametersApplied = true;
}

SendEffectsProcessor::SendInput SendEffectsProcessor::readSend (const juce::AudioBuffer<float>& send, int outputChannels,
                                                                int numSamples) noexcept
{
    // A mono output carries only the sends' first channel: the graph fills no more.
    const auto channels = std::min ({ send.getNumChannels(), outputChannels, 2 });
    // The empty result has null pointers, which both effects read as silence, so a running tail
    // still rings out when a send is missing or too short.
    if (channels == 0 || send.getNumSamples() < numSamples)
        return {};

    SendInput input;
    input.left = send.getReadPointer (0);
    input.right = send.getReadPointer (channels >= 2 ? 1 : 0);
    if (send.hasBeenCleared())
        return input;

    for (int channel = 0; channel < channels && ! input.hasSignal; ++channel)
    {
        const auto range = juce::FloatVectorOperations::findMinAndMax (send.getReadPointer (channel), numSamples);
        // Peak magnitude from both ends of the range: -0.3..0.1 gives 0.3. One channel above the
        // threshold is enough, so the loop stops there.
        input.hasSignal = std::max (-range.getStart(), range.getEnd()) > inputThreshold;
    }
    return input;
}

void SendEffectsProcessor::process (const juce::AudioBuffer<float>& reverbSend, const juce::AudioBuffer<float>& delaySend,
                                    juce::AudioBuffer<float>& output, int startSample, int numSamples) noexcept
{
    const auto outputChannels = std::min (output.getNumChannels(), 2);
    // A block longer than the scratch buffers would overrun them, so it is refused whole and the
    // output keeps what it has.
    if (! prepared || numSamples <= 0 || numSamples > maximumBlockSamples || outputChannels < 1 || startSample < 0
        || startSample + numSamples > output.getNumSamples())
        return;

    const juce::ScopedNoDenormals noDenormals;

    if (clearRequested.exchange (false, std::memory_order_acquire))
        reset();

    const auto glide = blockGlideFactor (numSamples, sampleRateHz);

    processReverb (readSend (reverbSend, outputChannels, numSamples), output, outputChannels, startSample, numSamples, glide);
    processDelay (readSend (delaySend, outputChannels, numSamples), output, outputChannels, startSample, numSamples, glide);
}

void SendEffectsProcessor::processReverb (const SendInput& input, juce::AudioBuffer<float>& output, int outputChannels,
                                          int startSample, int numSamples, float glide) noexcept
{
    if (reverbImmediateChange.take())
    {
        // Targets first, then the clear: setSampleRate restarts the reverb's internal smoothing,
        // which then begins at the new values.
        takeReverbTargets();
        reverb.setSampleRate (sampleRateHz);  // same size: clears, no allocation
    }

    reverbRoomSize.glideThenSnap (glide, glideSnapDistance);
    reverbDamping.glideThenSnap (glide, glideSnapDistance);
    reverbMix.glideThenSnap (glide, glideSnapDistance);
    if (reverbToneHz.glideThenSnap (glide, glideSnapDistance))
        reverbToneCoefficient = toneCoefficientFor (reverbToneHz.getCurrent());
    applyReverbParameters();

    // The glides above also run while idle, so an effect that wakes does not have to catch up with
    // changes made during the pause.
    if (reverbIdle.load (std::memory_order_relaxed))
    {
        if (! input.hasSignal)
            return;

        reverbParametersApplied = false;
        applyReverbParameters();
        reverb.setSampleRate (sampleRateHz);
        reverbFilterLeft = reverbFilterRight = 0.0f;
        reverbSilentBlocks = 0;
        reverbSamplesSinceInput = 0;
        reverbIdle.store (false, std::memory_order_relaxed);
    }

    auto* left = wetLeft.data();
    auto* right = wetRight.data();
    if (input.left != nullptr)
    {
        std::copy (input.left, input.left + numSamples, left);
        std::copy (input.right, input.right + numSamples, right);
    }
    else
    {
        std::fill (left, left + numSamples, 0.0f);
        std::fill (right, right + numSamples, 0.0f);
    }

    reverb.processStereo (left, right, numSamples);

    const auto c = reverbToneCoefficient;
    const auto mix = reverbMix.getCurrent();
    for (int i = 0; i < numSamples; ++i)
    {
        reverbFilterLeft += (left[i] - reverbFilterLeft) * c;
        reverbFilterRight += (right[i] - reverbFilterRight) * c;
        left[i] = reverbFilterLeft * mix;
        right[i] = reverbFilterRight * mix;
    }

    addStereoReturn (left, right, output, outputChannels, startSample, numSamples);

    reverbSamplesSinceInput = input.hasSignal ? 0 : reverbSamplesSinceInput + numSamples;

    const auto rms = blockRms (left, right, numSamples);
    const auto blockMs = std::max (numSamples * 1000.0 / sampleRateHz, 0.001);
    // Silence is counted in blocks, rounded up: 512 samples at 48 kHz last 10.67 ms, so 50 ms
    // needs 5 blocks.
    const auto window = std::max (1, (int) std::ceil (silenceWindowMs / blockMs));
    if (rms < silentRms)
        reverbSilentBlocks = std::min (reverbSilentBlocks + 1, window);
    else if (rms > loudRms)
        reverbSilentBlocks = 0;

    // The second condition ends a tail that stays above the quiet limit, after 8 seconds without
    // input, 384000 samples at 48 kHz.
    if (reverbSilentBlocks >= window || (double) reverbSamplesSinceInput >= reverbMaxTailSeconds * sampleRateHz)
        reverbIdle.store (true, std::memory_order_relaxed);
}

void SendEffectsProcessor::processDelay (const SendInput& input, juce::AudioBuffer<float>& output, int outputChannels,
                                         int startSample, int numSamples, float glide) noexcept
{
    if (delayTimeRequested.exchange (false, std::memory_order_acquire))
        delayLength.store (delayLengthFor (delayTimeMsTarget.load (std::memory_order_relaxed)), std::memory_order_relaxed);

    if (delayImmediateChange.take())
        takeDelayTargets();

    delayFeedback.glideThenSnap (glide, glideSnapDistance);
    delayMix.glideThenSnap (glide, glideSnapDistance);
    if (delayToneHz.glideThenSnap (glide, glideSnapDistance))
        delayToneCoefficient = toneCoefficientFor (delayToneHz.getCurrent());

    if (delayIdle.load (std::memory_order_relaxed))
    {
        if (! input.hasSignal)
            return;

        // The line can still hold quiet leftovers stamped with the old generation; the increment
        // silences them.
        ++delayGeneration;
        delayWritePosition = 0;
        delayFilterLeft = delayFilterRight = 0.0f;
        delaySamplesSinceInput = 0;
        delayIdle.store (false, std::memory_order_relaxed);
    }

    const auto length = delayLineLength;
    const auto d = std::clamp (delayLength.load (std::memory_order_relaxed), 1, length - 1);
    const auto c = delayToneCoefficient;
    const auto feedback = delayFeedback.getCurrent();
    const auto mix = delayMix.getCurrent();
    auto* left = wetLeft.data();
    auto* right = wetRight.data();
    auto* lineLeft = delayLineLeft.data();
    auto* lineRight = delayLineRight.data();
    auto* stamps = delayStamps.data();

    // Each echo passes the tone filter once more; the first is full bandwidth.
    for (int i = 0; i < numSamples; ++i)
    {
        // Example with 192001 cells: a write position of 1000 and a delay of 24000 give -23000,
        // which wraps to 169001.
        auto readPosition = delayWritePosition - d;
        if (readPosition < 0)
            readPosition += length;

        const auto isLive = stamps[readPosition] == delayGeneration;
        const auto delayedLeft = isLive ? lineLeft[readPosition] : 0.0f;
        const auto delayedRight = isLive ? lineRight[readPosition] : 0.0f;

        delayFilterLeft += (delayedLeft - delayFilterLeft) * c;
        delayFilterRight += (delayedRight - delayFilterRight) * c;

        const auto inLeft = input.left != nullptr ? input.left[i] : 0.0f;
        const auto inRight = input.right != nullptr ? input.right[i] : 0.0f;
        // Written after the read. An input of 1 at feedback 0.5 comes back as 1 after d samples
        // and, before tone filtering, as 0.5 after 2d.
        lineLeft[delayWritePosition] = delayFilterLeft * feedback + inLeft;
        lineRight[delayWritePosition] = delayFilterRight * feedback + inRight;
        stamps[delayWritePosition] = delayGeneration;
        if (++delayWritePosition == length)
            delayWritePosition = 0;

        left[i] = delayedLeft * mix;
        right[i] = delayedRight * mix;
    }

    addStereoReturn (left, right, output, outputChannels, startSample, numSamples);

    delaySamplesSinceInput = input.hasSignal ? 0 : delaySamplesSinceInput + numSamples;

    const auto rms = blockRms (left, right, numSamples);
    const auto repeats = (int64_t) delayRepeats.load (std::memory_order_relaxed);
    // Quiet output may just be the gap between two echoes, so silence counts only after one delay
    // plus 50 ms, or the full run of repeats if that is longer. With d = 24000 at 48 kHz and 10
    // repeats that is max (26400, 240000) = 240000 samples.
    const auto shortTail = std::max ((int64_t) d + (int64_t) (delayMinTailSeconds * sampleRateHz), repeats * d);
    // Ends the delay whatever its level, and is not allowed to fall below the short tail: in the
    // same example 4 seconds are 192000 samples, so 240000 stands.
    const auto longTail = std::max ((int64_t) (delayMaxTailSeconds * sampleRateHz), shortTail);
    if ((rms < silentRms && delaySamplesSinceInput >= shortTail) || delaySamplesSinceInput >= longTail)
        delayIdle.store (true, std::memory_order_relaxed);
}

} // namespace quorvalen
