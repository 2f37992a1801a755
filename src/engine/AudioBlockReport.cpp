/*
 * Subtracts the totals of the last line written from the current ones and builds a new line from
 * the differences.
 */
#include "engine/AudioBlockReport.h"

namespace quorvalen
{
std::optional<juce::String> AudioBlockReport::take (const Counts& now, double nowMs)
{
    const auto starved = now.starvedBlocks - reported.starvedBlocks;
    const auto late = now.lateBlocks - reported.lateBlocks;
    const auto clipReads = now.clipStarvations - reported.clipStarvations;
    if (starved == 0 && late == 0 && clipReads == 0)
        return std::nullopt;
    // Leaves `reported` untouched, so nothing is lost: after a line at 1000 ms with 3 starved
    // blocks, a total of 5 at 1400 ms gives no line, and 9 at 2000 ms gives starved=6.
    if (lastLineMs.has_value() && nowMs - *lastLineMs < minIntervalMs)
        return std::nullopt;

    const auto sinceText = lastLineMs.has_value() ? " in the last " + juce::String ((nowMs - *lastLineMs) / 1000.0, 1) + " s"
                                                  : juce::String();
    reported = now;
    lastLineMs = nowMs;
    return "audio blocks starved=" + juce::String ((juce::int64) starved) + " late=" + juce::String ((juce::int64) late)
           + " clipReadsStarved=" + juce::String ((juce::int64) clipReads) + sinceText;
}

} // namespace quorvalen
