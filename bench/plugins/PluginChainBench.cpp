// What a track's plugin chain costs per block over the plugins themselves:
// N instances of the gain test plugin (a real VST3 module, hosted in this
// process) in a prepared, published PluginChain, against calling the same
// instances' processBlock one after another over the same stereo buffer.
//
// Each iteration times kBlocksPerSide blocks through the chain and then as
// many direct calls, so both sides see the same caches and clock; the gain
// stays at unity, so the buffer holds the same numbers throughout.
//
// Reported per case (N, block size at 48 kHz): the chain's time per block
// (the benchmark's time), and the counters chain_ns and direct_ns (per
// block) and ratio (chain over direct).

#include "plugins/PluginChain.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <benchmark/benchmark.h>

#include <chrono>

namespace quorvalen::bench
{
namespace
{
constexpr double rateHz = 48000.0;
constexpr int channels = 2;
constexpr int kBlocksPerSide = 64;

std::unique_ptr<juce::AudioPluginInstance> loadGain (juce::VST3PluginFormat& format, int blockSamples)
{
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, juce::File (QUORVALEN_TEST_PLUGIN_DIR).getChildFile ("QuorvalenTestGain.vst3").getFullPathName());
    juce::String error;
    return found.isEmpty() ? nullptr : format.createInstanceFromDescription (*found[0], rateHz, blockSamples, error);
}

void BM_ChainOverDirect (benchmark::State& state)
{
    const auto count = (int) state.range (0);
    const auto blockSamples = (int) state.range (1);
    juce::ScopedJuceInitialiser_GUI juceGui;
    juce::VST3PluginFormat format;

    // The chain owns the instances; the direct side calls the very same ones.
    PluginChain chain;
    std::vector<juce::AudioPluginInstance*> plugins;
    for (int i = 0; i < count; ++i)
    {
        auto instance = loadGain (format, blockSamples);
        if (instance == nullptr)
            return state.SkipWithError ("the gain test plugin did not load");
        plugins.push_back (instance.get());
        const auto slotId = "slot-" + juce::String (i);
        chain.addSlot (std::make_unique<PluginChain::Slot> (
            PluginSlotRecord { slotId, "QuorvalenTestGain", "VST3", "QuorvalenTestGain", "Tests", false }, std::move (instance)));
    }
    chain.prepare (rateHz, blockSamples);
    chain.publish();

    juce::AudioBuffer<float> buffer (channels, blockSamples);
    for (int c = 0; c < channels; ++c)
        for (int k = 0; k < blockSamples; ++k)
            buffer.setSample (c, k, std::sin ((float) k * 0.01f * (float) (c + 1)) * 0.5f);
    juce::MidiBuffer midi;

    using Clock = std::chrono::steady_clock;
    double chainSeconds = 0.0, directSeconds = 0.0;
    for (auto _ : state)
    {
        const auto chainStart = Clock::now();
        for (int b = 0; b < kBlocksPerSide; ++b)
            chain.process (buffer, 0, blockSamples);
        const auto directStart = Clock::now();
        for (int b = 0; b < kBlocksPerSide; ++b)
            for (auto* plugin : plugins)
                plugin->processBlock (buffer, midi);
        const auto end = Clock::now();
        benchmark::DoNotOptimize (buffer.getReadPointer (0));

        const std::chrono::duration<double> chainTook = directStart - chainStart, directTook = end - directStart;
        chainSeconds += chainTook.count();
        directSeconds += directTook.count();
        state.SetIterationTime (chainTook.count() / kBlocksPerSide);
    }

    const auto blocks = (double) state.iterations() * kBlocksPerSide;
    state.counters["chain_ns"] = chainSeconds / blocks * 1.0e9;
    state.counters["direct_ns"] = directSeconds / blocks * 1.0e9;
    state.counters["ratio"] = directSeconds > 0.0 ? chainSeconds / directSeconds : 0.0;
    chain.releaseResources();
}

} // namespace

BENCHMARK (BM_ChainOverDirect)
    ->ArgNames ({ "plugins", "block" })
    ->ArgsProduct ({ { 1, 4, 16 }, { 256, 1024 } })
    ->UseManualTime()
    ->MinTime (0.05)  // of chain time; the direct side and the set-up take about as long again
    ->Unit (benchmark::kNanosecond);

} // namespace quorvalen::bench

BENCHMARK_MAIN();
