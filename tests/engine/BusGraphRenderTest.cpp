// The bus graph's audio thread under load: a fully loaded render must not
// allocate, and structural edits made while another thread renders must
// never disturb it (run under AddressSanitizer here and, built alone, under
// ThreadSanitizer).
#include "engine/BusGraph.h"
#include "engine/InsertChain.h"
#include "AudioThreadAllocations.h"
#include "BusGraphTestSources.h"
#include "RenderWhileEditing.h"

#include <gtest/gtest.h>
#include <chrono>
#include <map>
#include <ostream>
#include <thread>

namespace quorvalen
{
namespace
{
using test::DelayingChain;
using test::TestSource;

constexpr double rateHz = 48000.0;
constexpr int blockSamples = 256;

/** Every lane active, each wandering through its range every few seconds,
    so every automated effect stays on. */
std::unique_ptr<const TrackAutomation> automateEverything (int seed)
{
    struct Range { float low, high; };
    // A lane takes the range at its own index, so the order here has to follow the parameter ids.
    const std::array<Range, trackParameterCount> ranges { {
        { 0.1f, 0.5f },   // filter
        { -0.7f, 0.7f },  // pan
        { -6.0f, 6.0f }, { -4.0f, 4.0f }, { -6.0f, 6.0f },  // tone
        { 0.2f, 0.5f }, { 0.2f, 0.5f },                     // sends
        { 0.4f, 0.9f }, { 0.3f, 0.8f },                     // leveler, punch
        { 0.3f, 0.8f }, { 0.5f, 1.0f },                     // saturation
        { 0.3f, 0.8f }, { 6.0f, 12.0f }, { 0.1f, 0.4f }, { 0.3f, 0.7f },  // bit crusher
        { -9.0f, -1.0f },  // level dB
    } };

    juce::Random random (seed);
    std::array<AutomationLane, trackParameterCount> lanes;
    for (size_t id = 0; id < lanes.size(); ++id)
        for (double timeMs = 0.0; timeMs <= 60000.0; timeMs += 750.0)
            lanes[id].addPoint (timeMs, juce::jmap (random.nextFloat(), ranges[id].low, ranges[id].high));
    return std::make_unique<const TrackAutomation> (std::move (lanes));
}

// Gives each of these effects, the sends and the pan a non-zero setting in one call, since an
// effect left at zero could be skipped and hide an allocation.
void loadEveryEffect (BusGraph& graph, const juce::String& trackId)
{
    TrackEffectSettings settings;
    settings.tone = { 4.0f, -3.0f, 5.0f, 0.3f };
    settings.levelerAmount = 0.7f;
    settings.punchAmount = 0.6f;
    settings.saturation = { 0.5f, 0.8f };
    settings.bitCrusher = { 0.5f, 10, 0.2f, 0.5f };
    settings.sends = { 0.4f, 0.3f };
    settings.pan = -0.3f;
    graph.setTrackEffects (trackId, settings, ParameterChange::immediate);
}

} // namespace

//==============================================================================
TEST (BusGraphRender, DoesNotAllocateWhileRenderingAFullyLoadedGraph)
{
    if (! test::AudioThreadAllocations::isAvailable())
        GTEST_SKIP() << "no allocator hooks in this build";

    // Declared before the graph and so destroyed after it: the graph is handed raw pointers to the
    // sources, automations, schedule and position.
    std::vector<std::unique_ptr<TestSource>> sources;
    std::vector<std::unique_ptr<const TrackAutomation>> automations;
    const auto schedule = buildBeatRepeatSchedule ({ { "r", 2.0, 2.0, "1/16" } }, rateHz, 120.0);
    std::atomic<int64_t> position { 0 };

    BusGraph graph;
    graph.setPositionSource (&position);
    graph.setInsertChainFactory ([] { return std::make_unique<DelayingChain> (64, 0.9f); });
    graph.prepareToPlay (blockSamples, rateHz);
    graph.setReverbParameters (0.6f, 0.5f, 0.5f, 0.4f, ParameterChange::immediate);
    graph.setDelayParameters (125.0, 0.4f, 0.5f, 0.4f, ParameterChange::immediate, true);

    for (int track = 0; track < 4; ++track)
    {
        const juce::String trackId ("t" + juce::String (track));
        loadEveryEffect (graph, trackId);
        for (int clip = 0; clip < 2; ++clip)
        {
            // Each source is its own heap object, so the pointer given to the graph stays valid
            // when the vector grows.
            sources.push_back (std::make_unique<TestSource> (TestSource::sine (110.0 * (track + clip + 1), 0.5f, rateHz)));
            graph.addClipSource (trackId, trackId + "c" + juce::String (clip), sources.back().get());
        }
        automations.push_back (automateEverything (track));
        graph.setTrackAutomation (trackId, automations.back().get());
        graph.setTrackBeatRepeatSchedule (trackId, schedule.get());
        // Tracks 0 and 2 ask for their plugin chain with a callback that changes nothing; tracks 1
        // and 3 do not, so both kinds render side by side.
        if (track % 2 == 0)
            graph.withPluginChain (trackId, [] (InsertChain&) {});
    }
    graph.notifyTransportStarted();

    juce::AudioBuffer<float> device (2, 1024);
    bool finite = true;
    test::AudioThreadAllocations::watch (juce::Thread::getCurrentThreadId());
    // Block sizes run 1024, 255, 254, 1024, 252 and so on; the 400 blocks come to 204514 samples,
    // about 4.3 seconds.
    for (int block = 0; block < 400; ++block)
    {
        // Device blocks of varying length, some longer than the prepared size.
        const int n = block % 3 == 0 ? 1024 : blockSamples - block % 7;
        graph.getNextAudioBlock (juce::AudioSourceChannelInfo (&device, 0, n));
        // Collected in a flag and checked after the loop, because a test assertion in here could
        // allocate on the watched thread.
        finite = finite && test::isFinite (device, n);
        position += n;
    }
    test::AudioThreadAllocations::stopWatching();

    EXPECT_EQ (test::AudioThreadAllocations::allocations(), 0);
    EXPECT_EQ (test::AudioThreadAllocations::frees(), 0);
    EXPECT_TRUE (finite);
    // The last block, number 399, is one of 1024 samples, so these 200 are fresh output. A silent
    // graph would pass the other checks without having worked.
    EXPECT_GT (device.getMagnitude (0, 0, 200), 0.0f);
}

//==============================================================================
/** The message thread's side of the stress test: random structural edits and
    setter calls against a graph another thread renders. Owns everything the
    graph points at, so it must outlive the graph's last render. */
class EditStorm
{
public:
    static constexpr int trackCount = 6;
    static constexpr int sourceCount = 24;

    EditStorm()
    {
        for (int i = 0; i < sourceCount; ++i)
            sources.push_back (std::make_unique<TestSource> (TestSource::sine (55.0 * (i + 1), 0.3f, rateHz)));
        // Set by an add and cleared by a removal, so that no source is added twice without a
        // removal between.
        inUse.assign (sourceCount, false);
        for (int i = 0; i < 3; ++i)
            automations.push_back (automateEverything (i));
        schedules.push_back (buildBeatRepeatSchedule ({ { "a", 0.0, 4.0, "1/8" } }, rateHz, 120.0));
        // At 96 bpm a beat is 30000 samples: b covers 30000 to 60000 with segments of 7500, c
        // 90000 to 150000 with segments of 30000.
        schedules.push_back (buildBeatRepeatSchedule ({ { "b", 1.0, 1.0, "1/16" }, { "c", 3.0, 2.0, "1/4" } }, rateHz, 96.0));
    }

    void editOnce (BusGraph& graph)
    {
        const juce::String trackId ("t" + juce::String (random.nextInt (trackCount)));
        const int source = random.nextInt (sourceCount);
        // The clip id comes from the source index alone, so a removal finds the right clip
        // whichever track it was added to.
        const juce::String clipId ("c" + juce::String (source));

        // Of 16 equally likely draws, three add, two remove one source and one removes a batch;
        // the other ten change settings or state. An add that draws a used source, or a removal
        // that draws an unused one, does nothing.
        switch (random.nextInt (16))
        {
            case 0: case 1: case 2:
                if (! inUse[(size_t) source])
                {
                    graph.addClipSource (trackId, clipId, sources[(size_t) source].get(), TrackSourceSettings { random.nextInt (5) != 0 });
                    inUse[(size_t) source] = true;
                }
                break;
            case 3: case 4:
                if (inUse[(size_t) source])
                {
                    graph.removeClipSource (clipId, sources[(size_t) source].get(), true);
                    inUse[(size_t) source] = false;
                }
                break;
            case 5:
            {
                std::vector<BusGraph::ClipSourceRef> batch;
                // Starts at source 0 and steps ahead by 1 to 6, so the batch is a random
                // scattering of the sources in use; it can be empty, and the graph is then called
                // with an empty list.
                for (int i = 0; i < sourceCount; i += 1 + random.nextInt (6))
                    if (inUse[(size_t) i])
                    {
                        batch.push_back ({ "c" + juce::String (i), sources[(size_t) i].get() });
                        inUse[(size_t) i] = false;
                    }
                graph.removeClipSources (batch, true);
                break;
            }
            case 6:
            {
                // Settings are remembered per track, since the graph takes them as a whole: this
                // case changes tone, leveler and punch and passes on what case 7 last set, and the
                // other way round.
                auto& settings = trackEffects[trackId];
                settings.tone = { value (-20, 20), value (-6, 6), value (-6, 6), value (-1, 1) };
                settings.levelerAmount = value (0, 1);
                settings.punchAmount = value (0, 1);
                graph.setTrackEffects (trackId, settings, randomChange());
                break;
            }
            case 7:
            {
                // Bits up to 19: the graph bounds them.
                auto& settings = trackEffects[trackId];
                settings.saturation = { value (0, 1), value (0, 1) };
                settings.bitCrusher = { value (0, 1), random.nextInt (20), value (0, 1), value (0, 1) };
                settings.sends = { value (0, 1), value (0, 1) };
                settings.pan = value (-1, 1);
                graph.setTrackEffects (trackId, settings, randomChange());
                break;
            }
            case 8:
                // One draw in four takes the automation away. The lanes themselves stay owned
                // here, so swapping them during a render frees nothing the graph may still read.
                graph.setTrackAutomation (trackId, random.nextInt (4) == 0 ? nullptr : automations[(size_t) random.nextInt (3)].get());
                break;
            case 9:
                graph.setTrackBeatRepeatSchedule (trackId, random.nextBool() ? nullptr : schedules[(size_t) random.nextInt (2)].get());
                break;
            case 10:
                // Kept in a member because the graph's chain factory reads it too: chains made
                // later start with this latency, while the callback below changes the one the
                // track has now.
                nextLatency = random.nextInt (2000);
                graph.withPluginChain (trackId, [this] (InsertChain& chain) {
                    // The cast is valid because the factory in the test makes nothing but
                    // DelayingChain. The latency is set with an atomic store, as the render may be
                    // reading it.
                    static_cast<DelayingChain&> (chain).latencySamples.store (nextLatency);
                });
                break;
            case 11:
                // trackEffects keeps its entry, so a later case 6 or 7 sends the removed track its
                // remembered settings again.
                graph.removeTrackState (trackId);
                break;
            case 12:
                graph.setTrackActive (trackId, random.nextBool());
                break;
            case 13:
                graph.requestTrackDeactivation (trackId);
                graph.completeTrackDeactivation (trackId);
                break;
            case 14:
                graph.notifyTransportStarted();
                graph.requestRuntimeResets();
                graph.resetDelayLines();
                graph.requestSendEffectsReset();
                graph.resetAutomatedParameter (trackId, static_cast<TrackParameterId> (random.nextInt (17)));
                break;
            default:
                graph.takeTrackPeaks (levels);
                graph.refreshRenderSnapshot();
                graph.setDelayParameters (value (1, 400), value (0, 0.9f), value (0, 1), value (0, 1), randomChange(), true);
                graph.setReverbParameters (value (0, 1), value (0, 1), value (0, 1), value (0, 1), randomChange());
                break;
        }
    }

    int nextLatency = 0;

private:
    float value (float low, float high) { return juce::jmap (random.nextFloat(), low, high); }
    ParameterChange randomChange() { return random.nextBool() ? ParameterChange::immediate : ParameterChange::glide; }

    // The fixed seed repeats the same draws on each run, so only the timing against the render
    // thread varies.
    juce::Random random { 20240607 };
    std::vector<std::unique_ptr<TestSource>> sources;
    std::vector<bool> inUse;
    std::vector<std::unique_ptr<const TrackAutomation>> automations;
    std::vector<std::unique_ptr<const BeatRepeatSchedule>> schedules;
    std::vector<TrackLevel> levels;
    std::map<juce::String, TrackEffectSettings> trackEffects;
};

TEST (BusGraphConcurrency, StructuralEditsDuringPlaybackNeverDisturbTheRender)
{
    // Declared before the graph so that it is destroyed after it: the graph holds pointers into
    // it, and the factory a reference to it.
    EditStorm storm;
    std::atomic<int64_t> position { 0 };
    BusGraph graph;
    graph.setPositionSource (&position);
    graph.setInsertChainFactory ([&storm] { return std::make_unique<DelayingChain> (storm.nextLatency, 0.8f); });
    graph.prepareToPlay (blockSamples, rateHz);
    graph.setDelayParameters (80.0, 0.5f, 0.5f, 0.5f, ParameterChange::immediate, true);
    graph.setReverbParameters (0.5f, 0.5f, 0.5f, 0.5f, ParameterChange::immediate);

    // Every fifth block asks for 1024 samples, four times the prepared size, so edits also meet
    // blocks longer than the graph was prepared for.
    test::expectRenderUndisturbedByEdits (graph, position, 1024, [] (int block) { return block % 5 == 0 ? 1024 : blockSamples; },
                                          1500, [&storm, &graph] (int) { storm.editOnce (graph); });

    graph.clear();
}


//==============================================================================
namespace
{
// What one block may do to a source: not touch it, pass it by as unheard, or render it.
enum class ExpectedCall
{
    none,
    unheard,
    rendered
};

struct SpanCase
{
    const char* name;
    SoundingSpan span;
    int64_t blockAt;
    LoopWindow::Span loop;  // in samples; none when empty
    ExpectedCall expected;
};

// PrintToStringParamName builds the test names from this, so each row's name must be unique and
// made of letters, digits or underscores.
std::ostream& operator<< (std::ostream& out, const SpanCase& c) { return out << c.name; }

class BusGraphSoundingSpans : public testing::TestWithParam<SpanCase>
{
};

constexpr int64_t lead = BusGraph::primeLeadSamples;
constexpr int64_t slack = BusGraph::soundingSlackSamples;
constexpr LoopWindow::Span noLoop {};
constexpr LoopWindow::Span loopOneToTwoSeconds { 48000, 96000 };
} // namespace

TEST_P (BusGraphSoundingSpans, TouchesASourceOnlyNearWhereItSounds)
{
    const auto& c = GetParam();
    BusGraph graph;
    std::atomic<int64_t> clock { c.blockAt };
    LoopWindow loop;
    loop.set (c.loop.startSamples * 1000.0 / rateHz, c.loop.endSamples * 1000.0 / rateHz);
    graph.setPositionSource (&clock);
    graph.setLoopSource (&loop);
    graph.prepareToPlay (blockSamples, rateHz);

    // A source with no span sounds everywhere: it is rendered in every block.
    test::SpanSource tested (c.span, 0.25f), everywhere ({}, 0.125f);
    graph.addClipSource ("t", "tested", &tested);
    graph.addClipSource ("t", "everywhere", &everywhere);

    juce::AudioBuffer<float> block (2, blockSamples);
    graph.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSamples));

    // The control: one call here shows that the block was rendered, so a zero count for the tested
    // source means it was passed over.
    EXPECT_EQ (everywhere.rendered.load(), 1);
    EXPECT_EQ (tested.rendered.load(), c.expected == ExpectedCall::rendered ? 1 : 0);
    EXPECT_EQ (tested.passedUnheard.load(), c.expected == ExpectedCall::unheard ? 1 : 0);
    // Both sources were declared after the graph and are destroyed before it, so they are taken
    // out first.
    graph.clear();
}

// In the first eight rows the block covers [24000, 24256), and paired rows differ by one sample at
// the slack's edge. The block at 95900 has 100 samples left before the loop end and wraps for 156,
// so a source at the loop start sounds in it. The one at 94000 ends 1744 samples before the loop
// end, so a source 10000 past the loop start is 11744 samples away: within the lead, beyond the
// slack.
INSTANTIATE_TEST_SUITE_P (
    Spans, BusGraphSoundingSpans,
    testing::Values (
        SpanCase { "soundingAcrossTheBlock", { 0, 96000 }, 24000, noLoop, ExpectedCall::rendered },
        SpanCase { "startingInsideTheBlock", { 24100, 30000 }, 24000, noLoop, ExpectedCall::rendered },
        SpanCase { "endingInsideTheBlock", { 1000, 24001 }, 24000, noLoop, ExpectedCall::rendered },
        SpanCase { "endedWithinTheSlack", { 1000, 24000 - slack + 1 }, 24000, noLoop, ExpectedCall::rendered },
        SpanCase { "endedBeforeTheSlack", { 1000, 24000 - slack }, 24000, noLoop, ExpectedCall::none },
        SpanCase { "startingWithinTheSlack", { 24000 + blockSamples + slack - 1, 90000 }, 24000, noLoop, ExpectedCall::rendered },
        SpanCase { "startingWithinTheLead", { 24000 + blockSamples + slack, 90000 }, 24000, noLoop, ExpectedCall::unheard },
        SpanCase { "startingAtTheLeadsEnd", { 24000 + blockSamples + lead, 90000 }, 24000, noLoop, ExpectedCall::none },
        SpanCase { "farBehind", { 0, 1000 }, 480000, noLoop, ExpectedCall::none },
        SpanCase { "atTheLoopStartWhileTheBlockCrossesTheLoopEnd", { 48000, 50000 }, 96000 - 100, loopOneToTwoSeconds, ExpectedCall::rendered },
        SpanCase { "withinTheLeadAfterTheLoopStart", { 48000 + 10000, 60000 }, 96000 - 2000, loopOneToTwoSeconds, ExpectedCall::unheard },
        SpanCase { "atTheLoopStartWithoutALoop", { 48000, 50000 }, 96000 - 100, noLoop, ExpectedCall::none },
        SpanCase { "atTheLoopStartWithTheLoopEndFarAhead", { 48000, 50000 }, 96000 - 2 * lead, loopOneToTwoSeconds, ExpectedCall::none }),
    testing::PrintToStringParamName());

} // namespace quorvalen
