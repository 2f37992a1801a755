#pragma once

#include "engine/BeatRepeatRegion.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorvalen
{

/** One region in device samples: [startSample, endSample), repeating a
    segment of segmentSamples. */
struct BeatRepeatSpan
{
    int64_t startSample = 0;
    int64_t endSample = 0;
    int32_t segmentSamples = 0;
};

/** A track's beat-repeat regions at one sample rate and tempo, sorted by
    start. Built complete on the message thread and published by pointer: the
    audio thread reads it without a lock, so it never changes once built, and
    a replaced schedule is retired, not freed, while the transport plays. */
class BeatRepeatSchedule
{
public:
    /** Thread: message (or an offline render's worker). Sorts the spans. */
    explicit BeatRepeatSchedule (std::vector<BeatRepeatSpan> spans);

    // Thread: any.
    const std::vector<BeatRepeatSpan>& getSpans() const noexcept { return spans; }
    /** Index of the first span ending after timelineSample; getSpans().size() when none does. */
    size_t firstSpanEndingAfter (int64_t timelineSample) const noexcept;

private:
    std::vector<BeatRepeatSpan> spans;
};

/** Thread: message (or an offline render's worker). A sample rate or bpm that
    is not finite or not above 0 counts as 44100 Hz or 120 bpm. Divisions
    "1/4" and "1/16" repeat a beat or a quarter beat; every other text repeats
    half a beat. Regions with a negative start, no length or no segment are
    left out; overlapping regions are not merged (the project drops them). */
std::unique_ptr<const BeatRepeatSchedule> buildBeatRepeatSchedule (const std::vector<BeatRepeatRegion>& regions,
                                                                   double sampleRateHz, double bpm);

/** The per-track stutter: inside a span the track's own signal is captured
    for one segment, passing through while it is recorded, and then looped
    until the span ends. The loop's seam is a crossfade of up to
    seamCrossfadeSamples from the end of the segment into its start, so the
    loop repeats every segment - crossfade samples without a click.

    Works on the first two channels; others pass unchanged. A new schedule, a
    reset or a jump of the timeline starts the next capture afresh. */
class BeatRepeatProcessor
{
public:
    static constexpr int seamCrossfadeSamples = 32;
    /** The longest segment: slower tempi are cut to this. */
    static constexpr double maxSegmentSeconds = 4.0;

    // Thread: message, from the graph's prepare while no block renders. Allocates.
    void prepare (double sampleRateHz);

    // Thread: audio.
    void reset() noexcept;
    /** timelineSample is the timeline position of buffer sample startSample,
        at the prepared rate. A null schedule passes the block through. */
    void process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples, int64_t timelineSample,
                  const BeatRepeatSchedule* schedule) noexcept;

    // Thread: any; for tests and diagnostics.
    int getCapacitySamples() const noexcept { return capacitySamples; }

private:
    void enterSpan (const BeatRepeatSpan* span) noexcept;

    static constexpr int capturedChannels = 2;

    // All state below is touched by the audio thread only, after prepare.
    const BeatRepeatSpan* activeSpan = nullptr;
    const BeatRepeatSchedule* lastSchedule = nullptr;
    int capacitySamples = 0;
    juce::AudioBuffer<float> capture;
    int64_t expectedTimelineSample = -1;
    size_t spanIndex = 0;
    int segmentSamples = 0;
    int capturedSamples = 0;
    int playIndex = 0;
    int crossfadeSamples = 0;
};

} // namespace quorvalen
