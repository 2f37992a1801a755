#include "engine/OutputMixer.h"

#include <juce_events/juce_events.h>
#include <thread>

namespace quorvalen
{

OutputMixer::OutputMixer()
{
    for (auto& slot : inputs)
        slot.store (nullptr, std::memory_order_relaxed);
}

OutputMixer::~OutputMixer() = default;

bool OutputMixer::addInput (juce::AudioSource* source)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (source == nullptr || hasInput (source))
        return false;

    for (auto& slot : inputs)
    {
        if (slot.load (std::memory_order_relaxed) != nullptr)
            continue;

        // Prepared before it becomes visible, so the audio thread never sees it unprepared.
        if (prepared.load (std::memory_order_acquire))
            source->prepareToPlay (preparedBlockSamples.load(), preparedRateHz.load());

        slot.store (source, std::memory_order_release);
        return true;
    }

    return false;
}

void OutputMixer::removeInput (juce::AudioSource* source)
{
    JUCE_ASSERT_MESSAGE_THREAD
    bool removed = false;
    for (auto& slot : inputs)
    {
        if (slot.load (std::memory_order_relaxed) == source && source != nullptr)
        {
            slot.store (nullptr, std::memory_order_release);
            removed = true;
        }
    }

    if (! removed)
        return;

    waitUntilNoBlockUsesRemovedInputs();
    if (prepared.load (std::memory_order_acquire))
        source->releaseResources();
}

void OutputMixer::removeAllInputs()
{
    JUCE_ASSERT_MESSAGE_THREAD
    for (auto& slot : inputs)
        if (auto* source = slot.load (std::memory_order_relaxed))
            removeInput (source);
}

bool OutputMixer::hasInput (const juce::AudioSource* source) const noexcept
{
    for (auto& slot : inputs)
        if (slot.load (std::memory_order_acquire) == source)
            return source != nullptr;

    return false;
}

void OutputMixer::waitUntilNoBlockUsesRemovedInputs() const
{
    const auto sequence = blockSequence.load (std::memory_order_acquire);
    if ((sequence & 1u) == 0)
        return;  // no block in progress: the next one reads the cleared slot

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) removalWaitMs;
    while (blockSequence.load (std::memory_order_acquire) == sequence && juce::Time::getMillisecondCounter() < deadline)
        std::this_thread::yield();
}

void OutputMixer::prepareToPlay (int samplesPerBlockExpected, double sampleRateHz)
{
    const int blockSamples = juce::jmax (samplesPerBlockExpected, 1);
    scratch.setSize (maxChannels, blockSamples, false, true, false);
    preparedBlockSamples.store (blockSamples);
    preparedRateHz.store (sampleRateHz);

    for (auto& slot : inputs)
        if (auto* source = slot.load (std::memory_order_acquire))
            source->prepareToPlay (blockSamples, sampleRateHz);

    prepared.store (true, std::memory_order_release);
}

void OutputMixer::releaseResources()
{
    prepared.store (false, std::memory_order_release);

    for (auto& slot : inputs)
        if (auto* source = slot.load (std::memory_order_acquire))
            source->releaseResources();
}

void OutputMixer::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    if (info.buffer == nullptr || info.numSamples <= 0)
        return;

    blockSequence.fetch_add (1, std::memory_order_acq_rel);

    // Devices may deliver more than the announced block; the scratch buffer is
    // never grown here, so longer blocks are mixed in pieces.
    const int pieceSamples = scratch.getNumSamples() > 0 ? scratch.getNumSamples() : info.numSamples;
    for (int done = 0; done < info.numSamples; done += pieceSamples)
        renderPiece (*info.buffer, info.startSample + done, juce::jmin (pieceSamples, info.numSamples - done));

    blockSequence.fetch_add (1, std::memory_order_release);
}

void OutputMixer::renderPiece (juce::AudioBuffer<float>& buffer, int startSample, int numSamples)
{
    const int channels = buffer.getNumChannels();
    const int scratchChannels = juce::jmin (channels, scratch.getNumChannels());
    bool wroteOutput = false;

    for (auto& slot : inputs)
    {
        auto* source = slot.load (std::memory_order_acquire);
        if (source == nullptr)
            continue;

        if (! wroteOutput)
        {
            source->getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, startSample, numSamples));
            wroteOutput = true;
            continue;
        }

        if (scratchChannels == 0 || numSamples > scratch.getNumSamples())
            continue;  // not prepared: nothing to mix into

        // A view of the scratch with the output's channel count, without allocating.
        juce::AudioBuffer<float> view (scratch.getArrayOfWritePointers(), scratchChannels, numSamples);
        source->getNextAudioBlock (juce::AudioSourceChannelInfo (&view, 0, numSamples));

        for (int channel = 0; channel < scratchChannels; ++channel)
            buffer.addFrom (channel, startSample, view, channel, 0, numSamples);
    }

    if (! wroteOutput)
        buffer.clear (startSample, numSamples);
}

} // namespace quorvalen
