#pragma once

// The arrangement world with a small project whose clips differ in every
// way a rebuild or an undo has to get right: a warped clip without a ratio
// of its own, clips on two tracks, an in-point. Each file is noise of its
// own, a different noise per channel, so a clip at the wrong place, on the
// wrong channel or with a wrong setting cannot render the same.
#include "core/ThreadJoins.h"
#include "project/ArrangementWorld.h"
#include "project/ProjectEngineSync.h"
#include "project/ProjectFile.h"
#include "support/ParamNames.h"

#include <cmath>

namespace quorvalen::test
{

inline juce::Array<juce::var> halfGainEnvelope()
{
    return { jsonObject ({ { "timeMs", 0 }, { "gain", 0.5 } }), jsonObject ({ { "timeMs", 5000 }, { "gain", 0.5 } }) };
}

inline float maxAbs (const juce::AudioBuffer<float>& take)
{
    float peak = 0.0f;
    for (int channel = 0; channel < take.getNumChannels(); ++channel)
        peak = std::max (peak, take.getMagnitude (channel, 0, take.getNumSamples()));
    return peak;
}

inline float maxDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    float worst = 0.0f;
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < std::min (a.getNumSamples(), b.getNumSamples()); ++i)
            worst = std::max (worst, std::abs (a.getSample (channel, i) - b.getSample (channel, i)));
    return worst;
}

class EngineSyncWorld : public ArrangementWorld
{
protected:
    static constexpr int arrangementSamples = (int) clipRateHz;  // one second

    /** Stereo noise of one second, the channels independent. */
    juce::File noiseFile (const juce::String& name, int seed)
    {
        juce::Random random (seed);
        juce::AudioBuffer<float> samples (2, (int) rateHz);
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < samples.getNumSamples(); ++i)
                samples.setSample (channel, i, (random.nextFloat() - 0.5f) * 0.4f);
        return writeSource (name + ".wav", samples);
    }

    /** An item playing the file; a tempo above 0 is stored as detected. */
    void addItem (const juce::String& itemId, const juce::File& file, double bpm = 0.0)
    {
        LibraryItemRecord record;
        record.itemId = itemId;
        record.filePath = file.getFullPathName();
        record.fileName = file.getFileName();
        record.durationMs = 1000.0;
        record.sampleRateHz = (int) rateHz;
        record.channelCount = 2;
        record.kind = "source";
        project.upsertLibraryItem (record);
        if (bpm > 0.0)
        {
            ASSERT_TRUE (project.setLibraryItemBpm (itemId, bpm));
        }
    }

    /** Tempo 100; t1 holds c1 (item a at 120 bpm, warped without a ratio of
        its own) and c2 (item b); t2 holds c3 (item b from 100 ms in). The
        engine is rebuilt from it and the history starts after it. */
    void buildArrangement()
    {
        project.setBpm (100.0);
        ASSERT_TRUE (project.addTrack ("t1", 0));
        ASSERT_TRUE (project.addTrack ("t2", 1));
        addItem ("a", noiseFile ("a", 1), 120.0);
        addItem ("b", noiseFile ("b", 2));
        ASSERT_TRUE (project.addClip ("t1", "c1", "a", 0, 400, 0, 0));
        ASSERT_TRUE (project.setClipWarp ("c1", true, juce::String ("rhythmic"), {}, false, {}, {}, {}));
        ASSERT_TRUE (project.addClip ("t1", "c2", "b", 500, 300, 0, 0));
        ASSERT_TRUE (project.addClip ("t2", "c3", "b", 100, 600, 100, 0));
        project.clearUndoHistory();
        rebuildEngineFromProject (services);
        ASSERT_EQ (clipPlayer.getNumClips(), 3u);
    }

    juce::AudioBuffer<float> render() { return renderFromStart (arrangementSamples); }

    /** The arrangement once every setting has reached its target: an edit
        glides from what played, a rebuilt track starts from its neutral
        settings, and the first render after either starts with the glide. */
    juce::AudioBuffer<float> renderSettled()
    {
        render();
        return render();
    }

    /** The time of the last sample above the noise floor, in ms. */
    static double audibleLengthMs (const juce::AudioBuffer<float>& take)
    {
        for (int i = take.getNumSamples() - 1; i >= 0; --i)
            if (std::abs (take.getSample (0, i)) > 1.0e-3f || std::abs (take.getSample (1, i)) > 1.0e-3f)
                return (i + 1) * 1000.0 / rateHz;
        return 0.0;
    }

    /** Runs the message loop until the pool is idle and every warp build is in. */
    bool settleWarpBuilds (int timeoutMs = 30000)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (pool.getNumJobs() > 0 || clipPlayer.hasWarpBuildsPending())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        return true;
    }

    void waitForPool() { EXPECT_TRUE (settleWarpBuilds()); }

    /** A second backend that loads a saved file into its own document and
        engine, prepared like this one. */
    struct Loaded
    {
        explicit Loaded (const juce::File& file)
        {
            owners.engine.initialiseGraph();
            owners.engine.getOutputSource().prepareToPlay (ClipWorld::blockSamples, rateHz);
            owners.engine.setSafetyLimiterEnabled (false, ParameterChange::immediate);
            loaded = loadProjectFile (file, owners.project).ok;
        }

        ~Loaded()
        {
            pool.removeAllJobs (true, 10000);
            owners.engine.getOutputSource().releaseResources();
        }

        juce::AudioBuffer<float> renderFromStart (int totalSamples)
        {
            return renderArrangement (owners.engine, owners.clipPlayer, totalSamples);
        }

        BackendOwners owners { "quorvalen-loaded-", pool };
        JoiningThreadPool pool { 2 };  // its jobs reach the owners: it ends first
        bool loaded = false;
    };
};

} // namespace quorvalen::test
