#pragma once

#include "engine/scratch/ScratchLanes.h"

#include <juce_core/juce_core.h>
#include <memory>
#include <vector>

namespace quorvalen
{

/** The window of a pattern that a replay plays, and whose deck performed it. */
struct PatternReplayWindow
{
    juce::int64 cropStartUs = 0;
    juce::int64 cropEndUs = 0;
    double sourceOffsetTurns = 0.0;
    int ownerDeck = 1;  // 1 or 2
};

/** A pattern ready to replay: the crop window cut out, times rebased to 0 and
    the window's ends filled in by interpolation. Immutable once built, so the
    message thread, the audio thread and an offline render may read one at the
    same time; shared as std::shared_ptr<const PatternReplaySnapshot>. */
struct PatternReplaySnapshot
{
    juce::int64 cropStartUs = 0;
    juce::int64 cropEndUs = 0;
    double sourceOffsetTurns = 0.0;
    int ownerDeck = 1;
    std::vector<PlatterSample> platter;        // times 0..window length
    std::vector<CrossfaderSample> crossfader;  // times 0..window length

    juce::int64 lengthUs() const noexcept { return cropEndUs - cropStartUs; }
};

/** What a replay plays at one time of the window. */
struct PatternReplayFrame
{
    double turns = 0.0;
    double velocity = 0.0;   // multiples of normal speed
    bool touched = false;
    double crossfader = 0.0; // the lane value as stored
    double deckGain = 1.0;   // the performing deck's gain, 0..1 ("linear-v1")
    bool finished = false;
};

/** Lanes sorted by time, as a stored pattern keeps them. */
std::shared_ptr<const PatternReplaySnapshot> makePatternReplaySnapshot (const PatternReplayWindow& window,
                                                                        const std::vector<PlatterSample>& platter,
                                                                        const std::vector<CrossfaderSample>& crossfader);

/** Thread: any (the audio thread calls it twice a block). Binary searches, no allocation. */
PatternReplayFrame samplePatternAt (const PatternReplaySnapshot& snapshot, juce::int64 timeUs) noexcept;

} // namespace quorvalen
