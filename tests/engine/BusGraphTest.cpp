// The bus graph rendered offline at 48 kHz from generated clip sources and
// checked sample by sample: structure, pan, pieces, automation, sends, delay
// compensation, deactivation, peaks and live (not clip) sources. The concurrency stress test lives in
// BusGraphRenderTest.cpp.
#include "engine/BusGraph.h"
#include "engine/InsertChain.h"
#include "BusGraphTestSources.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <limits>

namespace quorvalen
{
namespace
{
using test::DelayingChain;
using test::MemorySine;
using test::TestSource;

// At this rate one millisecond is 48 samples, which is how the tests turn delay times and lane
// times into sample indices: 10 ms is 480 samples.
constexpr double rateHz = 48000.0;
constexpr int blockSamples = 256;
// The gain of the favoured channel at a hard pan. The centre is at unity, so the constant-power
// law rises to the square root of two at the edges.
constexpr float sqrtTwo = 1.4142135f;
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

/** A prepared graph driven like the master clock drives it: device blocks
    rendered at an offset into a larger buffer, the transport position
    advanced after each block. */
class GraphRig
{
public:
    // A test that passes a size other than blockSamples changes only what the graph is prepared
    // for; render() picks its device block size separately, so the two can differ.
    explicit GraphRig (int preparedBlockSamples = blockSamples)
    {
        graph.setPositionSource (&position);
        // The lambda reads the two members when the graph asks for a chain, not here, so a test
        // must set nextChainLatency and nextChainGain before its withPluginChain call. Capturing
        // this is sound because the atomic member makes the rig neither copyable nor movable.
        graph.setInsertChainFactory ([this] { return std::make_unique<DelayingChain> (nextChainLatency, nextChainGain); });
        graph.prepareToPlay (preparedBlockSamples, rateHz);
    }

    TestSource& add (const juce::String& trackId, TestSource::Generator generator, bool active = true)
    {
        // Each source is held through its own pointer, so the reference returned to the test and
        // the pointer given to the graph stay valid when the vector grows.
        sources.push_back (std::make_unique<TestSource> (std::move (generator)));
        auto& source = *sources.back();
        // The size is read after the push, so ids count from 1: the first source becomes "clip1".
        // clipIdOf() relies on the same numbering.
        graph.addClipSource (trackId, "clip" + juce::String ((int) sources.size()), &source, TrackSourceSettings { active });
        return source;
    }

    // Rebuilds the id from the source's place in the vector, which holds because sources are
    // appended and not erased, even after their clip has left the graph. A source the rig does not
    // own gives an empty string.
    juce::String clipIdOf (const TestSource& source) const
    {
        for (size_t i = 0; i < sources.size(); ++i)
            if (sources[i].get() == &source)
                return "clip" + juce::String ((int) i + 1);
        return {};
    }

    // Renders from the current position and leaves it at the end, so a second call continues the
    // timeline. The last block is shortened to fit: 4000 samples at 256 make 15 full blocks and
    // one of 160.
    juce::AudioBuffer<float> render (int numSamples, int outputChannels = 2, int deviceBlockSamples = blockSamples)
    {
        // A nonzero start sample makes a graph that ignored the offset write to the wrong place,
        // which the copy below would expose.
        constexpr int offset = 16;
        juce::AudioBuffer<float> result (outputChannels, numSamples);
        juce::AudioBuffer<float> device (outputChannels, deviceBlockSamples + offset);

        for (int done = 0; done < numSamples; done += deviceBlockSamples)
        {
            const int n = std::min (deviceBlockSamples, numSamples - done);
            // The device buffer is dirtied before each block, so a sample the graph failed to
            // overwrite, or one it added onto, comes out near 9 instead of looking like silence.
            for (int c = 0; c < outputChannels; ++c)
                juce::FloatVectorOperations::fill (device.getWritePointer (c), 9.0f, device.getNumSamples());
            graph.getNextAudioBlock (juce::AudioSourceChannelInfo (&device, offset, n));
            for (int c = 0; c < outputChannels; ++c)
                result.copyFrom (c, done, device, c, offset, n);
            // Moved only after the block, so during the callback the graph reads the timeline
            // position of that block's first sample.
            position += n;
        }
        return result;
    }

    int nextChainLatency = 0;
    float nextChainGain = 1.0f;
    std::atomic<int64_t> position { 0 };
    std::vector<std::unique_ptr<TestSource>> sources;  // outlive the graph
    // The graph is given raw pointers to these. They are declared before it, so they are destroyed
    // after it, and the tests append without erasing.
    std::vector<std::unique_ptr<const TrackAutomation>> automations;
    BusGraph graph;
};

// Builds a level automation from two points, with times in milliseconds and levels in decibels.
// The caller must keep the result alive while the graph holds its pointer, which the tests do by
// pushing it into the rig's automations.
std::unique_ptr<const TrackAutomation> levelLane (double fromMs, float fromDb, double toMs, float toDb)
{
    AutomationLane lane;
    lane.addPoint (fromMs, fromDb);
    lane.addPoint (toMs, toDb);
    return TrackAutomation::withLane (nullptr, TrackParameterId::level, std::move (lane));
}

// Amplitude decibels: 0 dB gives 1 and -20 dB gives 0.1.
float dbToGain (double db) { return (float) std::pow (10.0, db / 20.0); }

/** The index of the largest magnitude in [from, end) of one channel. */
int peakIndex (const juce::AudioBuffer<float>& buffer, int channel, int from = 0)
{
    // The comparison below is strict, so the earliest of equal peaks wins and a silent channel
    // returns from itself. An expected index above from therefore also proves that something
    // sounded.
    int best = from;
    for (int i = from; i < buffer.getNumSamples(); ++i)
        if (std::abs (buffer.getSample (channel, i)) > std::abs (buffer.getSample (channel, best)))
            best = i;
    return best;
}

// A track is listed in the peaks only while it has a runtime, so its presence there is the test.
// The call takes the peaks as it reads them, so a test that checks levels must read them before
// asking this.
bool hasRuntime (BusGraph& graph, const juce::String& trackId)
{
    std::vector<TrackLevel> levels;
    graph.takeTrackPeaks (levels);
    return std::any_of (levels.begin(), levels.end(), [&] (const TrackLevel& l) { return l.trackId == trackId; });
}
/** A default track except for its pan. */
TrackEffectSettings panned (float pan)
{
    TrackEffectSettings settings;
    settings.pan = pan;
    return settings;
}

} // namespace

//==============================================================================
struct PanCase
{
    // The pan that is set, and the gains expected on the left and right channels.
    float pan, left, right;
};

TEST (BusGraphPan, FollowsTheConstantPowerLawWithoutBleed)
{
    // The squares of the two gains add up to 2 in each row. Pan 0.5 is an angle of 67.5 degrees:
    // 1.4142 times its cosine is 0.5412 and times its sine 1.3066. A pan that is not a number
    // counts as centre, and -3 is held at -1.
    const PanCase cases[] = { { 0.0f, 1.0f, 1.0f },          { -1.0f, sqrtTwo, 0.0f }, { 1.0f, 0.0f, sqrtTwo },
                              { 0.5f, 0.5411961f, 1.3065630f }, { nan, 1.0f, 1.0f },       { -3.0f, sqrtTwo, 0.0f } };

    for (const auto& c : cases)
    {
        GraphRig rig;
        rig.graph.setTrackEffects ("t", panned (c.pan), ParameterChange::glide);
        // Different levels on the two channels let a swap or a leak from one to the other show up
        // as a wrong value.
        rig.add ("t", TestSource::constant (0.5f, 0.25f));
        const auto out = rig.render (2 * blockSamples);

        // From the first sample on: a new track starts at its own pan.
        for (int i = 0; i < 2 * blockSamples; i += 37)
        {
            EXPECT_NEAR (out.getSample (0, i), 0.5f * c.left, 1e-6f) << "pan " << c.pan;
            EXPECT_NEAR (out.getSample (1, i), 0.25f * c.right, 1e-6f) << "pan " << c.pan;
        }
    }
}

/** How a track comes to render its first piece, panned hard left. */
struct FirstPieceCase
{
    const char* name;
    // Must leave "t" panned hard left, active and playing 0.5 on both channels. It may render
    // blocks of its own, but the next block after it returns has to be the one under test.
    std::function<void (GraphRig&)> arrive;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of the bytes of the struct.
void PrintTo (const FirstPieceCase& row, std::ostream* out) { *out << row.name; }

class BusGraphFirstPiece : public testing::TestWithParam<FirstPieceCase> {};

// A hard-left track that sounds in its first piece puts nothing on the right
// channel: no piece of it ramps from another pan than its own.
TEST_P (BusGraphFirstPiece, SoundsAtTheTracksOwnPanFromItsFirstSample)
{
    GraphRig rig;
    rig.add ("other", TestSource::constant (0.0f, 0.0f));  // the graph renders before "t" joins
    rig.render (blockSamples);
    GetParam().arrive (rig);

    const auto out = rig.render (2 * blockSamples);
    for (int i = 0; i < 2 * blockSamples; ++i)
    {
        // Compared exactly, because the right gain at a hard-left pan is exactly zero. Even the
        // start of a ramp from the centre or from the right would leave a nonzero sample here.
        ASSERT_EQ (out.getSample (1, i), 0.0f) << "the right channel heard the hard-left track at " << i;
        ASSERT_NEAR (out.getSample (0, i), sqrtTwo * 0.5f, 1e-6f) << i;
    }
}

INSTANTIATE_TEST_SUITE_P (
    Arrivals, BusGraphFirstPiece,
    testing::Values (
        // A load: the settings are stored before the track's first clip.
        FirstPieceCase { "storedBeforeTheFirstClip", [] (GraphRig& rig) {
            rig.graph.setTrackEffects ("t", panned (-1.0f), ParameterChange::immediate);
            rig.add ("t", TestSource::constant (0.5f, 0.5f));
        } },
        // A clip added, then its track panned, before a block renders it.
        FirstPieceCase { "pannedAfterTheFirstClip", [] (GraphRig& rig) {
            rig.add ("t", TestSource::constant (0.5f, 0.5f));
            rig.graph.setTrackEffects ("t", panned (-1.0f), ParameterChange::glide);
        } },
        // Panned right while it played, switched off, panned left while off.
        FirstPieceCase { "switchedOnAgain", [] (GraphRig& rig) {
            // Hard right is as far as possible from the expected pan, so if these old gains
            // survived the time off, the first piece would ramp down on the right channel from
            // about 0.71.
            rig.graph.setTrackEffects ("t", panned (1.0f), ParameterChange::glide);
            rig.add ("t", TestSource::constant (0.5f, 0.5f));
            rig.render (blockSamples);
            rig.graph.setTrackActive ("t", false);
            rig.graph.setTrackEffects ("t", panned (-1.0f), ParameterChange::glide);
            // A block passes while the track is off, so the new pan is already stored when the
            // track is switched on and must not be glided to from the old gains.
            rig.render (blockSamples);
            rig.graph.setTrackActive ("t", true);
        } },
        // Panned right while it played, panned left while the transport stood.
        FirstPieceCase { "playedAgain", [] (GraphRig& rig) {
            rig.graph.setTrackEffects ("t", panned (1.0f), ParameterChange::glide);
            rig.add ("t", TestSource::constant (0.5f, 0.5f));
            rig.render (blockSamples);
            rig.graph.setTrackEffects ("t", panned (-1.0f), ParameterChange::glide);
            // Without this call the pan change would glide across the next piece, as a change
            // during playback does. A transport start makes the track begin at its current
            // settings.
            rig.graph.notifyTransportStarted();
        } }),
    test::rowName);

TEST (BusGraphPan, AChangeRampsAcrossOnePieceFromThePreviousGains)
{
    GraphRig rig;
    rig.add ("t", TestSource::constant (1.0f, 1.0f));
    // Lets the track sound at the centre first, so the change below has previous gains of 1 and 1
    // to ramp from.
    rig.render (blockSamples);

    rig.graph.setTrackEffects ("t", panned (-1.0f), ParameterChange::glide);
    const auto out = rig.render (2 * blockSamples);

    for (int k = 0; k < blockSamples; ++k)
    {
        // The ramp reaches its target one sample past the piece: halfway, at k = 128, the left
        // gain is 1.2071 and the right 0.5, and the full new gains first appear at sample 256.
        const float t = (float) k / (float) blockSamples;
        ASSERT_NEAR (out.getSample (0, k), 1.0f + (sqrtTwo - 1.0f) * t, 1e-5f) << k;
        ASSERT_NEAR (out.getSample (1, k), 1.0f - t, 1e-5f) << k;
    }
    EXPECT_NEAR (out.getSample (0, blockSamples), sqrtTwo, 1e-6f) << "the next piece starts at the new gain";
    EXPECT_EQ (out.getSample (1, blockSamples), 0.0f);
}

TEST (BusGraphOutput, MonoSumsChannelZeroUnpannedAndKeepsTheSendReturnsInIt)
{
    GraphRig rig;
    rig.graph.setDelayParameters (10.0, 0.0f, 1.0f, 1.0f, ParameterChange::immediate, true);  // 480 samples, one echo
    auto settings = panned (1.0f);  // would silence channel 0 if panned
    // The second send feeds the delay. The first stays at zero, so the echo is the only return in
    // the output.
    settings.sends = { 0.0f, 0.5f };
    rig.graph.setTrackEffects ("t", settings, ParameterChange::glide);
    // The right channel carries another level and sign, so mixing it into the mono output would
    // change both the dry sample and the echo.
    rig.add ("t", TestSource::impulse (300, 0.5f, -0.8f));

    const auto out = rig.render (4 * blockSamples, 1);

    ASSERT_EQ (out.getNumChannels(), 1);
    EXPECT_FLOAT_EQ (out.getSample (0, 300), 0.5f) << "channel 0 at unity";
    // The impulse at 300 returns 480 samples later, scaled by the send: 0.5 times 0.5 is 0.25.
    EXPECT_FLOAT_EQ (out.getSample (0, 780), 0.25f) << "the echo of channel 0 only, folded into the one channel";
    // The search starts just past the dry impulse, which is the louder of the two and would
    // otherwise be found first.
    EXPECT_EQ (peakIndex (out, 0, 301), 780);
}

TEST (BusGraphClips, TwoClipsOfATrackAreSummedAtUnity)
{
    GraphRig rig;
    rig.add ("t", TestSource::constant (0.25f, 0.125f));
    rig.add ("t", TestSource::constant (0.5f, -0.25f));
    rig.add ("u", TestSource::constant (0.0625f, 0.0625f));

    const auto out = rig.render (blockSamples);
    for (int i = 0; i < blockSamples; i += 17)
    {
        // The three clips add with no scaling by their number: 0.25 + 0.5 + 0.0625 on the left,
        // and 0.125 - 0.25 + 0.0625 on the right.
        EXPECT_FLOAT_EQ (out.getSample (0, i), 0.8125f);
        EXPECT_FLOAT_EQ (out.getSample (1, i), -0.0625f);
    }
}

//==============================================================================
TEST (BusGraphPieces, ALongDeviceBlockIsSplitAtThePreparedSizeOrAt256WhileAutomated)
{
    // Level lane from -20 dB at 1000 ms to 0 dB 1024 samples later: each
    // 256-sample piece starts 5 dB higher than the one before.
    constexpr int64_t start = 48000;
    for (const bool automated : { false, true })
    {
        // Prepared for 512 so that the two limits differ: the prepared size governs a plain track,
        // and the shorter 256 applies once a lane is set.
        GraphRig rig (512);
        // 48000 samples is 1000 ms, the first point of the lane, so the first piece begins exactly
        // at -20 dB.
        rig.position = start;
        auto& source = rig.add ("t", TestSource::constant (1.0f, 1.0f));
        if (automated)
        {
            rig.automations.push_back (levelLane (1000.0, -20.0f, 1000.0 + 1024 / 48.0, 0.0f));
            rig.graph.setTrackAutomation ("t", rig.automations.back().get());
        }

        // A single device block of 1024 samples, longer than the prepared size, so the splitting
        // is done inside the graph and not by render().
        const auto out = rig.render (1024, 2, 1024);

        const std::vector<int> expectedPieces = automated ? std::vector<int> { 256, 256, 256, 256 } : std::vector<int> { 512, 512 };
        EXPECT_EQ (source.pieceLengths(), expectedPieces);

        if (automated)
        {
            for (int k = 0; k < 4; ++k)
            {
                // The first piece jumps to its value; each later one ramps from the previous.
                const float to = dbToGain (-20.0 + 5.0 * k);
                // A piece heads for the lane's value at its own start, so the heard level trails
                // the lane by up to one piece. Piece 1 ramps from 0.1 (-20 dB) to 0.1778 (-15 dB).
                const float from = k == 0 ? to : dbToGain (-20.0 + 5.0 * (k - 1));
                for (int i = 0; i < 256; i += 15)
                    ASSERT_NEAR (out.getSample (0, 256 * k + i), from + (to - from) * (float) i / 256.0f, 1e-5f)
                        << "piece " << k << " sample " << i;
            }
        }
    }
}

struct ContinuityCase
{
    const char* name;
    // Where the transport stands for the second block. The first block ends at 256, so that value
    // is contiguous and another one is a seek.
    int64_t secondBlockPosition;
    // Reports a transport start before the second block, which must cause a jump even when the
    // position is contiguous.
    bool transportRestarted;
    bool expectJump;
};

class BusGraphAutomationContinuity : public testing::TestWithParam<ContinuityCase> {};

TEST_P (BusGraphAutomationContinuity, JumpsAfterADiscontinuityAndGlidesOtherwise)
{
    // Level -40 dB at 0 ms rising to 0 dB at 1000 ms.
    const auto gainAt = [] (int64_t position) { return dbToGain (-40.0 + 40.0 * (double) position / rateHz); };
    GraphRig rig;
    rig.automations.push_back (levelLane (0.0, -40.0f, 1000.0, 0.0f));
    rig.graph.setTrackAutomation ("t", rig.automations.back().get());
    rig.add ("t", TestSource::constant (1.0f, 1.0f));

    const auto first = rig.render (blockSamples);
    EXPECT_NEAR (first.getSample (0, 0), gainAt (0), 1e-6f) << "the first block after start jumps";

    // Replaces the position that render() has just advanced. In the contiguous and play rows it
    // writes the same 256 again, so those two differ only in the start notification.
    rig.position = GetParam().secondBlockPosition;
    if (GetParam().transportRestarted)
        rig.graph.notifyTransportStarted();
    const auto second = rig.render (blockSamples);

    // At 256 samples the lane is at about -39.79 dB, a gain near 0.01025 against 0.01 at the
    // start. The seek to 24000 lands on -20 dB, a gain of 0.1.
    const auto target = gainAt (GetParam().secondBlockPosition);
    if (GetParam().expectJump)
    {
        EXPECT_NEAR (second.getSample (0, 0), target, 1e-6f);
        // The last sample is checked too: a jump holds its value over the whole piece, while a
        // ramp would match the target at one end at most.
        EXPECT_NEAR (second.getSample (0, 255), target, 1e-6f);
    }
    else
    {
        const auto previous = gainAt (0);
        EXPECT_NEAR (second.getSample (0, 0), previous, 1e-6f) << "a glide starts from the last block's value";
        EXPECT_NEAR (second.getSample (0, 255), previous + (target - previous) * 255.0f / 256.0f, 1e-6f);
    }
}

INSTANTIATE_TEST_SUITE_P (Blocks, BusGraphAutomationContinuity,
                          testing::Values (ContinuityCase { "contiguous", blockSamples, false, false },
                                           ContinuityCase { "seek", 24000, false, true },
                                           ContinuityCase { "play", blockSamples, true, true }),
                          test::rowName);

//==============================================================================
TEST (BusGraphSends, TapTheTrackAfterItsEffectsAndBeforeThePan)
{
    GraphRig rig;
    rig.nextChainGain = 0.5f;  // the insert halves the track
    // An empty edit is enough to have the factory create the track's chain; the gain set above is
    // taken at that moment.
    rig.graph.withPluginChain ("t", [] (InsertChain&) {});
    rig.graph.setDelayParameters (10.0, 0.0f, 1.0f, 1.0f, ParameterChange::immediate, true);
    auto settings = panned (-1.0f);
    settings.sends = { 0.0f, 0.5f };
    rig.graph.setTrackEffects ("t", settings, ParameterChange::glide);
    rig.add ("t", TestSource::impulse (1000, 1.0f, 0.6f));

    const auto out = rig.render (8 * blockSamples);

    EXPECT_NEAR (out.getSample (0, 1000), sqrtTwo * 0.5f, 1e-6f) << "dry: after the insert, panned left";
    EXPECT_EQ (out.getSample (1, 1000), 0.0f);
    // The impulse at 1000 comes back 480 samples later at 0.25 on the left and 0.15 on the right.
    // The right echo is there although the dry track is silent on that side, which shows that the
    // send is taken before the pan.
    EXPECT_NEAR (out.getSample (0, 1480), 0.5f * 0.5f * 1.0f, 1e-6f) << "echo: after the insert, not panned";
    EXPECT_NEAR (out.getSample (1, 1480), 0.5f * 0.5f * 0.6f, 1e-6f);
}

//==============================================================================
TEST (BusGraphLatency, DelaysEveryTrackToLineUpWithTheSlowestChain)
{
    GraphRig rig;
    rig.nextChainLatency = 480;
    rig.graph.withPluginChain ("plugins", [] (InsertChain&) {});
    // Opposite hard pans put one track on each output channel, so their timing can be read
    // separately from a single render.
    rig.graph.setTrackEffects ("plugins", panned (-1.0f), ParameterChange::glide);
    rig.graph.setTrackEffects ("plain", panned (1.0f), ParameterChange::glide);
    // The second impulse serves the second render, which starts at timeline position 4000 and so
    // finds 5000 at its index 1000.
    rig.add ("plugins", TestSource::impulses ({ 1000, 5000 }, 1.0f));
    rig.add ("plain", TestSource::impulses ({ 1000, 5000 }, 1.0f));
    EXPECT_EQ (rig.graph.getMaximumPluginLatencySamples(), 480);

    const auto aligned = rig.render (4000);
    EXPECT_EQ (peakIndex (aligned, 0), 1480) << "the chain's own latency";
    EXPECT_EQ (peakIndex (aligned, 1), 1480) << "the plain track waits for it";

    rig.graph.removeTrackState ("plugins");
    EXPECT_EQ (rig.graph.findPluginChain ("plugins"), nullptr);
    EXPECT_EQ (rig.graph.getMaximumPluginLatencySamples(), 0);
    const auto undelayed = rig.render (4000);
    // Index 1000 also shows that the track still plays without its chain: the plain track is hard
    // right, and a silent left channel would give index 0.
    EXPECT_EQ (peakIndex (undelayed, 0), 1000) << "no chain, no delay";
    EXPECT_EQ (peakIndex (undelayed, 1), 1000);
}

TEST (BusGraphLatency, CountsAtMostOneSecondAndNothingWithoutASampleRate)
{
    GraphRig rig;
    rig.nextChainLatency = 100000;
    rig.graph.withPluginChain ("t", [] (InsertChain&) {});
    // The chain reports 100000 samples, but the graph counts no more than one second, 48000 at
    // this rate.
    EXPECT_EQ (rig.graph.getMaximumPluginLatencySamples(), 48000);

    BusGraph unprepared;
    unprepared.setInsertChainFactory ([] { return std::make_unique<DelayingChain> (480, 1.0f); });
    unprepared.withPluginChain ("t", [] (InsertChain&) {});
    // The limit is one second at the prepared rate, so without a rate it is zero and the chain's
    // 480 samples do not count.
    EXPECT_EQ (unprepared.getMaximumPluginLatencySamples(), 0);

    BusGraph withoutFactory;
    // With no factory there is no chain to hand over, so the edit callback must not run at all;
    // FAIL reports it if it does.
    withoutFactory.withPluginChain ("t", [] (InsertChain&) { FAIL() << "no chain to edit"; });
    EXPECT_EQ (withoutFactory.findPluginChain ("t"), nullptr);
}

TEST (BusGraphLatency, PublishesAChainEditBeforeFreeingItsOldSlots)
{
    GraphRig rig;
    std::vector<juce::String> calls;
    rig.graph.withPluginChain ("t", [&] (InsertChain& chain) {
        calls.push_back ("edit");
        // The hooks are installed from inside the edit, so they are in place when the graph
        // publishes that same edit. The casts hold because the rig's factory makes only
        // DelayingChain objects.
        static_cast<DelayingChain&> (chain).onPublish = [&] { calls.push_back ("publish"); };
        static_cast<DelayingChain&> (chain).onFreeRetired = [&] { calls.push_back ("free"); };
    });
    EXPECT_EQ (calls, (std::vector<juce::String> { "edit", "publish", "free" }));
    // Created on a graph that is already prepared, the chain is prepared once, and the edit does
    // not prepare it again.
    EXPECT_EQ (static_cast<DelayingChain*> (rig.graph.findPluginChain ("t"))->prepareCount, 1);
}

//==============================================================================
TEST (BusGraphStructure, RemovingTheLastClipDestroysTheRuntimeAndANewClipRestoresItsSettings)
{
    GraphRig rig;
    rig.graph.setTrackEffects ("t", panned (-1.0f), ParameterChange::glide);
    auto& first = rig.add ("t", TestSource::constant (0.5f, 0.5f));
    auto before = rig.render (2 * blockSamples);
    EXPECT_NEAR (before.getSample (0, blockSamples), sqrtTwo * 0.5f, 1e-6f);

    rig.graph.removeClipSource (rig.clipIdOf (first), &first, true);
    // The source is already released when the removal returns, since no block is being rendered
    // that could still use it.
    EXPECT_EQ (first.releaseCount, 1);
    EXPECT_FALSE (hasRuntime (rig.graph, "t"));
    EXPECT_EQ (rig.render (blockSamples).getMagnitude (0, blockSamples), 0.0f);
    EXPECT_TRUE (rig.graph.completeTrackDeactivation ("t")) << "no runtime counts as off";

    // The effect settings are stored per track and not in the runtime, so they outlast it. The new
    // runtime has to start from them, not from the centre.
    rig.add ("t", TestSource::constant (0.5f, 0.5f));
    const auto after = rig.render (2 * blockSamples);
    for (const int i : { 0, blockSamples / 2, blockSamples })
    {
        EXPECT_NEAR (after.getSample (0, i), sqrtTwo * 0.5f, 1e-6f) << "the stored pan is back from the first sample, at " << i;
        EXPECT_NEAR (after.getSample (1, i), 0.0f, 1e-6f) << "a fresh runtime passes through the centre, at " << i;
    }
}

TEST (BusGraphStructure, AnUnpreparedGraphLeavesSourcesUnpreparedAndRendersSilence)
{
    // Declared before the graph so that it is destroyed after it, as in the rig.
    std::vector<std::unique_ptr<TestSource>> sources;
    sources.push_back (std::make_unique<TestSource> (TestSource::constant (1.0f, 1.0f)));
    BusGraph graph;
    graph.addClipSource ("t", "c", sources.back().get());
    EXPECT_EQ (sources.back()->prepareCount, 0);

    juce::AudioBuffer<float> out (2, 64);
    // A nonzero sample shows that the unprepared graph clears the buffer it is given instead of
    // returning without touching it.
    out.setSample (0, 3, 9.0f);
    graph.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, 0, 64));
    EXPECT_EQ (out.getMagnitude (0, 64), 0.0f);

    graph.prepareToPlay (64, rateHz);
    EXPECT_EQ (sources.back()->prepareCount, 1) << "prepared with its runtime";
}

TEST (BusGraphStructure, AFailedAddLeavesTheGraphAsItWas)
{
    GraphRig rig;
    TestSource throwing (TestSource::constant (1.0f, 1.0f));
    throwing.throwOnPrepare = true;

    EXPECT_THROW (rig.graph.addClipSource ("t", "c", &throwing), std::runtime_error);
    // The exception comes out of the source's preparation, and the runtime that the new track
    // would have needed must not stay behind.
    EXPECT_FALSE (hasRuntime (rig.graph, "t"));

    throwing.throwOnPrepare = false;
    // Removing the id after the failed add has to do nothing. A release here would mean that the
    // failed add had left the id pointing at the source.
    rig.graph.removeClipSource ("c", &throwing, true);
    EXPECT_EQ (throwing.releaseCount, 0) << "the clip was never mapped";
}

TEST (BusGraphStructure, DefersDeactivationUntilTheAudioThreadRenderedOnceMore)
{
    GraphRig rig;
    rig.add ("t", TestSource::constant (0.5f, 0.5f));
    rig.render (blockSamples);

    // Switching off takes three steps: the request, at least one more rendered block, then the
    // completion. A completion attempted too early returns false and leaves the track sounding, so
    // the caller has to try again later.
    rig.graph.requestTrackDeactivation ("t");
    EXPECT_FALSE (rig.graph.completeTrackDeactivation ("t")) << "no block rendered since the request";
    EXPECT_FLOAT_EQ (rig.render (blockSamples).getSample (0, 100), 0.5f) << "the last block still sounds";
    EXPECT_TRUE (rig.graph.completeTrackDeactivation ("t"));

    EXPECT_EQ (rig.render (blockSamples).getMagnitude (0, blockSamples), 0.0f);
    std::vector<TrackLevel> levels;
    rig.graph.takeTrackPeaks (levels);
    // A track that is off keeps its runtime and is still listed. Its earlier peak of 0.5 was not
    // read by anyone, yet zero is reported.
    ASSERT_EQ (levels.size(), 1u);
    EXPECT_EQ (levels[0].peakL, 0.0f);

    rig.graph.setTrackActive ("t", true);
    rig.graph.requestTrackDeactivation ("t");
    rig.graph.setTrackActive ("t", true);  // cancels the pending request
    rig.render (blockSamples);
    // Even with a block rendered after the request, completion is refused, because switching the
    // track on withdrew that request.
    EXPECT_FALSE (rig.graph.completeTrackDeactivation ("t"));
    EXPECT_FLOAT_EQ (rig.render (blockSamples).getSample (0, 100), 0.5f);
}

TEST (BusGraphStructure, TrackPeaksAreTakenOncePerReadAndArePrePan)
{
    GraphRig rig;
    rig.graph.setTrackEffects ("t", panned (1.0f), ParameterChange::glide);
    rig.add ("t", TestSource::constant (0.5f, -0.25f));
    rig.render (blockSamples);

    std::vector<TrackLevel> levels;
    rig.graph.takeTrackPeaks (levels);
    ASSERT_EQ (levels.size(), 1u);
    EXPECT_EQ (levels[0].trackId, "t");
    // A hard-right pan silences the left channel of the output, so 0.5 here shows the level before
    // the pan. The right peak is the magnitude of -0.25.
    EXPECT_EQ (levels[0].peakL, 0.5f);
    EXPECT_EQ (levels[0].peakR, 0.25f);

    // With no block in between, the second read finds the peaks reset. The list still has one
    // entry because the call replaces its contents instead of adding to them.
    rig.graph.takeTrackPeaks (levels);
    ASSERT_EQ (levels.size(), 1u);
    EXPECT_EQ (levels[0].peakL, 0.0f);
    EXPECT_EQ (levels[0].peakR, 0.0f);
}

//==============================================================================
namespace
{
/** Every stage of a track busy: an insert (latency and gain), effects,
    both sends, pan and a level lane, so a live source that skipped any of
    them cannot sound as a clip does. */
void loadTrack (GraphRig& rig, const juce::String& trackId)
{
    // Both values must be set before withPluginChain, which is when the factory reads them.
    rig.nextChainLatency = 32;
    rig.nextChainGain = 0.8f;
    rig.graph.withPluginChain (trackId, [] (InsertChain&) {});
    rig.graph.setReverbParameters (0.6f, 0.5f, 0.5f, 0.5f, ParameterChange::immediate);
    rig.graph.setDelayParameters (20.0, 0.4f, 0.5f, 0.5f, ParameterChange::immediate, true);
    auto settings = panned (0.3f);
    settings.tone = { 3.0f, -2.0f, 4.0f, 0.2f };
    settings.saturation = { 0.4f, 0.5f };
    settings.sends = { 0.4f, 0.3f };
    rig.graph.setTrackEffects (trackId, settings, ParameterChange::immediate);
    // The level falls by 6 dB over 100 ms, 4800 samples, so the gain keeps changing through most
    // of a longer take and a source rendered at the wrong time would not match.
    rig.automations.push_back (levelLane (0.0, -3.0f, 100.0, -9.0f));
    rig.graph.setTrackAutomation (trackId, rig.automations.back().get());
}

// The size of a sets the range, so b must have at least as many channels and samples.
float maxDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    float largest = 0.0f;
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            largest = std::max (largest, std::abs (a.getSample (c, i) - b.getSample (c, i)));
    return largest;
}
} // namespace

TEST (BusGraphLiveSources, RenderThroughTheTracksChainSendsAndAutomationAsItsClipsDo)
{
    // 6144 samples, or 128 ms, so the take also covers the constant level after the lane's last
    // point.
    constexpr int total = 24 * blockSamples;  // the level lane runs its 100 ms within it
    GraphRig asClip, asLive;
    loadTrack (asClip, "t");
    loadTrack (asLive, "t");
    // The clip generator computes the same function of timeline position as the live source, so
    // the two takes can differ only in how the graph treats them.
    asClip.add ("t", [] (int64_t position, int channel) { return MemorySine::valueAt (position, channel, rateHz, 0.4f); });
    MemorySine sine;
    asLive.graph.addLiveSource ("t", &sine);
    EXPECT_EQ (sine.prepareCount, 1) << "prepared by the prepared graph as it took it";

    const auto clipTake = asClip.render (total);
    const auto liveTake = asLive.render (total);

    // Rules out two silent takes, which would agree with each other and pass the comparison below.
    EXPECT_GT (liveTake.getMagnitude (0, 0, total), 0.1f);
    EXPECT_LT (maxDifference (liveTake, clipTake), 1.0e-6f);
    // The timeline position reached the source: a block from another place would differ.
    EXPECT_EQ (sine.blocksRendered, total / blockSamples);
}

TEST (BusGraphLiveSources, SumWithTheTracksClipsAndKeepItsRuntimeWhileEitherRemains)
{
    GraphRig rig;
    auto& clip = rig.add ("t", TestSource::constant (0.25f, 0.25f));
    MemorySine sine;
    rig.graph.addLiveSource ("t", &sine);
    // The refused second add must not create a runtime for "other" either, and the source stays on
    // "t".
    rig.graph.addLiveSource ("other", &sine);  // already in the graph: not added again
    EXPECT_FALSE (hasRuntime (rig.graph, "other"));

    const auto both = rig.render (blockSamples);
    for (int i = 0; i < blockSamples; i += 17)
        EXPECT_NEAR (both.getSample (1, i), 0.25f + MemorySine::valueAt (i, 1, rateHz, 0.4f), 1e-6f) << i;

    rig.graph.removeClipSource (rig.clipIdOf (clip), &clip, true);
    EXPECT_TRUE (hasRuntime (rig.graph, "t")) << "the live source still plays on the track";
    const auto liveOnly = rig.render (blockSamples);
    // The transport moved on by one block in the first render, so the sine is expected from
    // position 256 onwards, without restarting.
    for (int i = 0; i < blockSamples; i += 17)
        EXPECT_NEAR (liveOnly.getSample (0, i), MemorySine::valueAt (blockSamples + i, 0, rateHz, 0.4f), 1e-6f) << i;

    rig.graph.removeLiveSource (&sine, true);
    EXPECT_EQ (sine.releaseCount, 1) << "no block held it: released by the removal's collect";
    // The clip went earlier and the live source was the last one on the track, so its runtime goes
    // with it.
    EXPECT_FALSE (hasRuntime (rig.graph, "t"));
    EXPECT_EQ (rig.render (blockSamples).getMagnitude (0, blockSamples), 0.0f);

    rig.graph.removeLiveSource (&sine, true);
    EXPECT_EQ (sine.releaseCount, 1) << "an unknown source is left alone";
}

TEST (BusGraphLiveSources, FollowTheTracksActivityAndAnOwnersPreparation)
{
    GraphRig rig;
    MemorySine sine;
    sine.prepareToPlay (blockSamples, rateHz);
    // Added switched off and marked as prepared by its owner, so the graph does not prepare it a
    // second time here.
    rig.graph.addLiveSource ("t", &sine, { false, SourcePreparation::byOwner });
    EXPECT_EQ (sine.prepareCount, 1) << "its owner prepared it";
    EXPECT_EQ (rig.render (blockSamples).getMagnitude (0, blockSamples), 0.0f) << "the track starts off";

    rig.graph.setTrackActive ("t", true);
    EXPECT_GT (rig.render (blockSamples).getMagnitude (0, blockSamples), 0.1f);

    // The owner's preparation only covers the moment of adding. When the graph itself is prepared
    // again, it prepares this source as well, and the count goes to 2.
    rig.graph.prepareToPlay (blockSamples, rateHz);
    EXPECT_EQ (sine.prepareCount, 2) << "prepared with its runtime";
}

} // namespace quorvalen
