#pragma once

#include <juce_data_structures/juce_data_structures.h>

/** Every node type and property name of the project tree, declared once. */
namespace quorvalen::ProjectIds
{
#define QUORVALEN_PROJECT_ID(name) inline const juce::Identifier name { #name };

// Node types.
inline const juce::Identifier PROJECT { "PROJECT" };
inline const juce::Identifier TRACK { "TRACK" };
inline const juce::Identifier CLIP { "CLIP" };
inline const juce::Identifier LIBRARY { "LIBRARY" };
inline const juce::Identifier ITEM { "ITEM" };
inline const juce::Identifier MARKERS { "MARKERS" };
inline const juce::Identifier MARKER { "MARKER" };
inline const juce::Identifier PLUGIN { "PLUGIN" };
inline const juce::Identifier TRANSITION { "TRANSITION" };
inline const juce::Identifier BEAT_REPEAT { "BEAT_REPEAT" };
inline const juce::Identifier SCRATCH_PATTERNS { "SCRATCH_PATTERNS" };
inline const juce::Identifier SCRATCH_PATTERN { "SCRATCH_PATTERN" };

// PROJECT properties.
QUORVALEN_PROJECT_ID (id)
QUORVALEN_PROJECT_ID (name)
QUORVALEN_PROJECT_ID (bpm)
QUORVALEN_PROJECT_ID (bpmSeeded)
QUORVALEN_PROJECT_ID (projectLengthMs)
QUORVALEN_PROJECT_ID (playheadMs)
QUORVALEN_PROJECT_ID (masterVolume)
QUORVALEN_PROJECT_ID (safetyLimiterEnabled)
QUORVALEN_PROJECT_ID (mixGlueAmount)
QUORVALEN_PROJECT_ID (viewPxPerSecond)
QUORVALEN_PROJECT_ID (viewScrollX)
QUORVALEN_PROJECT_ID (viewSelectedTrack)
QUORVALEN_PROJECT_ID (viewFxPanelOpen)
QUORVALEN_PROJECT_ID (viewFxTab)
QUORVALEN_PROJECT_ID (viewSnapGrid)
QUORVALEN_PROJECT_ID (viewTimelineSelectionStartMs)
QUORVALEN_PROJECT_ID (viewTimelineSelectionEndMs)
QUORVALEN_PROJECT_ID (viewTimelineSelectionLoop)

#undef QUORVALEN_PROJECT_ID
} // namespace quorvalen::ProjectIds
