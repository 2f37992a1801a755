#pragma once

// The dispatch harness with a document of tracks that play seeded noise at
// 48 kHz, a different noise per channel, so a backing that plays a clip at
// the wrong place, on the wrong channel or through an effect cannot match
// the file it reads.
#include "engine/OfflineArrangement.h"
#include "project/ArrangementWorld.h"
#include "project/ProjectState.h"
#include "ScratchBackingPreparing.h"
#include "scratch/ScratchBackingJob.h"
#include "scratch/ScratchEngine.h"
#include "support/BackgroundWork.h"

namespace quorvalen::test
{

class ScratchBackingWorld : public ArrangementWorld
{
protected:
    static constexpr float noiseLevel = 0.2f;
    /** A clip fades in and out over its first and last samples (the clip
        player's declick), live and offline alike: comparisons skip them. */
    static constexpr int edgeFadeSamples = 32;

    void SetUp() override
    {
        ArrangementWorld::SetUp();
        project.setTargetSampleRate ((int) rateHz);
    }

    /** Stereo noise of that many seconds at 48 kHz, the channels independent. */
    juce::AudioBuffer<float> noise (double seconds, int seed)
    {
        juce::Random random (seed);
        juce::AudioBuffer<float> samples (2, (int) (seconds * rateHz));
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < samples.getNumSamples(); ++i)
                samples.setSample (channel, i, (2.0f * random.nextFloat() - 1.0f) * noiseLevel);
        return samples;
    }

    /** The clip in the document only, playing the whole of a file that holds `samples`. */
    void addDocumentClip (const juce::String& trackId, const juce::String& clipId, const juce::AudioBuffer<float>& samples,
                          double offsetMs)
    {
        const auto file = writeSource (clipId + ".wav", samples);
        const double lengthMs = samples.getNumSamples() * 1000.0 / rateHz;
        LibraryItemRecord record;
        record.itemId = "item-" + clipId;
        record.filePath = file.getFullPathName();
        record.fileName = file.getFileName();
        record.durationMs = lengthMs;
        record.sampleRateHz = (int) rateHz;
        record.channelCount = samples.getNumChannels();
        record.kind = "source";
        project.upsertLibraryItem (record);
        if (! project.hasTrack (trackId))
        {
            ASSERT_TRUE (project.addTrack (trackId, 0));
        }
        ASSERT_TRUE (project.addClip (trackId, clipId, record.itemId, offsetMs, lengthMs, 0.0, 0));
    }

    ScratchBackingInput prepare (const juce::StringArray& trackIds, BackingStartAnchor anchor, int durationSec)
    {
        return prepareBackingHere (services, ScratchBackingRequest { "session", trackIds, anchor, durationSec });
    }

    /** The input's arrangement started at timeline sample 0 and rendered on this thread. */
    bool render (ScratchBackingInput& input, ScratchBackingRender& out, juce::String& error,
                 const std::function<bool()>& isCancelled = {})
    {
        if (input.arrangement == nullptr || ! input.arrangement->getClips().awaitWarpBuilds (backgroundWorkWaitMs)
            || ! input.arrangement->startAt (0, 0))
        {
            ADD_FAILURE() << "the arrangement did not start";
            return false;
        }
        return renderScratchBacking (*input.arrangement, input.startMs, input.durationMs, out, error, isCancelled);
    }

    /** The largest difference of the rendered frames from `reference` frames
        (times gain) starting at referenceStart. */
    static float maxDifferenceFrom (const juce::AudioBuffer<float>& take, int takeStart, const juce::AudioBuffer<float>& reference,
                                    int referenceStart, int frames, float gain)
    {
        float worst = 0.0f;
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < frames; ++i)
                worst = std::max (worst, std::abs (take.getSample (channel, takeStart + i)
                                                   - gain * reference.getSample (channel, referenceStart + i)));
        return worst;
    }

    ScratchSessionController& session() { return scratch.getSession(); }
};

} // namespace quorvalen::test
