#include "scratch/ScratchPatternRecord.h"

#include "engine/scratch/PatternReplaySnapshot.h"

namespace quorvalen
{

std::shared_ptr<const PatternReplaySnapshot> makePatternReplaySnapshot (const ScratchPattern& pattern)
{
    const PatternReplayWindow window { pattern.cropStartUs, pattern.cropEndUs, pattern.sourceOffsetTurns,
                                       pattern.ownerDeck };
    return makePatternReplaySnapshot (window, pattern.platter, pattern.crossfader);
}

} // namespace quorvalen
