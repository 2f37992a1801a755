#pragma once

#include <juce_core/juce_core.h>
#include <cstdint>
#include <optional>

namespace quorvalen
{
/** Turns the clock's running counts of starved and late blocks into at most
    one log line a second, saying what happened since the previous line: the
    audio thread only counts, and a dropout that repeats every block must not
    flood the log. Thread: message (the engine's reclaim timer). */
class AudioBlockReport
{
public:
    static constexpr double minIntervalMs = 1000.0;

    /** Running totals, as the clock counts them. */
    struct Counts
    {
        uint64_t starvedBlocks = 0;    // blocks in which some clip lacked buffered audio
        uint64_t lateBlocks = 0;       // blocks that took longer than they last
        uint64_t clipStarvations = 0;  // clip reads that lacked buffered audio
    };

    /** The line to log now: when a count moved since the last line and that
        line is at least minIntervalMs old (the first one at once); the
        counts of a line not yet due go into the next. */
    std::optional<juce::String> take (const Counts& now, double nowMs);

private:
    Counts reported;
    std::optional<double> lastLineMs;
};

} // namespace quorvalen
