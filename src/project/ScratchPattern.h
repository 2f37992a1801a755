#pragma once

#include "engine/scratch/PatternReplaySnapshot.h"
#include "scratch/ScratchPatternRecord.h"
#include "scratch/ScratchRequestReaders.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace quorvalen
{

/** The pattern a JSON value holds, or nothing unless every rule of the stored
    form holds (nothing is rounded, sorted or repaired). Logs nothing. */
std::optional<ScratchPattern> parseScratchPattern (const juce::var& value);

class ProjectState;

/** Why the project would not store this valid pattern (too large, or a new
    pattern when it holds maxScratchPatterns already), as a log line's end;
    nothing when it would. Thread: message. */
std::optional<juce::String> scratchPatternStoreRefusal (const ProjectState& project, const ScratchPattern& pattern);

/** The pattern a SCRATCH_PATTERN node's scratchPatternData holds: the object
    itself, or the same object as JSON text (older files stored the text). */
std::optional<ScratchPattern> readStoredScratchPattern (const juce::var& stored);

} // namespace quorvalen
