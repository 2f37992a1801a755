// Thousands of random warp changes on several playing clips at once, as a
// frontend dragging tempo, pitch and mode controls would send them: stretchers
// are built side by side on a pool of four, swapped in while the clips play,
// dropped when overtaken. Files of several rates and channel counts, because
// RubberBand sizes its buffers by rate, and every mode over the whole range of
// tempo and pitch, so that a build or a render reaching outside a buffer has
// many chances to land where it crashes.
#include "ClipWorld.h"

#include <gtest/gtest.h>
#include <cmath>
#include <map>
#include <random>

namespace quorvalen
{
namespace
{
using test::ClipWorld;

constexpr int poolThreads = 4;
constexpr int changes = 2000;
// Changes between two waits for every build to be in: without them nearly
// every build would be overtaken before it starts, and skipped.
constexpr int changesBetweenSettles = 100;

struct StressFile
{
    double rateHz;
    int channels;
};

constexpr StressFile stressFiles[] = { { 22050.0, 1 }, { 48000.0, 2 }, { 96000.0, 2 }, { 176400.0, 2 }, { 192000.0, 1 } };

juce::File writeNoise (const juce::File& folder, const StressFile& format, int index)
{
    const int samples = (int) format.rateHz * 2;
    juce::AudioBuffer<float> noise (format.channels, samples);
    juce::Random random (index + 1);
    for (int c = 0; c < format.channels; ++c)
        for (int i = 0; i < samples; ++i)
            noise.setSample (c, i, (random.nextFloat() - 0.5f) * 0.4f);
    const auto file = folder.getChildFile ("noise" + juce::String (index) + ".wav");
    test::writeWav (file, noise, format.rateHz);
    return file;
}

TEST (ClipWarpStress, ThousandsOfRandomChangesOnSeveralPlayingClipsEndAsAskedAndPlayFinite)
{
    ClipWorld world (poolThreads);
    world.prepare();

    std::vector<juce::String> clipIds;
    // The mode asked for last, which must be in use once every build is in (empty: not warped).
    std::map<juce::String, juce::String> askedMode;
    for (int i = 0; i < (int) std::size (stressFiles); ++i)
    {
        const auto clipId = "c" + juce::String (i);
        const auto file = writeNoise (world.folder, stressFiles[i], i);
        ASSERT_TRUE (world.add ("t" + juce::String (i), clipId, file, 0.0, 0.0, 0.0));
        clipIds.push_back (clipId);
        askedMode[clipId] = {};
    }
    world.play();

    std::mt19937 random (20261215);
    const auto pick = [&random] (int count) { return (int) (random() % (unsigned) count); };
    const auto octaves = [&random] { return std::uniform_real_distribution<double> (-2.0, 2.0) (random); };
    const juce::String modes[] = { "rhythmic", "tonal", "complex" };

    const auto settleAndCheckModes = [&]
    {
        ASSERT_TRUE (world.settleWarpBuilds (120000));
        for (const auto& clipId : clipIds)
            ASSERT_EQ (world.clips.getClipWarpMode (clipId), askedMode[clipId]) << clipId;
    };

    for (int change = 0; change < changes; ++change)
    {
        if (change % changesBetweenSettles == 0)
            settleAndCheckModes();

        const auto& clipId = clipIds[(size_t) pick ((int) clipIds.size())];
        auto& lastMode = askedMode[clipId];
        const auto tempo = std::exp2 (octaves());
        const auto semitones = 12.0 * octaves();

        switch (pick (6))
        {
            case 0:  // a mode with a tempo and a pitch, switching warp on when it is off
            case 1:
            {
                const auto& mode = modes[pick (3)];
                ASSERT_TRUE (world.clips.setClipWarp (clipId, true, mode, tempo, semitones, (double) pick (100)));
                lastMode = mode;
                break;
            }
            case 2:  // the tempo alone
                ASSERT_TRUE (world.clips.setClipWarp (clipId, {}, {}, tempo, {}, {}));
                break;
            case 3:  // the pitch alone, at the corners as often as inside
                ASSERT_TRUE (world.clips.setClipWarp (clipId, {}, {}, {}, pick (2) == 0 ? semitones : -24.0, {}));
                ASSERT_TRUE (world.clips.setClipWarp (clipId, {}, {}, pick (2) == 0 ? tempo : 4.0, {}, {}));
                break;
            case 4:  // switched off
                ASSERT_TRUE (world.clips.setClipWarp (clipId, false, {}, {}, {}, {}));
                lastMode = {};
                break;
            default:  // the clips play on while the pool builds
            {
                juce::AudioBuffer<float> block (2, ClipWorld::blockSamples);
                block.clear();
                juce::AudioSourceChannelInfo info (&block, 0, ClipWorld::blockSamples);
                world.engine.getOutputSource().getNextAudioBlock (info);
                juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
                break;
            }
        }
    }


    settleAndCheckModes();
    const auto take = world.render (ClipWorld::blockSamples * 64);
    for (int c = 0; c < take.getNumChannels(); ++c)
        for (int i = 0; i < take.getNumSamples(); ++i)
            ASSERT_TRUE (std::isfinite (take.getSample (c, i))) << "channel " << c << " sample " << i;
}

} // namespace
} // namespace quorvalen
