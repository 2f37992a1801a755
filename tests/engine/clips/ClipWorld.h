#pragma once

// An engine with a clip player, pulled offline: the test thread plays the
// audio thread (it drives transportRunning and the clock position itself),
// the engine's read-ahead thread fills the clips as it would live.
#include "core/ThreadJoins.h"
#include "support/BackgroundWork.h"
#include "engine/AudioEngine.h"
#include "engine/clips/ClipPlayer.h"
#include "support/AudioFixtures.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>
#include <functional>
#include <ostream>

namespace quorvalen::test
{

constexpr double clipRateHz = 48000.0;
constexpr int64_t rampSamples = 48000;

/** File sample k is (k + 1) / rampSamples / 2: under the limiter's ceiling,
    never 0, and every sample names the file position it came from. The
    second channel is the negative, so a channel mix-up cannot pass. */
inline float rampValue (int64_t k)
{
    return k >= 0 && k < rampSamples ? (float) (k + 1) / (float) rampSamples * 0.5f : 0.0f;
}

/** A ramp WAV of one or two channels in a temporary folder. */
inline juce::File writeRampFile (const juce::File& folder, int channels)
{
    juce::AudioBuffer<float> samples (channels, (int) rampSamples);
    for (int k = 0; k < (int) rampSamples; ++k)
        for (int c = 0; c < channels; ++c)
            samples.setSample (c, k, c == 0 ? rampValue (k) : -rampValue (k));
    const auto file = folder.getChildFile ("ramp" + juce::String (channels) + ".wav");
    writeWav (file, samples, clipRateHz);
    return file;
}

/** The stereo ramp of writeRampFile, read only once the event is signalled:
    a reader as slow as the test wants, so the read-ahead cannot fill until
    then. Reads give up after 20 s, so a failed test still ends. */
class GatedRampReader final : public juce::AudioFormatReader
{
public:
    explicit GatedRampReader (juce::WaitableEvent& releaseEvent)
        : juce::AudioFormatReader (nullptr, "gated ramp"), released (releaseEvent)
    {
        sampleRate = clipRateHz;
        numChannels = 2;
        lengthInSamples = rampSamples;
        bitsPerSample = 32;
        usesFloatingPointData = true;
    }

    bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override
    {
        released.wait (20000);
        for (int c = 0; c < numDestChannels; ++c)
            if (destChannels[c] != nullptr)
                for (int i = 0; i < numSamples; ++i)
                {
                    const float value = rampValue (startSampleInFile + i);
                    reinterpret_cast<float*> (destChannels[c])[startOffsetInDestBuffer + i] = c == 0 ? value : -value;
                }
        return true;
    }

private:
    juce::WaitableEvent& released;
};

/** Pulls the engine's output chain block by block, as a device would once
    prepared at the block size. The test thread pulls far faster than a
    device would, so before each block it waits (with a deadline) until the
    read-ahead is as far ahead as a device would find it. */
inline juce::AudioBuffer<float> renderOffline (AudioEngine& engine, ClipPlayer& clips, int totalSamples, int blockSamples)
{
    juce::AudioBuffer<float> take (2, totalSamples), block (2, blockSamples);
    for (int done = 0; done < totalSamples; done += blockSamples)
    {
        const int n = juce::jmin (blockSamples, totalSamples - done);
        EXPECT_TRUE (clips.primeClipSources (backgroundWorkWaitMs)) << "the read-ahead stalled";
        block.clear();
        engine.getOutputSource().getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, n));
        for (int channel = 0; channel < 2; ++channel)
            take.copyFrom (channel, done, block, channel, 0, n);
    }
    return take;
}

struct ClipWorld
{
    static constexpr int blockSamples = 64;

    /** poolThreads: the threads warp mode changes build their stretchers on. */
    explicit ClipWorld (int poolThreads = 1) : pool (poolThreads) { engine.initialiseGraph(); }
    ~ClipWorld()
    {
        engine.getOutputSource().releaseResources();
        folder.deleteRecursively();
    }

    /** As a device start would, without the limiter (it would shape the ramp). */
    void prepare()
    {
        engine.getOutputSource().prepareToPlay (blockSamples, clipRateHz);
        engine.setSafetyLimiterEnabled (false, ParameterChange::immediate);
    }

    /** As the transport starts: clips just switched to warp get their stretchers first. */
    void play (int64_t fromSample = 0)
    {
        EXPECT_TRUE (clips.awaitWarpBuilds (backgroundWorkWaitMs)) << "a warp stretcher was not built";
        engine.getMasterClock().samplePosition = fromSample;
        engine.getPlaybackActivity().transportRunning = true;
    }

    bool add (const juce::String& trackId, const juce::String& clipId, const juce::File& file, double offsetMs,
              double inMs, double durationMs, float gain = 1.0f)
    {
        return clips.addClip (trackId, clipId, file, offsetMs, inMs, durationMs, gain);
    }

    juce::AudioBuffer<float> render (int totalSamples) { return renderOffline (engine, clips, totalSamples, blockSamples); }

    /** Runs the message loop until the pool has no job left and what the
        jobs posted has been delivered; false after the deadline. */
    bool settleWarpBuilds (int timeoutMs = 30000)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (pool.getNumJobs() > 0 || clips.hasWarpBuildsPending())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }
        // A stale build posts its stretcher too: let that message run as well.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        return true;
    }

    void pan (const juce::String& trackId, float panPosition)
    {
        TrackEffectSettings settings;
        settings.pan = panPosition;
        engine.setTrackEffects (trackId, settings, ParameterChange::immediate);
    }

    juce::ScopedJuceInitialiser_GUI juce;
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("quorvalen-clips-" + juce::Uuid().toString());
    bool folderMade = folder.createDirectory().wasOk();
    juce::File stereoRamp = writeRampFile (folder, 2);
    juce::File monoRamp = writeRampFile (folder, 1);
    AudioEngine engine;
    JoiningThreadPool pool { juce::SystemStats::getNumCpus() };
    ClipPlayer clips { engine.getGraph(), engine.getMasterClock(), engine.getPlaybackActivity(),
                       engine.getReadAheadScheduler(), pool, engine.getFormatManager(),
                       [this] (const juce::File& file) { return engine.createReaderFor (file); } };
};

/** The mean level of the left channel over the next `samples` the world
    renders, and the mean of the ramp it should play there: `fileSampleAt`
    maps a timeline sample to the file sample heard at it. */
struct MeanLevels
{
    double heard = 0.0, expected = 0.0;
};

inline MeanLevels renderMeanLevels (ClipWorld& world, int samples, const std::function<int64_t (int64_t)>& fileSampleAt)
{
    const auto from = world.engine.getMasterClock().samplePosition.load();
    const auto take = world.render (samples);
    MeanLevels levels;
    for (int i = 0; i < samples; ++i)
    {
        levels.heard += take.getSample (0, i);
        levels.expected += rampValue (fileSampleAt (from + i));
    }
    levels.heard /= samples;
    levels.expected /= samples;
    return levels;
}

} // namespace quorvalen::test
