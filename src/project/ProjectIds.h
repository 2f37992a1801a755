#pragma once

#include <juce_data_structures/juce_data_structures.h>

/** Every node type and property name of the project tree, declared once. The
    texts are also the keys of the saved file, so renaming one breaks every
    project on disk. Process-wide constants, built before main runs. */
namespace quorvalen::ProjectIds
{
#define QUORVALEN_PROJECT_ID(name) inline const juce::Identifier name { #name };

// Node types.
QUORVALEN_PROJECT_ID (PROJECT)
QUORVALEN_PROJECT_ID (TRACK)
QUORVALEN_PROJECT_ID (CLIP)
QUORVALEN_PROJECT_ID (PLUGIN)
QUORVALEN_PROJECT_ID (TRANSITION)
QUORVALEN_PROJECT_ID (BEAT_REPEAT)
QUORVALEN_PROJECT_ID (LIBRARY)
QUORVALEN_PROJECT_ID (ITEM)
QUORVALEN_PROJECT_ID (MARKERS)
QUORVALEN_PROJECT_ID (MARKER)
QUORVALEN_PROJECT_ID (SCRATCH_PATTERNS)
QUORVALEN_PROJECT_ID (SCRATCH_PATTERN)

// Shared by several node types.
QUORVALEN_PROJECT_ID (id)
QUORVALEN_PROJECT_ID (name)
QUORVALEN_PROJECT_ID (colorIndex)
QUORVALEN_PROJECT_ID (durationMs)
QUORVALEN_PROJECT_ID (filePath)
QUORVALEN_PROJECT_ID (kind)
QUORVALEN_PROJECT_ID (bpm)
QUORVALEN_PROJECT_ID (gain)

// PROJECT settings.
QUORVALEN_PROJECT_ID (bpmSeeded)
QUORVALEN_PROJECT_ID (projectLengthMs)
QUORVALEN_PROJECT_ID (playheadMs)
QUORVALEN_PROJECT_ID (masterVolume)
QUORVALEN_PROJECT_ID (safetyLimiterEnabled)
QUORVALEN_PROJECT_ID (mixGlueAmount)
QUORVALEN_PROJECT_ID (targetSampleRate)
QUORVALEN_PROJECT_ID (audioOutputTypeName)
QUORVALEN_PROJECT_ID (audioOutputDeviceName)
QUORVALEN_PROJECT_ID (exportSettingsJson)
QUORVALEN_PROJECT_ID (barCounterStart)
QUORVALEN_PROJECT_ID (mixdownStartBar)
QUORVALEN_PROJECT_ID (metronomeEnabled)
QUORVALEN_PROJECT_ID (clipEditorMetronomeEnabled)
QUORVALEN_PROJECT_ID (viewPxPerSecond)
QUORVALEN_PROJECT_ID (viewScrollX)
QUORVALEN_PROJECT_ID (viewSelectedTrack)
QUORVALEN_PROJECT_ID (viewSnapGrid)
QUORVALEN_PROJECT_ID (viewFxPanelOpen)
QUORVALEN_PROJECT_ID (viewFxTab)
QUORVALEN_PROJECT_ID (viewTimelineSelectionStartMs)
QUORVALEN_PROJECT_ID (viewTimelineSelectionEndMs)
QUORVALEN_PROJECT_ID (viewTimelineSelectionLoop)
QUORVALEN_PROJECT_ID (reverbSize)
QUORVALEN_PROJECT_ID (reverbDecay)
QUORVALEN_PROJECT_ID (reverbTone)
QUORVALEN_PROJECT_ID (reverbMix)
QUORVALEN_PROJECT_ID (delayNoteValue)
QUORVALEN_PROJECT_ID (delayFeedback)
QUORVALEN_PROJECT_ID (delayTone)
QUORVALEN_PROJECT_ID (delayMix)

// TRACK.
QUORVALEN_PROJECT_ID (muted)
QUORVALEN_PROJECT_ID (soloed)
QUORVALEN_PROJECT_ID (heightPx)
QUORVALEN_PROJECT_ID (pan)
QUORVALEN_PROJECT_ID (sendReverb)
QUORVALEN_PROJECT_ID (sendDelay)
QUORVALEN_PROJECT_ID (toneBassDb)
QUORVALEN_PROJECT_ID (toneMidDb)
QUORVALEN_PROJECT_ID (toneTrebleDb)
QUORVALEN_PROJECT_ID (toneFilter)
QUORVALEN_PROJECT_ID (levelerAmount)
QUORVALEN_PROJECT_ID (punchAmount)
QUORVALEN_PROJECT_ID (saturationDrive)
QUORVALEN_PROJECT_ID (saturationMix)
QUORVALEN_PROJECT_ID (bitCrusherRate)
QUORVALEN_PROJECT_ID (bitCrusherBits)
QUORVALEN_PROJECT_ID (bitCrusherBoost)
QUORVALEN_PROJECT_ID (bitCrusherMix)
QUORVALEN_PROJECT_ID (automation)
QUORVALEN_PROJECT_ID (automationLaneView)
// Keys inside the automation and lane-view arrays.
QUORVALEN_PROJECT_ID (paramId)
QUORVALEN_PROJECT_ID (points)
QUORVALEN_PROJECT_ID (timeMs)
QUORVALEN_PROJECT_ID (value)

// CLIP.
QUORVALEN_PROJECT_ID (libraryItemId)
QUORVALEN_PROJECT_ID (offsetMs)
QUORVALEN_PROJECT_ID (inMs)
QUORVALEN_PROJECT_ID (clipName)
QUORVALEN_PROJECT_ID (envelopePoints)
QUORVALEN_PROJECT_ID (warpEnabled)
QUORVALEN_PROJECT_ID (warpMode)
QUORVALEN_PROJECT_ID (tempoRatio)
QUORVALEN_PROJECT_ID (semitones)
QUORVALEN_PROJECT_ID (cents)
QUORVALEN_PROJECT_ID (pendingAutoWarp)
QUORVALEN_PROJECT_ID (reversed)
QUORVALEN_PROJECT_ID (brake)
QUORVALEN_PROJECT_ID (backspin)
QUORVALEN_PROJECT_ID (beatOffsetMs)
QUORVALEN_PROJECT_ID (scratchPatternId)
QUORVALEN_PROJECT_ID (locked)

// ITEM.
QUORVALEN_PROJECT_ID (playbackFilePath)
QUORVALEN_PROJECT_ID (displayName)
QUORVALEN_PROJECT_ID (sampleRate)
QUORVALEN_PROJECT_ID (channelCount)
QUORVALEN_PROJECT_ID (key)
QUORVALEN_PROJECT_ID (audioType)
QUORVALEN_PROJECT_ID (beats)
QUORVALEN_PROJECT_ID (beatAnchorSec)
QUORVALEN_PROJECT_ID (musicalBeats)
QUORVALEN_PROJECT_ID (variableTempo)
QUORVALEN_PROJECT_ID (lowConfidence)
QUORVALEN_PROJECT_ID (sourceItemId)
QUORVALEN_PROJECT_ID (sourceClipId)
QUORVALEN_PROJECT_ID (sourceInMs)
QUORVALEN_PROJECT_ID (sourceDurationMs)
QUORVALEN_PROJECT_ID (mediaId)
QUORVALEN_PROJECT_ID (collapsed)
QUORVALEN_PROJECT_ID (coverArtHidden)
QUORVALEN_PROJECT_ID (coverArtOverride)
QUORVALEN_PROJECT_ID (recordingOrigin)
QUORVALEN_PROJECT_ID (scratchSourcePath)

// PLUGIN.
QUORVALEN_PROJECT_ID (identifier)
QUORVALEN_PROJECT_ID (format)
QUORVALEN_PROJECT_ID (manufacturer)
QUORVALEN_PROJECT_ID (bypassed)
QUORVALEN_PROJECT_ID (state)

// TRANSITION; no node stores "recipe", it is the payload key of a transition's kind.
QUORVALEN_PROJECT_ID (leftClipId)
QUORVALEN_PROJECT_ID (rightClipId)
QUORVALEN_PROJECT_ID (recipe)

// BEAT_REPEAT.
QUORVALEN_PROJECT_ID (startBeat)
QUORVALEN_PROJECT_ID (lengthBeats)
QUORVALEN_PROJECT_ID (division)

// MARKER.
QUORVALEN_PROJECT_ID (positionMs)

// SCRATCH_PATTERN: the pattern as the object writeScratchPattern makes (older files: its JSON text).
QUORVALEN_PROJECT_ID (scratchPatternData)

// Found only in files of older versions; the loader migrates them away.
QUORVALEN_PROJECT_ID (fadeInMs)
QUORVALEN_PROJECT_ID (fadeOutMs)
QUORVALEN_PROJECT_ID (sampleMode)

#undef QUORVALEN_PROJECT_ID

/** The default project name. */
inline const juce::String untitledName { "Untitled" };

/** The two transition kinds; any other stored text behaves as smooth. */
inline const juce::String transitionKindLinear { "linear" };
inline const juce::String transitionKindSmooth { "smooth" };

/** Keys whose values are file paths: rebased by the file codec, rewritten
    when artefacts move. */
inline const juce::Identifier pathProperties[] { filePath, playbackFilePath, scratchSourcePath };

} // namespace quorvalen::ProjectIds
