#include "engine/OutputMixer.h"

#include <juce_events/juce_events.h>

namespace quorvalen
{

OutputMixer::OutputMixer()
{
    inputs.publish (std::make_unique<InputList>());
}

OutputMixer::~OutputMixer()
{
    inputs.collect();
}

bool OutputMixer::addInput (juce::AudioSource* source)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto& current = *inputs.getCurrent();
    if (source == nullptr || hasInput (source) || current.count == maxInputs)
        return false;

    // Prepared before it becomes visible, so the audio thread never sees it unprepared.
    if (prepared.load (std::memory_order_acquire))
        source->prepareToPlay (preparedBlockSamples.load(), preparedRateHz.load());

    auto next = std::make_unique<InputList> (current);
    next->sources[(size_t) next->count++] = source;
    inputs.publish (std::move (next));
    inputs.collect();
    return true;
}

void OutputMixer::removeInput (juce::AudioSource* source)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (! hasInput (source))
        return;

    const auto& current = *inputs.getCurrent();
    auto next = std::make_unique<InputList>();
    for (int i = 0; i < current.count; ++i)
        if (current.sources[(size_t) i] != source)
            next->sources[(size_t) next->count++] = current.sources[(size_t) i];
    inputs.publish (std::move (next));

    // A device stop in between may release it as well; a source may be released more than once.
    if (prepared.load (std::memory_order_acquire))
        inputs.retireAction ([this, source] {
            if (! hasInput (source))
                source->releaseResources();
        });
    inputs.collect();
}

void OutputMixer::removeAllInputs()
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto current = *inputs.getCurrent();  // a copy: each removal publishes a new list
    for (int i = 0; i < current.count; ++i)
        removeInput (current.sources[(size_t) i]);
}

bool OutputMixer::hasInput (const juce::AudioSource* source) const noexcept
{
    const auto& current = *inputs.getCurrent();
    for (int i = 0; i < current.count; ++i)
        if (current.sources[(size_t) i] == source)
            return source != nullptr;

    return false;
}

void OutputMixer::collect()
{
    JUCE_ASSERT_MESSAGE_THREAD
    inputs.collect();
}

void OutputMixer::prepareToPlay (int samplesPerBlockExpected, double sampleRateHz)
{
    const int blockSamples = juce::jmax (samplesPerBlockExpected, 1);
    scratch.setSize (maxChannels, blockSamples, false, true, false);
    preparedBlockSamples.store (blockSamples);
    preparedRateHz.store (sampleRateHz);

    {
        const Published<InputList>::ScopedRead list (inputs);
        for (int i = 0; i < list.get()->count; ++i)
            list.get()->sources[(size_t) i]->prepareToPlay (blockSamples, sampleRateHz);
    }

    prepared.store (true, std::memory_order_release);
}

void OutputMixer::releaseResources()
{
    prepared.store (false, std::memory_order_release);

    // Read as a block reads: when a JACK server closes the device from its own
    // thread, a removal on the message thread leaves these sources to collect,
    // which runs only once this read is over.
    const Published<InputList>::ScopedRead list (inputs);
    for (int i = 0; i < list.get()->count; ++i)
        list.get()->sources[(size_t) i]->releaseResources();
}

void OutputMixer::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    if (info.buffer == nullptr || info.numSamples <= 0)
        return;

    const Published<InputList>::ScopedRead list (inputs);

    // Devices may deliver more than the announced block; the scratch buffer is
    // never grown here, so longer blocks are mixed in pieces.
    const int pieceSamples = scratch.getNumSamples() > 0 ? scratch.getNumSamples() : info.numSamples;
    for (int done = 0; done < info.numSamples; done += pieceSamples)
        renderPiece (*list.get(), *info.buffer, info.startSample + done, juce::jmin (pieceSamples, info.numSamples - done));
}

void OutputMixer::renderPiece (const InputList& list, juce::AudioBuffer<float>& buffer, int startSample, int numSamples)
{
    const int channels = buffer.getNumChannels();
    const int scratchChannels = juce::jmin (channels, scratch.getNumChannels());
    bool wroteOutput = false;

    for (int i = 0; i < list.count; ++i)
    {
        auto* source = list.sources[(size_t) i];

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
