// The control event queue's hot path, per event (items_per_second is events):
//
// - pushPop: one push and one pop on one thread, the queue never full: what a
//   jog tick costs its producer plus the audio thread, with no contention.
// - pushWhenFull: a push into a full queue, which drops the oldest event first
//   (the overflow path a stalled audio thread leaves its producers on).
// - drainBlock: the audio thread's side of one block, popping the 107 events a
//   10 kHz producer leaves in a 256-sample block at 48 kHz.
// - popWhileAProducerPushes: pops on the benchmark's thread while a producer
//   thread pushes flat out into 256 slots, so every pop contends for the
//   slots' cache lines with pushes and drops.

#include "engine/ControlEvent.h"
#include "engine/ControlEventQueue.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace quorvalen::bench
{
namespace
{
constexpr int capacity = 256;
constexpr int eventsPerBlock = 107;

ControlEvent jogTick (std::int64_t serial)
{
    ControlEvent event;
    event.timeUs = serial * 100;
    event.kind = ControlEventKind::jogMove;
    event.deck = 1;
    event.value = 0.001;
    return event;
}

void BM_PushPop (benchmark::State& state)
{
    ControlEventQueue<ControlEvent> queue (capacity);
    ControlEvent event;
    std::int64_t serial = 0;
    for (auto _ : state)
    {
        queue.push (jogTick (serial++));
        benchmark::DoNotOptimize (queue.pop (event));
        benchmark::DoNotOptimize (event);
    }
    state.SetItemsProcessed (state.iterations());
}
BENCHMARK (BM_PushPop)->Name ("ControlEventQueue/pushPop");

void BM_PushWhenFull (benchmark::State& state)
{
    ControlEventQueue<ControlEvent> queue (capacity);
    std::int64_t serial = 0;
    for (int i = 0; i < capacity; ++i)
        queue.push (jogTick (serial++));
    for (auto _ : state)
        queue.push (jogTick (serial++));
    state.SetItemsProcessed (state.iterations());
    state.counters["dropped"] = (double) queue.getNumDropped();
}
BENCHMARK (BM_PushWhenFull)->Name ("ControlEventQueue/pushWhenFull");

void BM_DrainBlock (benchmark::State& state)
{
    ControlEventQueue<ControlEvent> queue (capacity);
    ControlEvent event;
    std::int64_t serial = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        for (int i = 0; i < eventsPerBlock; ++i)
            queue.push (jogTick (serial++));
        state.ResumeTiming();
        while (queue.pop (event))
            benchmark::DoNotOptimize (event);
    }
    state.SetItemsProcessed (state.iterations() * eventsPerBlock);
}
BENCHMARK (BM_DrainBlock)->Name ("ControlEventQueue/drainBlock");

void BM_PopWhileAProducerPushes (benchmark::State& state)
{
    ControlEventQueue<ControlEvent> queue (capacity);
    std::atomic<bool> stopping { false };
    std::thread producer ([&]
    {
        for (std::int64_t serial = 0; ! stopping.load (std::memory_order_relaxed); ++serial)
            queue.push (jogTick (serial));
    });

    ControlEvent event;
    std::int64_t popped = 0;
    for (auto _ : state)
        popped += queue.pop (event) ? 1 : 0;
    stopping = true;
    producer.join();

    state.SetItemsProcessed (popped);
    state.counters["emptyPops"] = (double) (state.iterations() - popped);
    state.counters["dropped"] = (double) queue.getNumDropped();
}
BENCHMARK (BM_PopWhileAProducerPushes)->Name ("ControlEventQueue/popWhileAProducerPushes");

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
