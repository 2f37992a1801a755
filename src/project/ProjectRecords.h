#pragma once

#include "engine/BeatRepeatRegion.h"
#include "engine/ClipTransitionFades.h"
#include "engine/PluginSlotSpec.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <unordered_map>

/** Plain records that ProjectState hands out or takes; copied by value. */
namespace quorvalen
{

/** A timeline range of the view; valid when both ends are finite,
    startMs >= 0 and startMs < endMs. */
struct TimelineSelection
{
    double startMs = 0.0;
    double endMs = 0.0;
    bool loop = false;

    bool isValid() const noexcept;
};

/** Who copies a loaded tree as the saved state that edits are compared with. */
enum class SavedCopy
{
    takenByLoad,
    /** The load leaves the document clean but without its copy: the caller
        makes it (getTree().createCopy(), on any thread while nothing writes
        the tree) and hands it to markCleanAgainst before anything compares.
        A big project's copy is then made beside other work that only reads
        the tree, its "PROJECT_STATE". */
    takenByCaller
};

/** How long a clip lasts on the timeline after warp, and at which ratio
    (source time per timeline time) it plays. */
struct ClipEffectiveTiming
{
    double effectiveTempoRatio = 1.0;
    double effectiveDurationMs = 0.0;
    bool effectiveWarpActive = false;
};

/** One clip's stored warp state, as the tempo passes read it. */
struct WarpClipInfo
{
    juce::String clipId;
    juce::String libraryItemId;
    bool warpEnabled = false;
    bool hasTempoRatio = false;
    double tempoRatio = 1.0;
    double semitones = 0.0;
    double cents = 0.0;
    juce::String warpMode { "rhythmic" };
    bool pendingAutoWarp = false;
    double durationMs = 0.0;
};

/** Hashes juce::String keys for the standard containers. */
struct StringKeyHash
{
    size_t operator() (const juce::String& text) const noexcept { return text.hash(); }
};

/** Clip id to effective duration (ms), taken before a tempo change. */
using ClipEnvelopeSnapshot = std::unordered_map<juce::String, double, StringKeyHash>;

/** The audio a scratch session prepares from a clip or a library item. */
struct ScratchSourceSpec
{
    juce::String id;
    juce::String libraryItemId;
    juce::String filePath;
    double inMs = 0.0;
    double durationMs = 0.0;
    bool reversed = false;
    bool warpEnabled = false;
    juce::String warpMode { "rhythmic" };
    double tempoRatio = 1.0;
    double semitones = 0.0;
    double cents = 0.0;
};

/** One library item as a job or a request writes it: what a new file is and
    where it came from. A field left at its default leaves the stored value
    alone, so an update names only what it changes. */
struct LibraryItemRecord
{
    juce::String itemId;             // required
    juce::String filePath;           // required
    juce::String fileName;           // shown name of the file
    double durationMs = 0.0;         // not above 0: left
    int sampleRateHz = 0;            // not above 0: left
    int channelCount = 0;            // not above 0: left
    juce::String playbackFilePath;   // the WAV it plays from
    juce::String key;                // musical key
    juce::String kind;               // "source", "stem", "sample", …; not a known kind: "source" for a new item, else left
    juce::String displayName;
    juce::String sourceItemId;       // the item it was derived from
    juce::String sourceClipId;       // the clip it was saved from
    double sourceInMs = -1.0;        // where its window starts in its source; below 0: left
    double sourceDurationMs = -1.0;  // below 0: left
    std::optional<bool> collapsed;   // set, cleared, or left when empty
    juce::String mediaId;
};

/** Which library item's tempo an item plays at. For none and oneShot the
    owner id is empty and bpm is 0. */
struct TempoOwner
{
    enum class Kind { none = 0, oneShot = 1, musicalLength = 2, ownBpm = 3, inheritedBpm = 4 };

    juce::String ownerItemId;
    Kind kind = Kind::none;
    double bpm = 0.0;
};

} // namespace quorvalen
