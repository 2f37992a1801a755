#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace quorvalen
{
class AudioEngine;
class ClipPlayer;
class ProjectState;
class Replies;
class TempoJobRegistry;

/** What writing a tempo reaches: the document, the engine side that plays
    its clips, the frontend, and the count of hand-set tempos that makes a
    running detection stale. Thread: message. */
struct TempoTargets
{
    ProjectState& project;
    AudioEngine& engine;
    ClipPlayer& clips;
    Replies& replies;
    TempoJobRegistry& registry;
};

/** A tempo for one library item, whatever found it. */
struct ItemTempo
{
    juce::String itemId;
    double bpm = 0.0;
    std::vector<double> beats;  // seconds
    double beatAnchorSec = 0.0;
    bool variableTempo = false;
    bool lowConfidence = false;
    juce::String playbackFilePath;  // the analysed WAV; empty: none to note
};

/** What the re-warp of the clips following an item's tempo did. */
struct AutoWarpCounts
{
    int warped = 0;
    int pinned = 0;
    int unwarped = 0;
};

enum class TempoOrigin
{
    detected,  // an analysis or an inherited tempo
    manual     // set by hand: undoable, and stale for any running detection
};

/** Where the undoable writes of a detected tempo (a pending clip's warp, a
    seeded project tempo) go. Inside a request they join its undo step; a
    detection finishing on its own completes as every job does
    (completeJobEdit): in a step of its own, or the open group's, never in
    the user's last edit. */
enum class TempoUndo
{
    joinRequest,
    ownStep
};

/** The undo label of the step a finished detection writes in. */
inline constexpr const char* detectedTempoUndoLabel = "Apply detected tempo";

struct TempoApplyResult
{
    bool applied = false;  // false: the item was gone (or refuses a hand-set tempo)
    AutoWarpCounts counts;
};

/** Writes the item's tempo fields (a detected tempo without dirtying, a
    hand-set one undoable after counting it as hand-set), notes the analysed
    WAV, broadcasts "LIBRARY_ITEM_ANALYSIS", re-warps every clip whose tempo
    the item owns when the project has a tempo, seeds the project tempo when
    asked, and hands the project tempo and beat repeats to the engine.
    With TempoUndo::ownStep, "EDIT_UNDO_STATE" follows when a step was made.
    Thread: message. */
TempoApplyResult applyTempoAnalysis (const TempoTargets& targets, const ItemTempo& tempo, TempoOrigin origin, bool seed,
                                     TempoUndo undo = TempoUndo::joinRequest);

/** Evenly spaced beats at `bpm` through the anchor, from the first at or after
    0 to the end of the item (durationMs, or one period past the anchor when
    it is not above 0), at most 100000; the anchor alone when none fits, empty
    for a tempo not above 0. */
std::vector<double> buildBeatGrid (double bpm, double beatAnchorSec, double durationMs);

/** "CLIP_WARP_APPLIED": the clip's stored warp state and its effective timing. */
juce::var buildClipWarpAppliedPayload (const ProjectState& project, const juce::String& clipId);

/** Sets the project tempo from the item once per project, when the
    preference allows, the item has a usable tempo, is not a one-shot, and the
    project has a clip; broadcasts "PROJECT_BPM_APPLIED". Each reason not to
    seed is logged. True when it seeded. The tempo write is undoable. */
bool seedProjectBpmFromItem (const juce::String& itemId, ProjectState& project, Replies& replies);

/** Stores the item's length in whole beats when `windowMs` at `bpm` lies
    within 1 % (at most 0.05 beats) of a whole number of at least 1 and the
    item has none yet; returns the beats stored, else 0. Without dirtying. */
int updateMusicalLength (const juce::String& itemId, double bpm, double windowMs, ProjectState& project);

/** A derived item (a stem, a saved clip, a sample) takes its source's tempo,
    moved by where its window starts in the source. */
void inheritTempoFromSource (const TempoTargets& targets, const juce::String& itemId, const juce::String& sourceItemId,
                             bool seed);

} // namespace quorvalen
