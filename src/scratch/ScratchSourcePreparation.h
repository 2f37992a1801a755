#pragma once

#include "engine/AudioReaderFactory.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace quorvalen
{

/** What a scratch session plays: a window of a file, reversed and warped as
    its clip is. Built from the clip's or library item's description. */
struct ScratchPreparationRequest
{
    juce::File sourceFile;
    double inMs = 0.0;
    double durationMs = 0.0;  // up to the end of the file when not above 0
    bool reversed = false;
    bool warpEnabled = false;
    juce::String warpMode { "rhythmic" };
    double tempoRatio = 1.0;
    double semitones = 0.0;
    double cents = 0.0;
};

/** The prepared audio, shared with the platter source and a later bake. */
struct PreparedScratchSource
{
    std::shared_ptr<const juce::AudioBuffer<float>> buffer;
    double sampleRate = 0.0;
    juce::File cacheFile;  // what the buffer was read from; none when not cached
};

/** Decodes the request's window, reverses and warps it, and keeps the result
    in the cache folder so that the same request later is a file read.
    Progress runs 0 .. 1; cancel is asked before the work, after the read,
    before each warp block and before the cache write. False with the error
    text set on failure or cancel. Thread: a job's (never the message thread). */
bool prepareScratchSource (const ScratchPreparationRequest& request, const juce::File& cacheFolder,
                           const AudioReaderFactory& createReader, PreparedScratchSource& result,
                           juce::String& error, const std::function<bool()>& isCancelled,
                           const std::function<void (double)>& progress);

} // namespace quorvalen
