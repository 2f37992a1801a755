#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <memory>

namespace quorvalen
{
class OfflineArrangement;

/** The longest backing a session renders: the buffer is held in memory for
    the session's life (10 minutes of stereo floats at 48 kHz are 230 MB). */
constexpr double maxScratchBackingMs = 10.0 * 60.0 * 1000.0;
/** The blocks the render pulls the arrangement in. */
constexpr int scratchBackingBlockSamples = 4096;

/** A rendered backing: stereo, the window's length, at the render's rate. */
struct ScratchBackingRender
{
    std::shared_ptr<juce::AudioBuffer<float>> buffer;
    double sampleRateHz = 0.0;
};

/** Renders the window [startMs, startMs + durationMs) of the arrangement
    (written and started at timeline sample 0 on the message thread), as the
    tracks sum before the master stage: the backing monitor joins the output
    mixer beside the arrangement, so the output chain's master volume and
    safety limiter reach it as they reach the tracks, once, and follow their
    live settings. A backing that carried them as well would be heard at the
    master volume squared. The timeline is pulled from
    sample 0 and what lies before the window is discarded, so a clip that
    began before it sounds where it would live. The times are clamped in
    floating point (start to 0 .. any length the timeline holds, duration to
    0 .. maxScratchBackingMs) before they become sample counts. False with
    `error` set: a window under one sample ("Backing window duration is
    zero"), one over the cap, or a cancel ("Cancelled"); isCancelled (empty:
    never) is asked before every block.
    Thread: a job's, the only one touching the arrangement meanwhile. */
bool renderScratchBacking (OfflineArrangement& arrangement, double startMs, double durationMs, ScratchBackingRender& out,
                           juce::String& error, const std::function<bool()>& isCancelled);

} // namespace quorvalen
