#pragma once

// The dispatch harness with its engine pulled offline at 48 kHz, so a test
// hears what the requests it sends over the bridge did to the arrangement.
#include "support/BackgroundWork.h"
#include "engine/clips/ClipWorld.h"
#include "support/AudioFixtures.h"
#include "support/DispatchHarness.h"

namespace quorvalen::test
{

/** Plays the engine's arrangement from the timeline start, offline, once
    the clips just switched to warp have their stretchers (as a play waits for). */
inline juce::AudioBuffer<float> renderArrangement (AudioEngine& engine, ClipPlayer& clips, int totalSamples)
{
    EXPECT_TRUE (clips.awaitWarpBuilds (backgroundWorkWaitMs)) << "a warp stretcher was not built";
    engine.getMasterClock().samplePosition = 0;
    clips.positionAll (0);
    engine.getPlaybackActivity().transportRunning = true;
    auto take = renderOffline (engine, clips, totalSamples, ClipWorld::blockSamples);
    engine.getPlaybackActivity().transportRunning = false;
    return take;
}

class ArrangementWorld : public DispatchHarness
{
protected:
    static constexpr double rateHz = clipRateHz;
    static constexpr int blockSamples = ClipWorld::blockSamples;

    void SetUp() override
    {
        DispatchHarness::SetUp();
        ASSERT_TRUE (sources.createDirectory());
        engine.initialiseGraph();
        engine.getOutputSource().prepareToPlay (blockSamples, rateHz);
        // The limiter would shape the levels the tests compare.
        engine.setSafetyLimiterEnabled (false, ParameterChange::immediate);
    }

    void TearDown() override
    {
        engine.getOutputSource().releaseResources();
        sources.deleteRecursively();
    }

    /** A stereo WAV of one second at 48 kHz. */
    juce::File writeSource (const juce::String& name, const juce::AudioBuffer<float>& samples)
    {
        const auto file = sources.getChildFile (name);
        writeWav (file, samples, rateHz);
        return file;
    }

    /** The clip (and the library item "item-" + clipId it plays) in the
        document and in the clip player, as a clip request would leave it, so
        an engine rebuilt from the document plays it too; the undo history
        does not keep the add. */
    void placeClip (const juce::String& trackId, const juce::String& clipId, const juce::File& file, double offsetMs,
                    double durationMs)
    {
        LibraryItemRecord record;
        record.itemId = "item-" + clipId;
        record.filePath = file.getFullPathName();
        record.fileName = file.getFileName();
        record.durationMs = 1000.0;
        record.sampleRateHz = (int) rateHz;
        record.channelCount = 2;
        record.kind = "source";
        project.upsertLibraryItem (record);
        ASSERT_TRUE (project.addClip (trackId, clipId, "item-" + clipId, offsetMs, durationMs, 0.0, 0));
        ASSERT_TRUE (clipPlayer.addClip (trackId, clipId, file, offsetMs, 0.0, durationMs, 1.0f));
        project.clearUndoHistory();
    }

    /** The arrangement's first samples, played from the timeline start. */
    juce::AudioBuffer<float> renderFromStart (int totalSamples)
    {
        return renderArrangement (engine, clipPlayer, totalSamples);
    }

    juce::File sources = folder.getSiblingFile (folder.getFileName() + "-sources");
};

} // namespace quorvalen::test
