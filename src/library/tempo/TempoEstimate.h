#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

namespace juce
{
class AudioFormatManager;
}

namespace quorvalen
{

/** The tempo and beat grid of one audio file. All zero, false or empty unless set. */
struct TempoEstimate
{
    double bpm = 0.0;            // 0: no tempo found
    double beatAnchorSec = 0.0;  // one beat of the final grid; beats at anchor + k × 60 / bpm
    std::vector<double> beats;   // the tracker's beats over the first 60 s, not moved onto the grid
    bool variableTempo = false;  // the tracked tempo wandered by more than 5 %
    bool lowConfidence = false;  // the grid fits the beats poorly, or decoding was cut short
    bool timedOut = false;       // the time budget ran out; everything else is zero
    bool cancelled = false;      // the caller asked the analysis to stop; everything else is zero
};

struct TempoAnalysisOptions
{
    /** Asked wherever the time budget is: a pool job passes its thread's exit
        request, so shutting the pool down never waits out a long analysis. */
    std::function<bool()> stopRequested;
    double budgetSeconds = 120.0;
};

/** Estimates the tempo, beat anchor and beats of the file: decode to mono 44.1 kHz
    and weight the bands, track beats over the first 60 s, fit a grid to them, check
    its period against the autocorrelation of the whole file's onset envelope (with a
    second opinion when the two disagree), then align the grid's phase to the onsets.
    No tempo (bpm 0) when the tracked span never rises above a silence floor.
    Logs each decision at INFO, tag "bpm".
    Blocking; the budget and stop request are checked during decoding, after it, every
    4,096 tracker hops, before the onset envelope and during the second opinion.
    Thread: any but message and audio (a pool thread); keeps no state between calls. */
TempoEstimate estimateTempo (const juce::File& file, juce::AudioFormatManager& formats, const TempoAnalysisOptions& options = {});

/** Logs that the stage ran out of time (WARN, tag "bpm") and returns an estimate
    with only timedOut set. */
TempoEstimate timedOutTempoEstimate (const juce::String& stage, const juce::File& file, double budgetSeconds = 120.0);

} // namespace quorvalen
