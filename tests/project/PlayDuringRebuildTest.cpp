// A play sent while a load's engine build still runs: the build adds the
// clips in slices on later passes of the message loop, and a start waits only
// for those near the playhead. Whatever a slice has added by then, every
// block heard is what the document says: a hard-left track never on the
// right, a hard-right one never on the left, a muted one never at all, also
// in the first block of a track made while the transport runs.
#include "engine/AudioEngine.h"
#include "engine/MasterClockSource.h"
#include "engine/PlaybackActivity.h"
#include "engine/clips/ClipPlayer.h"
#include "project/EngineSyncWorld.h"
#include "project/ProjectEngineSync.h"
#include "project/ProjectState.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>

namespace quorvalen
{
namespace
{
/** What a track's clip may put on the output. */
enum class Heard
{
    leftOnly,
    rightOnly,
    nothing
};

struct TrackPart
{
    const char* trackId;
    double clipAtMs;
    Heard heard;
};

constexpr double clipLengthMs = 300.0;
/** The most a channel a part may not reach can hold: a hard pan's far gain
    is zero to a float's rounding (the tracks' noise peaks at 0.2). A piece
    panned from anywhere else puts a hundredth of it there and more. */
constexpr float farSideFloor = 1.0e-6f;
/** Where each part's clip sounds, with silence after it until the next: at
    any time at most one track may sound, so each channel of every block has
    one right answer. The first three sound within the start window (a start
    waits for them); the last three are added late in the build, after the
    fillers, on tracks the engine does not have until then. */
const TrackPart parts[] = {
    { "left", 0.0, Heard::leftOnly },         { "right", 400.0, Heard::rightOnly },
    { "muted", 800.0, Heard::nothing },       { "lateLeft", 2400.0, Heard::leftOnly },
    { "lateRight", 2800.0, Heard::rightOnly }, { "lateMuted", 3200.0, Heard::nothing },
};
constexpr double captureMs = 3700.0;
/** Where the output stops for a pass of the message loop while the build
    runs: the build takes more passes than these, */
constexpr double passesWhileBuildingAtMs[] = { 100.0 };
/** so it is still running when the output reaches lateLeft's clip. There
    the playhead is held while the loop finishes the build, which adds the
    late clips with lateLeft's already sounding: its track is made with its
    first piece sounding, the others shortly before theirs. */
constexpr double holdAtMs = 2450.0;

/** Clips on a muted track far past the capture: enough that the build takes
    many slices, never heard, and no start or render waits for them. */
constexpr int fillerCount = 2000;
constexpr double fillerFromMs = 600000.0;

class PlayDuringRebuild : public test::EngineSyncWorld
{
protected:
    /** Device blocks of this size rather than the world's: before each block
        the test thread waits until the read-ahead is as far ahead as a
        device would find it, and over thousands of clips each wait costs. */
    static constexpr int deviceBlockSamples = 512;

    void SetUp() override
    {
        EngineSyncWorld::SetUp();
        engine.getOutputSource().releaseResources();
        engine.getOutputSource().prepareToPlay (deviceBlockSamples, rateHz);
    }

    static int samplesAt (double ms) { return (int) std::lround (ms * rateHz / 1000.0); }

    /** The fillers' track first: the build adds the clips near the playhead
        first, then the rest in document order, so the late parts come last. */
    void buildDocument()
    {
        project.setSafetyLimiterEnabled (false);
        ASSERT_TRUE (project.addTrack ("fill", 0));
        ASSERT_TRUE (project.setTrackMuted ("fill", true));
        addItem ("filler", noiseFile ("filler", 99));
        for (int i = 0; i < fillerCount; ++i)
            ASSERT_TRUE (project.addClip ("fill", "f" + juce::String (i), "filler", fillerFromMs + 50.0 * i, 40.0, 0, 0));

        int index = 1, seed = 1;
        for (const auto& part : parts)
        {
            const juce::String trackId (part.trackId);
            ASSERT_TRUE (project.addTrack (trackId, index++));
            addItem ("item-" + trackId, noiseFile (trackId, seed++));
            ASSERT_TRUE (project.addClip (trackId, "c-" + trackId, "item-" + trackId, part.clipAtMs, clipLengthMs, 0, 0));
            if (part.heard == Heard::nothing)
            {
                ASSERT_TRUE (project.setTrackMuted (trackId, true));
            }
            else
            {
                ASSERT_TRUE (project.setTrackPan (trackId, part.heard == Heard::leftOnly ? -1.0f : 1.0f));
            }
        }
        project.clearUndoHistory();
    }

    bool isRunning() { return engine.getPlaybackActivity().transportRunning.load(); }

    /** Runs the message loop until the condition holds or 30 s pass. */
    static bool pumpUntil (const std::function<bool()>& condition)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + 30000;
        while (! condition() && juce::Time::getMillisecondCounter() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        return condition();
    }

    /** Renders on from the clock's position into the take, up to sample `to`. */
    void renderInto (juce::AudioBuffer<float>& take, int to)
    {
        const auto from = (int) engine.getMasterClock().samplePosition.load();
        if (to <= from)
            return;
        const auto part = test::renderOffline (engine, clipPlayer, to - from, deviceBlockSamples);
        for (int channel = 0; channel < 2; ++channel)
            take.copyFrom (channel, from, part, channel, 0, to - from);
    }
};

TEST_F (PlayDuringRebuild, EveryBlockSoundsAsTheDocumentSays)
{
    buildDocument();
    rebuildEngineFromProject (services);
    ASSERT_TRUE (isEngineRebuildInProgress()) << "the project was built within the call: nothing plays during its build";

    dispatch ("TRANSPORT_PLAY", test::jsonObject ({}));
    // The start waits for the clips near the playhead, which the first slices add.
    ASSERT_TRUE (pumpUntil ([this] { return isRunning(); })) << "the start never came";
    ASSERT_EQ (engine.getMasterClock().samplePosition.load(), 0);
    ASSERT_TRUE (isEngineRebuildInProgress()) << "the build ended before the play began: the case needs more fillers";

    // The device and the message thread take turns: a stretch of output, a
    // pass of the loop (a slice of the build, the transport's timers).
    juce::AudioBuffer<float> take (2, samplesAt (captureMs));
    take.clear();
    const auto pass = [] { juce::MessageManager::getInstance()->runDispatchLoopUntil (1); };
    for (const double passAtMs : passesWhileBuildingAtMs)
    {
        if (! isEngineRebuildInProgress())
            break;
        renderInto (take, samplesAt (passAtMs));
        pass();
    }
    if (isEngineRebuildInProgress())
    {
        renderInto (take, samplesAt (holdAtMs));
        ASSERT_TRUE (pumpUntil ([] { return ! isEngineRebuildInProgress(); })) << "the build never ended";
    }
    // Short stretches from here: a clip added while playing joins the render
    // at a pass of the loop once it is buffered.
    const int stretch = samplesAt (50.0);
    for (int to = (int) engine.getMasterClock().samplePosition.load() + stretch; to < take.getNumSamples() + stretch; to += stretch)
    {
        renderInto (take, std::min (to, take.getNumSamples()));
        pass();
    }
    EXPECT_EQ (clipPlayer.getNumClips(), (size_t) fillerCount + std::size (parts));

    for (size_t p = 0; p < std::size (parts); ++p)
    {
        const auto& part = parts[p];
        SCOPED_TRACE (part.trackId);
        // Until the next part's clip, or the end of the take.
        const int from = samplesAt (part.clipAtMs);
        const int to = p + 1 < std::size (parts) ? samplesAt (parts[p + 1].clipAtMs) : take.getNumSamples();
        const float left = take.getMagnitude (0, from, to - from);
        const float right = take.getMagnitude (1, from, to - from);
        switch (part.heard)
        {
            case Heard::leftOnly:
                EXPECT_LT (right, farSideFloor) << "the hard-left track reached the right channel";
                EXPECT_GT (left, 0.05f) << "the track was not heard";
                break;
            case Heard::rightOnly:
                EXPECT_LT (left, farSideFloor) << "the hard-right track reached the left channel";
                EXPECT_GT (right, 0.05f) << "the track was not heard";
                break;
            case Heard::nothing:
                EXPECT_EQ (std::max (left, right), 0.0f) << "the muted track was heard";
                break;
        }
    }
}

} // namespace
} // namespace quorvalen
