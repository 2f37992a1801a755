// A scratch backing as the session hears it: a window of the requested
// tracks' clips, placed as the timeline places them, dry, with their track
// gains, and only what the window holds. The master stage is the output
// chain's, which the backing joins beside the tracks.
#include "ScratchBackingWorld.h"

#include "engine/AudioFileCache.h"
#include "project/ProjectIds.h"
#include "support/PluginFixtures.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

namespace quorvalen
{
namespace
{
using ScratchBackingRendering = test::ScratchBackingWorld;

constexpr float sameSample = 1.0e-5f;

TEST_F (ScratchBackingRendering, AClipThatStartsInTheLastSecondOfTheWindowIsHeardThereOnly)
{
    const auto clip = noise (10.0, 1);
    addDocumentClip ("t1", "c1", clip, 59000.0);

    auto input = prepare ({ "t1" }, BackingStartAnchor::arrangement, 60);
    EXPECT_EQ (input.startMs, 0.0);
    EXPECT_EQ (input.durationMs, 60000.0);
    ScratchBackingRender out;
    juce::String error;
    ASSERT_TRUE (render (input, out, error)) << error;

    ASSERT_NE (out.buffer, nullptr);
    EXPECT_EQ (out.sampleRateHz, 48000.0);
    ASSERT_EQ (out.buffer->getNumChannels(), 2);
    ASSERT_EQ (out.buffer->getNumSamples(), 2880000);
    const int clipStart = 59 * 48000;
    for (int channel = 0; channel < 2; ++channel)
        EXPECT_EQ (out.buffer->getMagnitude (channel, 0, clipStart), 0.0f) << "heard before its start, channel " << channel;
    EXPECT_LT (maxDifferenceFrom (*out.buffer, clipStart + edgeFadeSamples, clip, edgeFadeSamples, 48000 - edgeFadeSamples, 1.0f),
               sameSample);
}

// From the playhead, the timeline still runs from its start: the part of a
// clip that lies before the window is discarded, not moved into it.
TEST_F (ScratchBackingRendering, FromThePlayheadAClipAlreadyPlayingIsHeardFromWhereItHasGot)
{
    const auto clip = noise (10.0, 2);
    addDocumentClip ("t1", "c1", clip, 59000.0);
    transport.setPositionMs (59500.0, false);

    auto input = prepare ({ "t1" }, BackingStartAnchor::playhead, 0);
    EXPECT_EQ (input.startMs, 59500.0);
    EXPECT_EQ (input.durationMs, 9500.0) << "to the end of the last clip";
    ScratchBackingRender out;
    juce::String error;
    ASSERT_TRUE (render (input, out, error)) << error;
    ASSERT_EQ (out.buffer->getNumSamples(), 9500 * 48);
    EXPECT_LT (maxDifferenceFrom (*out.buffer, 0, clip, 24000, 9500 * 48 - edgeFadeSamples, 1.0f), sameSample)
        << "the window does not begin with a fade: the clip was already playing";
}

TEST_F (ScratchBackingRendering, APlayheadPastTheLastClipLeavesNothingToRender)
{
    addDocumentClip ("t1", "c1", noise (1.0, 3), 0.0);
    transport.setPositionMs (5000.0, false);

    auto input = prepare ({ "t1" }, BackingStartAnchor::playhead, 0);
    EXPECT_EQ (input.durationMs, 0.0);
    ScratchBackingRender out;
    juce::String error;
    EXPECT_FALSE (render (input, out, error));
    EXPECT_EQ (error, "Backing window duration is zero");
    EXPECT_EQ (out.buffer, nullptr);
}

// Everything that colours a track in the mix is left out of its backing:
// what remains is its clips times its gain. The master volume is left to
// the output, which applies it to the backing as to the tracks. A track
// that was not asked for is not heard, nor is one that was asked for twice
// heard twice.
TEST_F (ScratchBackingRendering, ATrackIsHeardDryWithItsGainAndWithoutTheMasterVolume)
{
    const auto plugins = test::makeTemporaryFolder ("quorvalen-backing-plugins-");
    services.plugins.useCatalogue (test::makeFixtureCatalogue (plugins, { "QuorvalenTestGain" }));
    const auto clip = noise (1.0, 4);
    addDocumentClip ("t1", "c1", clip, 0.0);
    addDocumentClip ("t2", "c2", noise (1.0, 5), 0.0);
    ASSERT_TRUE (project.setTrackGain ("t1", 0.5f));
    project.setMasterVolume (0.5f);
    ASSERT_TRUE (project.setTrackPan ("t1", -1.0f));
    ASSERT_TRUE (project.setTrackSends ("t1", 1.0f, 1.0f));
    ASSERT_TRUE (project.setReverbParameters (0.8f, 0.8f, 0.5f, 1.0f));
    ASSERT_TRUE (project.setDelayParameters ("1/16", 0.6f, 0.5f, 1.0f));
    ASSERT_TRUE (project.setTrackTone ("t1", 12.0f, -12.0f, 12.0f, 0.5f));
    ASSERT_TRUE (project.setTrackSaturation ("t1", 1.0f, 1.0f));
    ASSERT_TRUE (project.setTrackBitCrusher ("t1", 0.1f, 4, 1.0f, 1.0f));
    ASSERT_TRUE (project.setMixGlueAmount (1.0f));
    ASSERT_TRUE (project.addBeatRepeat ("t1", "r1", 0.0, 1.0, "1/16"));
    auto* point = new juce::DynamicObject();
    point->setProperty (ProjectIds::timeMs, 0.0);
    point->setProperty (ProjectIds::value, 1.0);
    auto* end = new juce::DynamicObject();
    end->setProperty (ProjectIds::timeMs, 1000.0);
    end->setProperty (ProjectIds::value, 1.0);
    ASSERT_TRUE (project.setAutomationLane ("t1", "pan", { juce::var (point), juce::var (end) }));
    PluginSlotSpec slot;
    slot.slotId = "gain";
    slot.identifier = test::pluginFixture ("QuorvalenTestGain").getFullPathName();
    slot.name = "QuorvalenTestGain";
    slot.state = test::gainPluginState (0.25f, rateHz, blockSamples);
    ASSERT_FALSE (slot.state.isEmpty());
    ASSERT_TRUE (project.addPluginSlot ("t1", slot));
    const auto documentBefore = project.getTree().createCopy();

    auto input = prepare ({ "t1", "t1", "nope" }, BackingStartAnchor::arrangement, 0);
    EXPECT_EQ (input.durationMs, 1000.0);
    ScratchBackingRender out;
    juce::String error;
    ASSERT_TRUE (render (input, out, error)) << error;
    ASSERT_EQ (out.buffer->getNumSamples(), 48000);
    // At its gain from its first block on, with no glide from unity: past
    // the clip's edge ramp every sample is the source's times the gain (to
    // the rounding of a float), and none of the ramp is above it.
    EXPECT_LT (maxDifferenceFrom (*out.buffer, edgeFadeSamples, clip, edgeFadeSamples, 48000 - 2 * edgeFadeSamples, 0.5f), 1.0e-6f);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < edgeFadeSamples; ++i)
            EXPECT_LE (std::abs (out.buffer->getSample (channel, i)), 0.5f * std::abs (clip.getSample (channel, i))) << "sample " << i;
    EXPECT_TRUE (project.getTree().isEquivalentTo (documentBefore)) << "the live document was changed";
}

// What a backing reads follows what it plays: of the requested tracks only
// the clips that sound in its window have their files looked at, and one
// that began before the window and sounds into it is heard from where it
// has got.
TEST_F (ScratchBackingRendering, ReadsOnlyTheFilesOfTheClipsThatSoundInItsWindow)
{
    const auto straddling = noise (1.0, 11);
    const auto inside = noise (0.5, 12);
    addDocumentClip ("t1", "before", noise (0.5, 10), 500.0);  // ends where the window starts
    addDocumentClip ("t1", "straddling", straddling, 500.0);
    addDocumentClip ("t1", "inside", inside, 30000.0);
    addDocumentClip ("t1", "after", noise (0.5, 13), 61000.0);  // starts where the window ends
    addDocumentClip ("t2", "elsewhere", noise (0.5, 14), 2000.0);  // on a track not asked for
    transport.setPositionMs (1000.0, false);
    std::mutex probedLock;
    std::set<juce::String> probed;
    const auto probe = services.probePlaybackFile;
    services.probePlaybackFile = [&] (const juce::String& path, const juce::String& recorded)
    {
        {
            const std::lock_guard<std::mutex> guard (probedLock);
            probed.insert (juce::File (path).getFileNameWithoutExtension());
        }
        return probe (path, recorded);
    };

    auto input = prepare ({ "t1" }, BackingStartAnchor::playhead, 60);
    ScratchBackingRender out;
    juce::String error;
    const bool rendered = render (input, out, error);
    services.probePlaybackFile = probe;

    {
        const std::lock_guard<std::mutex> guard (probedLock);
        EXPECT_EQ (probed, (std::set<juce::String> { "straddling", "inside" }));
    }
    ASSERT_TRUE (rendered) << error;
    ASSERT_EQ (out.buffer->getNumSamples(), 60 * 48000);
    EXPECT_LT (maxDifferenceFrom (*out.buffer, 0, straddling, 24000, 24000 - edgeFadeSamples, 1.0f), sameSample);
    EXPECT_LT (maxDifferenceFrom (*out.buffer, 29000 * 48 + edgeFadeSamples, inside, edgeFadeSamples,
                                  inside.getNumSamples() - 2 * edgeFadeSamples, 1.0f),
               sameSample);
}

TEST_F (ScratchBackingRendering, NoTrackAskedForRendersSilenceOfTheWindow)
{
    addDocumentClip ("t1", "c1", noise (1.0, 6), 0.0);

    auto input = prepare ({}, BackingStartAnchor::arrangement, 60);
    ScratchBackingRender out;
    juce::String error;
    ASSERT_TRUE (render (input, out, error)) << error;
    ASSERT_EQ (out.buffer->getNumSamples(), 60 * 48000);
    EXPECT_EQ (std::max (out.buffer->getMagnitude (0, 0, out.buffer->getNumSamples()), out.buffer->getMagnitude (1, 0, out.buffer->getNumSamples())), 0.0f);
}

struct WindowCase
{
    const char* name;
    double startMs, durationMs;
    const char* error;  // empty: renders
    int frames = 0;
};

class ScratchBackingWindows : public test::ScratchBackingWorld, public testing::WithParamInterface<WindowCase>
{
};

TEST_P (ScratchBackingWindows, AreMeasuredInSamplesOrRefused)
{
    const auto& c = GetParam();
    addDocumentClip ("t1", "c1", noise (1.0, 7), 0.0);
    auto input = prepare ({ "t1" }, BackingStartAnchor::arrangement, 0);
    input.startMs = c.startMs;
    input.durationMs = c.durationMs;
    ScratchBackingRender out;
    juce::String error;
    const bool rendered = render (input, out, error);
    EXPECT_EQ (error, c.error);
    ASSERT_EQ (rendered, juce::String (c.error).isEmpty());
    if (rendered)
        EXPECT_EQ (out.buffer->getNumSamples(), c.frames);
}

INSTANTIATE_TEST_SUITE_P (
    Windows, ScratchBackingWindows,
    testing::Values (WindowCase { "UnderHalfASample", 0.0, 0.01, "Backing window duration is zero" },
                     WindowCase { "NegativeDuration", 0.0, -5.0, "Backing window duration is zero" },
                     WindowCase { "NotANumber", 0.0, std::numeric_limits<double>::quiet_NaN(), "Backing window duration is zero" },
                     WindowCase { "OverTheCap", 0.0, maxScratchBackingMs + 1.0, "Backing window is longer than 10 minutes" },
                     WindowCase { "Infinite", 0.0, std::numeric_limits<double>::infinity(), "Backing window is longer than 10 minutes" },
                     WindowCase { "NegativeStartCountsAsZero", -300.0, 10.0, "", 480 },
                     WindowCase { "RoundsToTheNearestSample", 0.0, 0.011, "", 1 }),
    [] (const testing::TestParamInfo<WindowCase>& info) { return std::string (info.param.name); });

TEST_F (ScratchBackingRendering, ACancelAtOnceRendersNothing)
{
    addDocumentClip ("t1", "c1", noise (1.0, 8), 0.0);
    auto input = prepare ({ "t1" }, BackingStartAnchor::arrangement, 60);
    ScratchBackingRender out;
    juce::String error;
    int asked = 0;
    EXPECT_FALSE (render (input, out, error, [&asked] { ++asked; return true; }));
    EXPECT_EQ (error, "Cancelled");
    EXPECT_EQ (out.buffer, nullptr);
    EXPECT_EQ (asked, 1);
}

// The project's files moved away once the backing was prepared: the render
// keeps fewer files open than it plays, so it opens the first ones again
// when their clips come round, finds them gone, and fails naming a clip
// rather than handing back a backing with gaps.
TEST_F (ScratchBackingRendering, FilesGoneOnceItWasPreparedFailItNamingAClip)
{
    constexpr int files = AudioFileCache::defaultMaxIdleReaders + 8;
    for (int i = 0; i < files; ++i)
        addDocumentClip ("t1", "c" + juce::String (i), noise (0.05, 100 + i), i * 50.0);
    auto input = prepare ({ "t1" }, BackingStartAnchor::arrangement, 10);
    ASSERT_TRUE (sources.deleteRecursively());
    ScratchBackingRender out;
    juce::String error;
    EXPECT_FALSE (render (input, out, error));
    EXPECT_TRUE (error.startsWith ("Could not open source for clip c")) << error;
    EXPECT_TRUE (error.endsWith (": the file is gone")) << error;
}

} // namespace
} // namespace quorvalen
