#pragma once

// An offline preview: the player on a prepared mixer at 48 kHz, its
// read-ahead thread running, blocks pulled by the test with no device.
#include "engine/OutputMixer.h"
#include "engine/PlaybackActivity.h"
#include "engine/ReadAheadScheduler.h"
#include "engine/preview/PreviewPlayer.h"
#include "../ReadAheadTestSources.h"
#include "support/AudioFixtures.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <vector>

namespace quorvalen::test
{

class OfflinePreview : public testing::Test
{
public:
    static constexpr double rateHz = 48000.0;
    static constexpr int blockSamples = 480;
    static constexpr int primeTimeoutMs = 5000;

protected:
    /** Sample p of a ramp file: (p + 1) / 65536 on the left, its negation on
        the right; exact in a float WAV, and every value names its position
        and channel. */
    static float rampValue (int64_t position, int channel)
    {
        const auto value = (float) (position + 1) / 65536.0f;
        return channel == 0 ? value : -value;
    }

    OfflinePreview()
    {
        formats.registerBasicFormats();
        folder.createDirectory();
        mixer.prepareToPlay (blockSamples, rateHz);
        activity.prepare (rateHz);
        thread.start();
    }

    ~OfflinePreview() override
    {
        player.unload();
        folder.deleteRecursively();
    }

    juce::File writeRamp (const juce::String& name, int numSamples, int channels = 2)
    {
        juce::AudioBuffer<float> signal (channels, numSamples);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < numSamples; ++i)
                signal.setSample (c, i, rampValue (i, c % 2));
        const auto file = folder.getChildFile (name);
        writeWav (file, signal, rateHz);
        return file;
    }

    juce::File writeSilence (const juce::String& name, int numSamples)
    {
        juce::AudioBuffer<float> signal (2, numSamples);
        signal.clear();
        const auto file = folder.getChildFile (name);
        writeWav (file, signal, rateHz);
        return file;
    }

    /** Waits (on a deadline) until the read-ahead holds what plays next. */
    void prime()
    {
        const auto giveUp = juce::Time::getMillisecondCounter() + (juce::uint32) primeTimeoutMs;
        while (! player.waitUntilPrimed (ReadAheadSource::maxPrimeWaitMs))
            ASSERT_LT (juce::Time::getMillisecondCounter(), giveUp) << "the read-ahead never filled";
    }

    const juce::AudioBuffer<float>& pullBlock()
    {
        mixer.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSamples));
        return block;
    }

    /** Primes and pulls blocks until `samples` are rendered, appending each
        channel; afterEachBlock (when given) runs between blocks. */
    void render (int samples, std::vector<float> (&out)[2], const std::function<void()>& afterEachBlock = {})
    {
        for (int done = 0; done < samples; done += blockSamples)
        {
            prime();
            pullBlock();
            for (int c = 0; c < 2; ++c)
                out[c].insert (out[c].end(), block.getReadPointer (c), block.getReadPointer (c) + blockSamples);
            if (afterEachBlock)
                afterEachBlock();
        }
    }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    juce::File folder = test::makeTemporaryFolder ("quorvalen-preview-");
    juce::AudioFormatManager formats;
    PlaybackActivity activity;
    OutputMixer mixer;
    ReadAheadTestThread thread;
    ReadAheadScheduler scheduler { thread };
    PreviewPlayer player { mixer, scheduler, activity, [this] (const juce::File& file)
                           { return std::unique_ptr<juce::AudioFormatReader> (formats.createReaderFor (file)); } };
    juce::AudioBuffer<float> block { 2, blockSamples };
};

} // namespace quorvalen::test
