// From a jog message entering the MIDI device layer to the audio block that
// takes the platter gesture it became, while the message thread is kept busy
// serialising large "PROJECT_STATE" payloads, as a broadcast of a big project does.
//
// A feeder thread stands in for the device thread: it delivers jog ticks to an
// enabled controller through the device layer (the monitor's ring), at 500 per
// second. The monitor's 60 Hz tick on the message thread decodes them and hands
// each to the scratch session, stood in for by a target that pushes a platter
// gesture into a ControlEventQueue, as the session does for the scratch source.
// A stand-in audio thread takes the queue at the start of every 256-sample
// block at 48 kHz. Latency is that block's start minus the delivery.
//
// Counters: p50_ms, p99_ms, max_ms; busyLoad is the share of wall time the
// message thread spent serialising (Arg: the payload's clip count; 0 = idle).

#include "core/MonotonicClock.h"
#include "engine/ControlEvent.h"
#include "engine/ControlEventQueue.h"
#include "midi/MidiInputMonitor.h"
#include "midi/MidiScratchTarget.h"
#include "support/FakeMidiPorts.h"
#include "support/TemporaryFolder.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quorvalen::bench
{
namespace
{
constexpr int jogMessages = 1500;
constexpr int jogIntervalUs = 2000;
constexpr double blockMs = 256.0 / 48.0;
constexpr int broadcastIntervalMs = 50;

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

const char* profile = R"({ "name": "Bench Deck", "models": ["bench deck"],
  "inputs": [{ "action": "jogScratch", "encoding": "relative", "message": "cc", "data1": 10, "channels": [0], "decks": [1] }],
  "outputs": [] })";

/** Each applied jog becomes one platter gesture carrying its serial number. */
class QueueingTarget final : public MidiScratchTarget
{
public:
    explicit QueueingTarget (ControlEventQueue<ControlEvent>& queueToUse) : queue (queueToUse) {}
    bool hasSession() override { return true; }
    bool togglePlayPause() override { return false; }
    bool applyJogTouch (const juce::String&, int, bool) override { return false; }
    bool applyJog (const juce::String&, int deck, double, double) override
    {
        ControlEvent event;
        event.kind = ControlEventKind::platterVelocity;
        event.deck = (std::uint8_t) deck;
        event.value = (double) serial++;
        queue.push (event);
        return true;
    }
    void applyCrossfader (const juce::String&, double, double, bool) override {}
    void releaseDeck (const juce::String&, int) override {}
    void selectDeck (const juce::String&, int, bool) override {}
    void setCrossfaderReversed (const juce::String&, bool) override {}
    void broadcastSessionState (Replies&) override {}

private:
    ControlEventQueue<ControlEvent>& queue;
    std::int64_t serial = 0;
};

/** A project-state-like payload: tracks of clips with their fields. */
juce::var projectStatePayload (int clips)
{
    juce::Array<juce::var> tracks;
    for (int t = 0; t < std::max (1, clips / 50); ++t)
    {
        juce::Array<juce::var> trackClips;
        for (int c = 0; c < 50 && t * 50 + c < clips; ++c)
        {
            auto* clip = new juce::DynamicObject();
            clip->setProperty ("id", "clip-" + juce::String (t * 50 + c));
            clip->setProperty ("filePath", "/home/user/Music/library/some folder/a long file name " + juce::String (c) + ".wav");
            clip->setProperty ("positionMs", c * 1234.5);
            clip->setProperty ("durationMs", 4321.0);
            clip->setProperty ("gain", 0.8);
            clip->setProperty ("warpMode", "beats");
            trackClips.add (juce::var (clip));
        }
        auto* track = new juce::DynamicObject();
        track->setProperty ("id", "track-" + juce::String (t));
        track->setProperty ("clips", trackClips);
        tracks.add (juce::var (track));
    }
    auto* state = new juce::DynamicObject();
    state->setProperty ("tracks", tracks);
    return juce::var (state);
}

/** Serialises the payload on the message thread every 50 ms, as a broadcast would. */
class BusyBroadcaster final : private juce::Timer
{
public:
    explicit BusyBroadcaster (int clips) : payload (projectStatePayload (clips))
    {
        if (clips > 0)
            startTimer (broadcastIntervalMs);
    }
    std::int64_t busyNs = 0;

private:
    void timerCallback() override
    {
        const auto start = nowNs();
        benchmark::DoNotOptimize (juce::JSON::toString (payload, true).length());
        busyNs += nowNs() - start;
    }
    juce::var payload;
};

void BM_JogToAudioBlock (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juce;
    test::ScopedTemporaryFolder folder ("quorvalen-midi-bench-");
    folder.folder.getChildFile ("bench.json").replaceWithText (profile);

    for (auto _ : state)
    {
        test::FakeMidiPorts ports;
        ports.inputs = { { "Bench Deck", "bench" } };
        ControlEventQueue<ControlEvent> gestures (1024);
        QueueingTarget target (gestures);
        MidiInputMonitor monitor (ports.makeDevices());
        monitor.useProfileFolder (folder.folder);
        monitor.setScratchTarget (&target);
        monitor.setEnabledInputs ({ "bench" }, nullptr);
        BusyBroadcaster busy ((int) state.range (0));
        // The timers' thread starts with the first timer: let it run before the first delivery.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (300);
        busy.busyNs = 0;

        std::vector<std::int64_t> deliveredNs (jogMessages, 0), usedNs (jogMessages, 0);
        std::atomic<int> used { 0 };
        std::atomic<bool> stop { false };

        std::thread audio ([&]
        {
            const auto start = nowNs();
            for (std::int64_t block = 1; ! stop.load(); ++block)
            {
                const auto blockStart = start + (std::int64_t) (block * blockMs * 1.0e6);
                while (nowNs() < blockStart)
                    std::this_thread::sleep_for (std::chrono::microseconds (200));
                ControlEvent event;
                while (gestures.pop (event))
                {
                    usedNs[(size_t) event.value] = blockStart;
                    used.fetch_add (1);
                }
            }
        });
        std::thread feeder ([&]
        {
            for (int i = 0; i < jogMessages; ++i)
            {
                deliveredNs[(size_t) i] = nowNs();
                ports.deliver ("bench", { 0xB0, 10, 65 });
                std::this_thread::sleep_for (std::chrono::microseconds (jogIntervalUs));
            }
        });

        const auto wallStart = nowNs();
        const auto deadline = juce::Time::getMillisecondCounter() + 60000;
        while (used.load() < jogMessages && juce::Time::getMillisecondCounter() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        const auto wallNs = nowNs() - wallStart;
        stop = true;
        feeder.join();
        audio.join();
        monitor.shutdown();

        std::vector<double> latenciesMs;
        for (int i = 0; i < jogMessages; ++i)
            if (usedNs[(size_t) i] > 0)
                latenciesMs.push_back ((double) (usedNs[(size_t) i] - deliveredNs[(size_t) i]) / 1.0e6);
        std::sort (latenciesMs.begin(), latenciesMs.end());
        if (latenciesMs.empty())
        {
            state.SkipWithError ("no jog reached the audio thread");
            return;
        }
        const auto at = [&latenciesMs] (double q) { return latenciesMs[(size_t) (q * (double) (latenciesMs.size() - 1))]; };
        state.counters["p50_ms"] = at (0.5);
        state.counters["p99_ms"] = at (0.99);
        state.counters["max_ms"] = latenciesMs.back();
        state.counters["arrived"] = (double) latenciesMs.size();
        state.counters["busyLoad"] = (double) busy.busyNs / (double) wallNs;
    }
}
BENCHMARK (BM_JogToAudioBlock)->Name ("MidiJog/toAudioBlock")->Arg (0)->Arg (5000)->Arg (20000)->Iterations (1)->Unit (benchmark::kMillisecond);

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
