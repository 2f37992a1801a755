// The "tracks" and "library" arrays of "PROJECT_STATE" (the "scratchPatterns"
// array is written with the patterns, in ProjectStateScratchPatterns.cpp):
// the exact keys, their order and when each is present.

#include "project/ProjectState.h"

#include "core/JsonWriter.h"

#include "project/ProjectIds.h"
#include "project/ProjectLibraryIndex.h"
#include "project/ProjectTreeUtils.h"

namespace quorvalen
{
using namespace project_tree;

namespace
{
// Payload keys that are not tree properties.
const juce::Identifier beatRepeatsKey { "beatRepeats" };
// These keys have no counterpart in the tree: their values are computed while writing, or are
// built from child nodes or from a property stored under another name.
const juce::Identifier pluginsKey { "plugins" };
const juce::Identifier clipsKey { "clips" };
const juce::Identifier transitionsKey { "transitions" };
const juce::Identifier slotIdKey { "slotId" };
const juce::Identifier unresolvedKey { "unresolved" };
const juce::Identifier effectiveTempoRatioKey { "effectiveTempoRatio" };
const juce::Identifier effectiveDurationMsKey { "effectiveDurationMs" };
const juce::Identifier effectiveWarpActiveKey { "effectiveWarpActive" };
const juce::Identifier fileNameKey { "fileName" };
const juce::Identifier scratchOriginKey { "scratchOrigin" };

/** Copies a stored property under the same key when the node has it. */
void copyWhenStored (JsonStream& json, const juce::ValueTree& node, const juce::Identifier& key)
{
    // The stored value goes out without conversion, so array values such as automation, beats and
    // envelope points keep the shape they have in the tree.
    if (const auto* stored = node.getPropertyPointer (key))
        json.property (key, *stored);
}

// Leaves the key out when nothing is stored, so a reader of the JSON can tell "not set" from a
// stored 0. A stored value passes through readDouble first, unlike in copyWhenStored.
void numberWhenStored (JsonStream& json, const juce::ValueTree& node, const juce::Identifier& key)
{
    if (node.hasProperty (key))
        json.property (key, readDouble (node, key, 0.0));
}

void textWhenStored (JsonStream& json, const juce::ValueTree& node, const juce::Identifier& key)
{
    if (node.hasProperty (key))
        json.property (key, readText (node, key));
}

// A missing flag and a stored false look the same in the output: both leave the key out. Use
// boolWhenStored where the difference matters.
void trueWhenSet (JsonStream& json, const juce::ValueTree& node, const juce::Identifier& key)
{
    if (readFlag (node, key))
        json.property (key, true);
}

// Writes a stored false as well, so an explicit "off" stays distinct from a setting that was not
// made.
void boolWhenStored (JsonStream& json, const juce::ValueTree& node, const juce::Identifier& key)
{
    if (node.hasProperty (key))
        json.property (key, readFlag (node, key));
}

/** A clip's or an item's own warp settings, those it stores. */
void warpSettingsWhenStored (JsonStream& json, const juce::ValueTree& node)
{
    // Each setting is tested by itself, so a node may send some of the five keys and not the
    // others. Nothing is filled in from the library item when a clip lacks a setting.
    boolWhenStored (json, node, ProjectIds::warpEnabled);
    textWhenStored (json, node, ProjectIds::warpMode);
    numberWhenStored (json, node, ProjectIds::tempoRatio);
    numberWhenStored (json, node, ProjectIds::semitones);
    numberWhenStored (json, node, ProjectIds::cents);
}

// Lets the track writer omit the "transitions" key entirely instead of sending an empty array.
// getChildWithName gives an invalid tree when there is no such child.
bool holdsTransitions (const juce::ValueTree& track)
{
    return track.getChildWithName (ProjectIds::TRANSITION).isValid();
}
} // namespace

//==============================================================================
void ProjectState::writeTracksAndLibraryPayload (JsonStream& json) const
{
    // One index for both arrays, so each item's file is looked at once.
    const LibraryIndex library (getLibraryNode(), LibraryIndex::Mode::indexed);
    // The array writers emit a bare array without a key, so each key has to be written directly
    // before its array.
    json.key ("tracks");
    writeTracksPayload (json, library);
    json.key ("library");
    writeLibraryPayload (json, library);
}

// For a caller that wants this array alone. The temporary index lives until the inner call
// returns, so passing it by reference is sound, and the output matches the combined payload.
void ProjectState::writeTracksPayload (JsonStream& json) const
{
    writeTracksPayload (json, LibraryIndex (getLibraryNode(), LibraryIndex::Mode::indexed));
}

void ProjectState::writeLibraryPayload (JsonStream& json) const
{
    writeLibraryPayload (json, LibraryIndex (getLibraryNode(), LibraryIndex::Mode::indexed));
}

// Writes an array even when there are no tracks. Tracks appear in the order of the tree's
// children, and children of other types are skipped.
void ProjectState::writeTracksPayload (JsonStream& json, const LibraryIndex& library) const
{
    json.beginArray();
    for (const auto& track : tree)
        if (track.hasType (ProjectIds::TRACK))
            writeTrackObject (json, track, library);
    json.endArray();
}

// id, name, gain and clips are present for each track; the other keys depend on what is stored or
// on what survives filtering. The object is opened and closed here, so the caller supplies just
// the surrounding array.
void ProjectState::writeTrackObject (JsonStream& json, const juce::ValueTree& track, const LibraryIndex& library) const
{
    // Kept for later, because the beat repeats and plugin slots below are looked up by this id and
    // not read from the node at hand.
    const auto trackId = readText (track, ProjectIds::id);
    json.beginObject();

    json.property (ProjectIds::id, trackId);
    json.property (ProjectIds::name, readText (track, ProjectIds::name));
    // A track without a stored gain reports 1.0, which is unity gain, so the key can be relied on
    // to be there.
    json.property (ProjectIds::gain, readDouble (track, ProjectIds::gain, 1.0));
    trueWhenSet (json, track, ProjectIds::muted);
    trueWhenSet (json, track, ProjectIds::soloed);
    numberWhenStored (json, track, ProjectIds::heightPx);

    // The view is normalised again on the way out, so unknown parameters, duplicates and
    // out-of-range heights in the tree do not reach the JSON. If no entry survives, the key is
    // left out as if no view were stored.
    if (const auto* view = track.getProperty (ProjectIds::automationLaneView).getArray())
        if (const auto lanes = normaliseAutomationLaneView (*view, ProjectIds::paramId, ProjectIds::heightPx); ! lanes.isEmpty())
            json.property (ProjectIds::automationLaneView, juce::var (lanes));

    if (track.hasProperty (ProjectIds::colorIndex))
        json.property (ProjectIds::colorIndex, readInt (track, ProjectIds::colorIndex, 0));
    numberWhenStored (json, track, ProjectIds::toneBassDb);
    numberWhenStored (json, track, ProjectIds::toneMidDb);
    numberWhenStored (json, track, ProjectIds::toneTrebleDb);
    // A stored 0.0 and a missing filter are both omitted here, whereas the tone bands above send a
    // stored 0.
    if (const auto filter = readDouble (track, ProjectIds::toneFilter, 0.0); filter != 0.0)
        json.property (ProjectIds::toneFilter, filter);
    numberWhenStored (json, track, ProjectIds::levelerAmount);

    // The property decides whether the key is sent, but the value comes from the track helper and
    // not from the raw property. The generic parameter keeps the number's type, which is why the
    // bit depth is passed without the cast to double that its neighbours have.
    auto sendClamped = [&] (const juce::Identifier& key, auto value)
    {
        if (track.hasProperty (key))
            json.property (key, value);
    };
    sendClamped (ProjectIds::punchAmount, static_cast<double> (trackPunchAmount (track)));
    sendClamped (ProjectIds::saturationDrive, static_cast<double> (trackSaturationDrive (track)));
    sendClamped (ProjectIds::saturationMix, static_cast<double> (trackSaturationMix (track)));
    sendClamped (ProjectIds::bitCrusherRate, static_cast<double> (trackBitCrusherRate (track)));
    sendClamped (ProjectIds::bitCrusherBits, trackBitCrusherBits (track));
    sendClamped (ProjectIds::bitCrusherBoost, static_cast<double> (trackBitCrusherBoost (track)));
    sendClamped (ProjectIds::bitCrusherMix, static_cast<double> (trackBitCrusherMix (track)));
    numberWhenStored (json, track, ProjectIds::sendReverb);
    numberWhenStored (json, track, ProjectIds::sendDelay);
    numberWhenStored (json, track, ProjectIds::pan);
    copyWhenStored (json, track, ProjectIds::automation);

    // getBeatRepeats returns checked, sorted regions without overlaps, so a stored region it
    // rejects is absent here too. A track whose regions are all rejected gets no key.
    if (const auto regions = getBeatRepeats (trackId); ! regions.empty())
    {
        json.key (beatRepeatsKey).beginArray();
        for (const auto& region : regions)
        {
            json.beginObject();
            json.property (ProjectIds::id, region.id);
            json.property (ProjectIds::startBeat, region.startBeat);
            json.property (ProjectIds::lengthBeats, region.lengthBeats);
            json.property (ProjectIds::division, region.division);
            json.endObject();
        }
        json.endArray();
    }

    // As with beat repeats, a track without slots has no "plugins" key rather than an empty array.
    if (const auto slots = getPluginSlots (trackId); ! slots.empty())
    {
        json.key (pluginsKey).beginArray();
        for (const auto& slot : slots)
        {
            json.beginObject();
            json.property (slotIdKey, slot.slotId);
            json.property (ProjectIds::identifier, slot.identifier);
            json.property (ProjectIds::name, slot.name);
            json.property (ProjectIds::manufacturer, slot.manufacturer);
            json.property (ProjectIds::format, slot.format);
            json.property (ProjectIds::bypassed, slot.bypassed);
            // The predicate is optional. While none is set, no slot is marked, so a missing
            // "unresolved" key means either that the plugin is known or that nobody could tell.
            if (pluginKnownPredicate && ! pluginKnownPredicate (slot.identifier))
                json.property (unresolvedKey, true);
            json.endObject();
        }
        json.endArray();
    }

    // Unlike the optional arrays around it, this one is written even when the track has no clips.
    json.key (clipsKey).beginArray();
    for (const auto& clip : track)
    {
        // Clips share the track node with other children, such as beat repeats and transitions.
        if (! clip.hasType (ProjectIds::CLIP))
            continue;

        json.beginObject();
        const auto itemId = readText (clip, ProjectIds::libraryItemId);
        json.property (ProjectIds::id, readText (clip, ProjectIds::id));
        json.property (ProjectIds::libraryItemId, itemId);
        json.property (ProjectIds::offsetMs, readDouble (clip, ProjectIds::offsetMs, 0.0));
        json.property (ProjectIds::inMs, readDouble (clip, ProjectIds::inMs, 0.0));
        json.property (ProjectIds::durationMs, readDouble (clip, ProjectIds::durationMs, 0.0));

        // These three keys carry the result of combining the clip with its library item, and are
        // sent for each clip. The raw durationMs above and the clip's own warp settings below stay
        // separate, so a reader can show both the setting and its effect.
        const auto timing = computeClipEffectiveTimingIn (library, clip);
        json.property (effectiveTempoRatioKey, timing.effectiveTempoRatio);
        json.property (effectiveDurationMsKey, timing.effectiveDurationMs);
        json.property (effectiveWarpActiveKey, timing.effectiveWarpActive);

        if (clip.hasProperty (ProjectIds::colorIndex))
            json.property (ProjectIds::colorIndex, readInt (clip, ProjectIds::colorIndex, 0));
        trueWhenSet (json, clip, ProjectIds::locked);
        trueWhenSet (json, clip, ProjectIds::reversed);
        trueWhenSet (json, clip, ProjectIds::brake);
        trueWhenSet (json, clip, ProjectIds::backspin);
        numberWhenStored (json, clip, ProjectIds::beatOffsetMs);
        // An empty pattern id counts as no pattern and is left out.
        if (const auto patternId = readText (clip, ProjectIds::scratchPatternId); patternId.isNotEmpty())
            json.property (ProjectIds::scratchPatternId, patternId);
        // The clip's own name is stored as clipName but sent as "name". Presence decides, so a
        // name stored as empty text is still sent.
        if (clip.hasProperty (ProjectIds::clipName))
            json.property (ProjectIds::name, readText (clip, ProjectIds::clipName));
        warpSettingsWhenStored (json, clip);
        boolWhenStored (json, clip, ProjectIds::pendingAutoWarp);
        copyWhenStored (json, clip, ProjectIds::envelopePoints);

        // Marks a clip whose library item has no file according to the index. Asking the shared
        // index avoids a separate look at the disk for clips that use the same item.
        if (! library.itemFileExists (itemId))
            json.property (unresolvedKey, true);
        json.endObject();
    }
    json.endArray();

    // The key must come first, because writeTransitionsPayload supplies the value that belongs to
    // it.
    if (holdsTransitions (track))
    {
        json.key (transitionsKey);
        writeTransitionsPayload (json, track);
    }
    json.endObject();
}

// Items follow the order of the library node's children, and an empty library gives an empty
// array.
void ProjectState::writeLibraryPayload (JsonStream& json, const LibraryIndex& library) const
{
    json.beginArray();

    for (const auto& item : getLibraryNode())
    {
        if (! item.hasType (ProjectIds::ITEM))
            continue;

        json.beginObject();
        const auto itemId = readText (item, ProjectIds::id);
        const auto filePath = readText (item, ProjectIds::filePath);
        json.property (ProjectIds::id, itemId);
        json.property (ProjectIds::filePath, filePath);
        // An item that stores no kind is reported as "source", so the key is present for each
        // item.
        json.property (ProjectIds::kind, item.getProperty (ProjectIds::kind, "source").toString());
        // The names change places on output. An item storing name "take.wav" and displayName
        // "Intro" is sent with "name" as "Intro" and "fileName" as "take.wav". Without a
        // displayName there is no "name" key, and the reader has to fall back on "fileName".
        if (item.hasProperty (ProjectIds::displayName))
            json.property (ProjectIds::name, readText (item, ProjectIds::displayName));
        if (item.hasProperty (ProjectIds::name))
            json.property (fileNameKey, readText (item, ProjectIds::name));
        json.property (ProjectIds::durationMs, readDouble (item, ProjectIds::durationMs, 0.0));
        json.property (ProjectIds::sampleRate, readInt (item, ProjectIds::sampleRate, 0));
        json.property (ProjectIds::channelCount, readInt (item, ProjectIds::channelCount, 0));
        textWhenStored (json, item, ProjectIds::key);
        numberWhenStored (json, item, ProjectIds::bpm);
        copyWhenStored (json, item, ProjectIds::beats);
        numberWhenStored (json, item, ProjectIds::beatAnchorSec);
        if (item.hasProperty (ProjectIds::musicalBeats))
            json.property (ProjectIds::musicalBeats, readInt (item, ProjectIds::musicalBeats, 0));
        textWhenStored (json, item, ProjectIds::playbackFilePath);
        trueWhenSet (json, item, ProjectIds::variableTempo);
        trueWhenSet (json, item, ProjectIds::lowConfidence);
        // Just these two values are passed on; other stored text is treated like a missing type.
        if (const auto type = readText (item, ProjectIds::audioType); type == "simple" || type == "music")
            json.property (ProjectIds::audioType, type);
        // scratchOrigin is derived from the pattern id and is not stored, so the two keys appear
        // together or not at all.
        if (const auto patternId = readText (item, ProjectIds::scratchPatternId); patternId.isNotEmpty())
        {
            json.property (ProjectIds::scratchPatternId, patternId);
            json.property (scratchOriginKey, true);
        }
        textWhenStored (json, item, ProjectIds::scratchSourcePath);
        trueWhenSet (json, item, ProjectIds::recordingOrigin);
        textWhenStored (json, item, ProjectIds::sourceItemId);
        textWhenStored (json, item, ProjectIds::sourceClipId);
        numberWhenStored (json, item, ProjectIds::sourceInMs);
        numberWhenStored (json, item, ProjectIds::sourceDurationMs);
        textWhenStored (json, item, ProjectIds::mediaId);
        trueWhenSet (json, item, ProjectIds::collapsed);
        trueWhenSet (json, item, ProjectIds::coverArtHidden);
        // Empty text means there is no override, so it is dropped here, while textWhenStored would
        // send it.
        if (const auto cover = readText (item, ProjectIds::coverArtOverride); cover.isNotEmpty())
            json.property (ProjectIds::coverArtOverride, cover);
        warpSettingsWhenStored (json, item);
        // An item whose id an earlier item already has is not in the index.
        const bool fileExists = library.find (itemId) == item ? library.itemFileExists (itemId)
                                                              : fileExistsAt (filePath);
        // The key appears just for a missing file; its absence means the file was found.
        if (! fileExists)
            json.property (unresolvedKey, true);
        json.endObject();
    }
    json.endArray();
}

} // namespace quorvalen
