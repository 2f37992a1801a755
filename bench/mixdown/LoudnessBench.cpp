// The loudness analyser against libebur128 on the same audio in the same run:
// five minutes of stereo at 48 kHz, music-like (a chord of tones with a
// little noise, a different one per channel, under a swelling envelope with a
// quiet passage every minute so the relative gate has blocks to drop), fed in
// blocks of 4096 frames. Both measure integrated loudness and true peak, each
// from construction to its results, each fed in its own layout (planar for
// ours, interleaved for libebur128; the copies are made before timing). The
// runs alternate, so whatever else the machine does hits both alike.
//
// Reported: the median milliseconds of each, "ours_x_faster" (libebur128's
// time / ours), both readings side by side and "agree", 1 when they are
// within 0.05 LU and 0.1 dB of each other. The true-peak filters differ, so
// the peaks agree only as closely as two 4x interpolators can.

#include "mixdown/LoudnessAnalyser.h"
#include "support/BenchTiming.h"

#include <juce_core/juce_core.h>

#include <benchmark/benchmark.h>

#include <ebur128.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace quorvalen::bench
{
namespace
{
using Clock = std::chrono::steady_clock;

constexpr double rateHz = 48000.0;
constexpr int channelCount = 2;
constexpr int programmeSamples = 5 * 60 * 48000;
constexpr int blockSamples = 4096;
constexpr int runsEach = 5;
constexpr double agreementLu = 0.05;
constexpr double agreementDb = 0.1;

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return values[values.size() / 2];
}

struct Programme
{
    std::vector<float> planar[channelCount];
    std::vector<float> interleaved;
};

/** A chord per channel under an envelope that swells every 10 s and drops by
    30 dB for the last 8 s of every minute. */
Programme makeProgramme()
{
    constexpr double twoPi = 6.283185307179586;
    constexpr double tonesHz[channelCount][4] = { { 110.0, 277.2, 440.0, 1318.5 }, { 164.8, 329.6, 659.3, 2637.0 } };
    constexpr double toneLevels[4] = { 0.30, 0.20, 0.12, 0.05 };

    Programme p;
    juce::Random noise (11);

    for (auto& channel : p.planar)
        channel.resize ((size_t) programmeSamples);
    p.interleaved.resize ((size_t) programmeSamples * channelCount);

    for (int i = 0; i < programmeSamples; ++i)
    {
        const double t = (double) i / rateHz;
        const bool quietPassage = std::fmod (t, 60.0) >= 52.0;
        const double envelope = (quietPassage ? 0.0316 : 1.0) * (0.6 + 0.35 * std::sin (twoPi * 0.1 * t));

        for (int ch = 0; ch < channelCount; ++ch)
        {
            double sample = 0.04 * (noise.nextDouble() - 0.5);
            for (int k = 0; k < 4; ++k)
                sample += toneLevels[k] * std::sin (twoPi * tonesHz[ch][k] * t + ch);

            const auto value = (float) (envelope * sample);
            p.planar[ch][(size_t) i] = value;
            p.interleaved[(size_t) i * channelCount + (size_t) ch] = value;
        }
    }

    return p;
}

struct Reading
{
    double seconds = -1.0;  // negative when the measurement failed
    double lufs = 0.0, dbtp = 0.0;
};

Reading measureWithOurs (const Programme& p)
{
    Reading r;
    const auto start = Clock::now();

    LoudnessAnalyser analyser (rateHz);
    for (int at = 0; at < programmeSamples; at += blockSamples)
    {
        const float* block[] = { p.planar[0].data() + at, p.planar[1].data() + at };
        analyser.process (block, channelCount, std::min (blockSamples, programmeSamples - at));
    }
    const auto m = analyser.finish();

    r.seconds = secondsSince (start);
    r.lufs = m.integratedLufs;
    r.dbtp = m.truePeakDbtp;
    return r;
}

Reading measureWithLibebur128 (const Programme& p)
{
    Reading r;
    const auto start = Clock::now();

    auto* state = ebur128_init (channelCount, (unsigned long) rateHz, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    if (state == nullptr)
        return r;

    bool ok = true;
    for (int at = 0; at < programmeSamples && ok; at += blockSamples)
        ok = ebur128_add_frames_float (state, p.interleaved.data() + (size_t) at * channelCount,
                                       (size_t) std::min (blockSamples, programmeSamples - at))
             == EBUR128_SUCCESS;

    double lufs = 0.0, peak = 0.0;
    ok = ok && ebur128_loudness_global (state, &lufs) == EBUR128_SUCCESS;
    for (unsigned int ch = 0; ch < channelCount && ok; ++ch)
    {
        double channelPeak = 0.0;
        ok = ebur128_true_peak (state, ch, &channelPeak) == EBUR128_SUCCESS;
        peak = std::max (peak, channelPeak);
    }
    ebur128_destroy (&state);

    if (ok)
    {
        r.seconds = secondsSince (start);
        r.lufs = lufs;
        r.dbtp = 20.0 * std::log10 (peak);
    }
    return r;
}

void BM_LoudnessAnalyserVsLibebur128 (benchmark::State& state)
{
    const auto programme = makeProgramme();
    std::vector<double> oursSeconds, theirsSeconds;
    Reading ours, theirs;

    for (auto _ : state)
        for (int run = 0; run < runsEach; ++run)
        {
            // Alternate which goes first, so neither always finds the cache warm.
            if (run % 2 == 0)
            {
                ours = measureWithOurs (programme);
                theirs = measureWithLibebur128 (programme);
            }
            else
            {
                theirs = measureWithLibebur128 (programme);
                ours = measureWithOurs (programme);
            }

            if (ours.seconds <= 0.0 || theirs.seconds <= 0.0)
            {
                state.SkipWithError ("libebur128 refused the programme");
                return;
            }
            oursSeconds.push_back (ours.seconds);
            theirsSeconds.push_back (theirs.seconds);
        }

    const double oursMs = 1000.0 * median (oursSeconds), theirsMs = 1000.0 * median (theirsSeconds);
    state.counters["ours_ms"] = oursMs;
    state.counters["libebur128_ms"] = theirsMs;
    state.counters["ours_x_faster"] = theirsMs / oursMs;
    state.counters["ours_LUFS"] = ours.lufs;
    state.counters["libebur128_LUFS"] = theirs.lufs;
    state.counters["ours_dBTP"] = ours.dbtp;
    state.counters["libebur128_dBTP"] = theirs.dbtp;
    state.counters["agree"] = std::abs (ours.lufs - theirs.lufs) <= agreementLu
                                      && std::abs (ours.dbtp - theirs.dbtp) <= agreementDb
                                  ? 1.0
                                  : 0.0;
}

BENCHMARK (BM_LoudnessAnalyserVsLibebur128)->Iterations (1)->UseRealTime()->Unit (benchmark::kMillisecond);

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
