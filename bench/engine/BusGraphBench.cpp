// Cost of one bus graph block (256 frames, 48 kHz, stereo) for 8 to 128
// tracks, as a fraction of the block's real-time budget (256 / 48000 s =
// 5.33 ms) on one core. Each block is timed on its own, so the counters give
// the distribution: p50, p99 and max of the budget fraction, plus the mean.
//
// loaded=1: every track has every effect on (tone and filter, leveler, punch,
// saturation, bit crusher, level), all 16 parameters automated (so the graph
// renders in 256-sample pieces and re-evaluates every lane each block) and
// both sends feeding a running reverb and delay. loaded=0: the same tracks
// with default settings, no automation and no sends.
//
// Each track plays one looping clip (a copy from a prepared buffer, standing
// in for a clip's read-ahead). No plugin chains: their cost is the plugins'.

#include "engine/BusGraph.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

namespace quorvalen::bench
{
namespace
{
constexpr double rateHz = 48000.0;
constexpr int blockSamples = 256;
constexpr double blockBudgetSeconds = blockSamples / rateHz;
constexpr int64_t automationSpanSamples = (int64_t) (120.0 * rateHz);

/** Two seconds of a loud two-tone mix with noise and 100 ms level steps, so
    compressors reduce, saturation bends and punch sees transients. */
juce::AudioBuffer<float> makeSignal (int seed)
{
    juce::AudioBuffer<float> signal (2, (int) rateHz * 2);
    juce::Random random (seed);
    const double low = 55.0 * (1 + seed % 5), high = 1300.0 + 70.0 * seed;
    for (int i = 0; i < signal.getNumSamples(); ++i)
    {
        const double t = i / rateHz;
        const float burst = (i / 4800) % 2 == 0 ? 1.0f : 0.3f;
        const float tones = (float) (0.4 * std::sin (juce::MathConstants<double>::twoPi * low * t)
                                     + 0.25 * std::sin (juce::MathConstants<double>::twoPi * high * t));
        signal.setSample (0, i, burst * (tones + 0.05f * (random.nextFloat() - 0.5f)));
        signal.setSample (1, i, burst * (0.8f * tones + 0.05f * (random.nextFloat() - 0.5f)));
    }
    return signal;
}

/** A clip that loops a prepared signal. */
class LoopSource final : public juce::PositionableAudioSource
{
public:
    explicit LoopSource (const juce::AudioBuffer<float>& signalToLoop) : signal (signalToLoop) {}

    void prepareToPlay (int, double) override {}
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        for (int done = 0; done < info.numSamples;)
        {
            const int run = std::min (info.numSamples - done, signal.getNumSamples() - position);
            for (int c = 0; c < 2; ++c)
                info.buffer->copyFrom (c, info.startSample + done, signal, c, position, run);
            done += run;
            position = (position + run) % signal.getNumSamples();
        }
    }
    void setNextReadPosition (juce::int64 p) override { position = (int) (p % signal.getNumSamples()); }
    juce::int64 getNextReadPosition() const override { return position; }
    juce::int64 getTotalLength() const override { return signal.getNumSamples(); }
    bool isLooping() const override { return true; }

private:
    const juce::AudioBuffer<float>& signal;
    int position = 0;
};

/** All 16 lanes, each wandering through a range that keeps its effect on,
    with a point every 500 ms for two minutes. */
std::unique_ptr<const TrackAutomation> automateEverything (int seed)
{
    struct Range { float low, high; };
    const std::array<Range, trackParameterCount> ranges { {
        { 0.1f, 0.5f }, { -0.7f, 0.7f },                                  // filter, pan
        { -6.0f, 6.0f }, { -4.0f, 4.0f }, { -6.0f, 6.0f },                // tone
        { 0.2f, 0.5f }, { 0.2f, 0.5f },                                   // sends
        { 0.4f, 0.9f }, { 0.3f, 0.8f },                                   // leveler, punch
        { 0.3f, 0.8f }, { 0.5f, 1.0f },                                   // saturation
        { 0.3f, 0.8f }, { 6.0f, 12.0f }, { 0.1f, 0.4f }, { 0.3f, 0.7f },  // bit crusher
        { -9.0f, -1.0f },                                                 // level dB
    } };

    juce::Random random (seed);
    std::array<AutomationLane, trackParameterCount> lanes;
    for (size_t id = 0; id < lanes.size(); ++id)
        for (double timeMs = 0.0; timeMs <= 1000.0 * automationSpanSamples / rateHz; timeMs += 500.0)
            lanes[id].addPoint (timeMs, juce::jmap (random.nextFloat(), ranges[id].low, ranges[id].high));
    return std::make_unique<const TrackAutomation> (std::move (lanes));
}

struct GraphWorld
{
    GraphWorld (int tracks, bool loaded)
    {
        for (int s = 0; s < 4; ++s)
            signals.push_back (makeSignal (s + 1));

        graph.setPositionSource (&position);
        graph.prepareToPlay (blockSamples, rateHz);
        if (loaded)
        {
            graph.setReverbParameters (0.7f, 0.5f, 0.6f, 0.3f, ParameterChange::immediate);
            graph.setDelayParameters (187.5, 0.45f, 0.5f, 0.3f, ParameterChange::immediate, true);
        }

        for (int t = 0; t < tracks; ++t)
        {
            const juce::String trackId ("track" + juce::String (t));
            if (loaded)
            {
                TrackEffectSettings settings;
                settings.tone = { 4.0f, -3.0f, 5.0f, 0.3f };
                settings.levelerAmount = 0.7f;
                settings.punchAmount = 0.6f;
                settings.saturation = { 0.5f, 0.8f };
                settings.bitCrusher = { 0.5f, 10, 0.2f, 0.5f };
                settings.sends = { 0.4f, 0.3f };
                graph.setTrackEffects (trackId, settings, ParameterChange::immediate);
                automations.push_back (automateEverything (t + 1));
                graph.setTrackAutomation (trackId, automations.back().get());
            }

            sources.push_back (std::make_unique<LoopSource> (signals[(size_t) t % signals.size()]));
            sources.back()->setNextReadPosition (t * 997);
            graph.addClipSource (trackId, trackId + "-clip", sources.back().get());
        }
        graph.notifyTransportStarted();
    }

    void renderBlock (juce::AudioBuffer<float>& output)
    {
        graph.getNextAudioBlock (juce::AudioSourceChannelInfo (&output, 0, blockSamples));
        // Loop inside the automated span; the wrap is one seek (a jump) per two minutes.
        const auto next = position.load (std::memory_order_relaxed) + blockSamples;
        position.store (next < automationSpanSamples ? next : 0, std::memory_order_relaxed);
    }

    std::vector<juce::AudioBuffer<float>> signals;
    std::vector<std::unique_ptr<LoopSource>> sources;
    std::vector<std::unique_ptr<const TrackAutomation>> automations;
    std::atomic<int64_t> position { 0 };
    BusGraph graph;
};

void busGraphBlock (benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const int tracks = (int) state.range (0);
    const bool loaded = state.range (1) != 0;

    GraphWorld world (tracks, loaded);
    juce::AudioBuffer<float> output (2, blockSamples);

    // Past the first jump, the initial glides and the send effects waking up.
    for (int i = 0; i < 200; ++i)
        world.renderBlock (output);

    std::vector<double> seconds;
    seconds.reserve ((size_t) state.max_iterations);
    for (auto _ : state)
    {
        const auto start = Clock::now();
        world.renderBlock (output);
        benchmark::DoNotOptimize (output.getReadPointer (0));
        benchmark::ClobberMemory();
        const double elapsed = std::chrono::duration<double> (Clock::now() - start).count();
        state.SetIterationTime (elapsed);
        seconds.push_back (elapsed);
    }

    std::sort (seconds.begin(), seconds.end());
    const auto fractionAt = [&] (double quantile) {
        const auto index = std::min (seconds.size() - 1, (size_t) (quantile * (double) (seconds.size() - 1) + 0.5));
        return seconds[index] / blockBudgetSeconds;
    };
    double total = 0.0;
    for (const auto s : seconds)
        total += s;

    state.counters["p50"] = fractionAt (0.50);
    state.counters["p99"] = fractionAt (0.99);
    state.counters["max"] = seconds.back() / blockBudgetSeconds;
    state.counters["mean"] = total / (double) seconds.size() / blockBudgetSeconds;
    state.counters["perTrackUs"] = 1e6 * total / (double) seconds.size() / tracks;
}

BENCHMARK (busGraphBlock)
    ->ArgNames ({ "tracks", "loaded" })
    ->ArgsProduct ({ { 8, 32, 64, 128 }, { 1, 0 } })
    ->UseManualTime()
    ->Iterations (4000)
    ->Unit (benchmark::kMicrosecond);

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
