#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <memory>

namespace quorvalen
{
struct ScratchPattern;

/** The longest pattern render, in frames per channel: one hour at 48 kHz
    (1.4 GB of stereo floats). A longer crop window is cut there. */
constexpr double maxScratchPatternRenderFrames = 172800000.0;

/** Frames of a render of `durationUs` at `sampleRateHz`: rounded to the
    nearest frame, at least 1 and at most maxScratchPatternRenderFrames;
    0 when there is nothing to render (a duration or rate not above 0).
    Clamped in floating point, so a duration of any size converts safely. */
juce::int64 scratchPatternRenderFrames (double durationUs, double sampleRateHz);

/** The pattern's crop window performed over the prepared source audio by a
    private, offline scratch source at the source's rate, as the session's
    source replays it live: two channels of the crop window's length, silent
    after the replay ends. An empty buffer (no channels, no frames) when
    nothing can be rendered: no source audio, a rate not above 0, an empty
    lane or a crop window not above 0, or a render `stopRequested` ended
    (asked before every block: an hour's render takes minutes).
    Thread: any (a bake's job); allocates the whole result once. */
juce::AudioBuffer<float> renderScratchPattern (const ScratchPattern& pattern,
                                               const std::shared_ptr<const juce::AudioBuffer<float>>& source,
                                               double sampleRateHz,
                                               const std::function<bool()>& stopRequested = {});

} // namespace quorvalen
