// The "tracks", "library" and "scratchPatterns" arrays of "PROJECT_STATE":
// the exact keys, their order and when each is present.

#include "project/ProjectState.h"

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
void copyWhenStored (juce::DynamicObject& object, const juce::ValueTree& node, const juce::Identifier& key)
{
    if (node.hasProperty (key))
        object.setProperty (key, node.getProperty (key));
}

void numberWhenStored (juce::DynamicObject& object, const juce::ValueTree& node, const juce::Identifier& key)
{
    if (node.hasProperty (key))
        object.setProperty (key, readDouble (node, key, 0.0));
}

void textWhenStored (juce::DynamicObject& object, const juce::ValueTree& node, const juce::Identifier& key)
{
    if (node.hasProperty (key))
        object.setProperty (key, readText (node, key));
}

void trueWhenSet (juce::DynamicObject& object, const juce::ValueTree& node, const juce::Identifier& key)
{
    if (readFlag (node, key))
        object.setProperty (key, true);
}

void boolWhenStored (juce::DynamicObject& object, const juce::ValueTree& node, const juce::Identifier& key)
{
    if (node.hasProperty (key))
        object.setProperty (key, readFlag (node, key));
}

/** The stored pattern as an object: the tree keeps JSON text, but a file
    written with the object itself is read the same way. Void when neither. */
juce::var storedPatternObject (const juce::var& stored)
{
    if (isJsonObject (stored))
        return stored;
    if (! stored.isString())
        return {};
    const auto text = stored.toString();
    juce::var parsed;
    if (parseJsonBounded (std::string_view (text.toRawUTF8(), text.getNumBytesAsUTF8()), parsed).failed()
        || ! isJsonObject (parsed))
        return {};
    return parsed;
}

juce::var passPatternWithId (const juce::var& pattern)
{
    const auto& patternId = pattern[ProjectIds::id];
    return (patternId.isString() && patternId.toString().isNotEmpty()) ? pattern : juce::var();
}
} // namespace

//==============================================================================
juce::var ProjectState::buildTracksPayload() const
{
    const LibraryIndex library (getLibraryNode(), LibraryIndex::Mode::indexed);
    juce::HashMap<juce::String, bool> fileExists;

    juce::Array<juce::var> tracks;
    for (const auto& track : tree)
        if (track.hasType (ProjectIds::TRACK))
            tracks.add (buildTrackObject (track, library, fileExists));
    return tracks;
}

juce::var ProjectState::buildTrackObject (const juce::ValueTree& track, const LibraryIndex& library,
                                          juce::HashMap<juce::String, bool>& fileExists) const
{
    const auto trackId = readText (track, ProjectIds::id);
    auto* object = new juce::DynamicObject();
    juce::var result (object);

    object->setProperty (ProjectIds::id, trackId);
    object->setProperty (ProjectIds::name, readText (track, ProjectIds::name));
    object->setProperty (ProjectIds::gain, readDouble (track, ProjectIds::gain, 1.0));
    trueWhenSet (*object, track, ProjectIds::muted);
    trueWhenSet (*object, track, ProjectIds::soloed);
    numberWhenStored (*object, track, ProjectIds::heightPx);

    if (const auto* view = track.getProperty (ProjectIds::automationLaneView).getArray())
        if (const auto lanes = normaliseAutomationLaneView (*view, ProjectIds::paramId, ProjectIds::heightPx); ! lanes.isEmpty())
            object->setProperty (ProjectIds::automationLaneView, lanes);

    if (track.hasProperty (ProjectIds::colorIndex))
        object->setProperty (ProjectIds::colorIndex, readInt (track, ProjectIds::colorIndex, 0));
    numberWhenStored (*object, track, ProjectIds::toneBassDb);
    numberWhenStored (*object, track, ProjectIds::toneMidDb);
    numberWhenStored (*object, track, ProjectIds::toneTrebleDb);
    if (const auto filter = readDouble (track, ProjectIds::toneFilter, 0.0); filter != 0.0)
        object->setProperty (ProjectIds::toneFilter, filter);
    numberWhenStored (*object, track, ProjectIds::levelerAmount);

    auto sendClamped = [&] (const juce::Identifier& key, const juce::var& value)
    {
        if (track.hasProperty (key))
            object->setProperty (key, value);
    };
    sendClamped (ProjectIds::punchAmount, static_cast<double> (trackPunchAmount (track)));
    sendClamped (ProjectIds::saturationDrive, static_cast<double> (trackSaturationDrive (track)));
    sendClamped (ProjectIds::saturationMix, static_cast<double> (trackSaturationMix (track)));
    sendClamped (ProjectIds::bitCrusherRate, static_cast<double> (trackBitCrusherRate (track)));
    sendClamped (ProjectIds::bitCrusherBits, trackBitCrusherBits (track));
    sendClamped (ProjectIds::bitCrusherBoost, static_cast<double> (trackBitCrusherBoost (track)));
    sendClamped (ProjectIds::bitCrusherMix, static_cast<double> (trackBitCrusherMix (track)));
    numberWhenStored (*object, track, ProjectIds::sendReverb);
    numberWhenStored (*object, track, ProjectIds::sendDelay);
    numberWhenStored (*object, track, ProjectIds::pan);
    copyWhenStored (*object, track, ProjectIds::automation);

    juce::Array<juce::var> beatRepeats;
    for (const auto& region : getBeatRepeats (trackId))
    {
        auto* entry = new juce::DynamicObject();
        entry->setProperty (ProjectIds::id, region.id);
        entry->setProperty (ProjectIds::startBeat, region.startBeat);
        entry->setProperty (ProjectIds::lengthBeats, region.lengthBeats);
        entry->setProperty (ProjectIds::division, region.division);
        beatRepeats.add (juce::var (entry));
    }
    if (! beatRepeats.isEmpty())
        object->setProperty (beatRepeatsKey, beatRepeats);

    juce::Array<juce::var> plugins;
    for (const auto& slot : getPluginSlots (trackId))
    {
        auto* entry = new juce::DynamicObject();
        entry->setProperty (slotIdKey, slot.slotId);
        entry->setProperty (ProjectIds::identifier, slot.identifier);
        entry->setProperty (ProjectIds::name, slot.name);
        entry->setProperty (ProjectIds::manufacturer, slot.manufacturer);
        entry->setProperty (ProjectIds::format, slot.format);
        entry->setProperty (ProjectIds::bypassed, slot.bypassed);
        if (pluginKnownPredicate && ! pluginKnownPredicate (slot.identifier))
            entry->setProperty (unresolvedKey, true);
        plugins.add (juce::var (entry));
    }
    if (! plugins.isEmpty())
        object->setProperty (pluginsKey, plugins);

    juce::Array<juce::var> clips;
    for (const auto& clip : track)
    {
        if (! clip.hasType (ProjectIds::CLIP))
            continue;

        auto* entry = new juce::DynamicObject();
        const auto itemId = readText (clip, ProjectIds::libraryItemId);
        entry->setProperty (ProjectIds::id, readText (clip, ProjectIds::id));
        entry->setProperty (ProjectIds::libraryItemId, itemId);
        entry->setProperty (ProjectIds::offsetMs, readDouble (clip, ProjectIds::offsetMs, 0.0));
        entry->setProperty (ProjectIds::inMs, readDouble (clip, ProjectIds::inMs, 0.0));
        entry->setProperty (ProjectIds::durationMs, readDouble (clip, ProjectIds::durationMs, 0.0));

        const auto timing = computeClipEffectiveTimingIn (library, clip);
        entry->setProperty (effectiveTempoRatioKey, timing.effectiveTempoRatio);
        entry->setProperty (effectiveDurationMsKey, timing.effectiveDurationMs);
        entry->setProperty (effectiveWarpActiveKey, timing.effectiveWarpActive);

        if (clip.hasProperty (ProjectIds::colorIndex))
            entry->setProperty (ProjectIds::colorIndex, readInt (clip, ProjectIds::colorIndex, 0));
        trueWhenSet (*entry, clip, ProjectIds::locked);
        trueWhenSet (*entry, clip, ProjectIds::reversed);
        trueWhenSet (*entry, clip, ProjectIds::brake);
        trueWhenSet (*entry, clip, ProjectIds::backspin);
        numberWhenStored (*entry, clip, ProjectIds::beatOffsetMs);
        if (const auto patternId = readText (clip, ProjectIds::scratchPatternId); patternId.isNotEmpty())
            entry->setProperty (ProjectIds::scratchPatternId, patternId);
        if (clip.hasProperty (ProjectIds::clipName))
            entry->setProperty (ProjectIds::name, readText (clip, ProjectIds::clipName));
        boolWhenStored (*entry, clip, ProjectIds::warpEnabled);
        textWhenStored (*entry, clip, ProjectIds::warpMode);
        numberWhenStored (*entry, clip, ProjectIds::tempoRatio);
        numberWhenStored (*entry, clip, ProjectIds::semitones);
        numberWhenStored (*entry, clip, ProjectIds::cents);
        boolWhenStored (*entry, clip, ProjectIds::pendingAutoWarp);
        copyWhenStored (*entry, clip, ProjectIds::envelopePoints);

        const auto itemPath = itemId.isEmpty() ? juce::String() : readText (library.find (itemId), ProjectIds::filePath);
        if (! fileExistsCached (itemPath, fileExists))
            entry->setProperty (unresolvedKey, true);
        clips.add (juce::var (entry));
    }
    object->setProperty (clipsKey, clips);

    if (const auto transitions = buildTransitionsPayload (track); transitions.size() > 0)
        object->setProperty (transitionsKey, transitions);
    return result;
}

juce::var ProjectState::buildLibraryPayload() const
{
    juce::HashMap<juce::String, bool> fileExists;
    juce::Array<juce::var> items;

    for (const auto& item : getLibraryNode())
    {
        if (! item.hasType (ProjectIds::ITEM))
            continue;

        auto* entry = new juce::DynamicObject();
        const auto filePath = readText (item, ProjectIds::filePath);
        entry->setProperty (ProjectIds::id, readText (item, ProjectIds::id));
        entry->setProperty (ProjectIds::filePath, filePath);
        entry->setProperty (ProjectIds::kind, item.getProperty (ProjectIds::kind, "source").toString());
        if (item.hasProperty (ProjectIds::displayName))
            entry->setProperty (ProjectIds::name, readText (item, ProjectIds::displayName));
        if (item.hasProperty (ProjectIds::name))
            entry->setProperty (fileNameKey, readText (item, ProjectIds::name));
        entry->setProperty (ProjectIds::durationMs, readDouble (item, ProjectIds::durationMs, 0.0));
        entry->setProperty (ProjectIds::sampleRate, readInt (item, ProjectIds::sampleRate, 0));
        entry->setProperty (ProjectIds::channelCount, readInt (item, ProjectIds::channelCount, 0));
        textWhenStored (*entry, item, ProjectIds::key);
        numberWhenStored (*entry, item, ProjectIds::bpm);
        copyWhenStored (*entry, item, ProjectIds::beats);
        numberWhenStored (*entry, item, ProjectIds::beatAnchorSec);
        if (item.hasProperty (ProjectIds::musicalBeats))
            entry->setProperty (ProjectIds::musicalBeats, readInt (item, ProjectIds::musicalBeats, 0));
        textWhenStored (*entry, item, ProjectIds::playbackFilePath);
        trueWhenSet (*entry, item, ProjectIds::variableTempo);
        trueWhenSet (*entry, item, ProjectIds::lowConfidence);
        if (const auto type = readText (item, ProjectIds::audioType); type == "simple" || type == "music")
            entry->setProperty (ProjectIds::audioType, type);
        if (const auto patternId = readText (item, ProjectIds::scratchPatternId); patternId.isNotEmpty())
        {
            entry->setProperty (ProjectIds::scratchPatternId, patternId);
            entry->setProperty (scratchOriginKey, true);
        }
        textWhenStored (*entry, item, ProjectIds::scratchSourcePath);
        trueWhenSet (*entry, item, ProjectIds::recordingOrigin);
        textWhenStored (*entry, item, ProjectIds::sourceItemId);
        textWhenStored (*entry, item, ProjectIds::sourceClipId);
        numberWhenStored (*entry, item, ProjectIds::sourceInMs);
        numberWhenStored (*entry, item, ProjectIds::sourceDurationMs);
        textWhenStored (*entry, item, ProjectIds::mediaId);
        trueWhenSet (*entry, item, ProjectIds::collapsed);
        trueWhenSet (*entry, item, ProjectIds::coverArtHidden);
        if (const auto cover = readText (item, ProjectIds::coverArtOverride); cover.isNotEmpty())
            entry->setProperty (ProjectIds::coverArtOverride, cover);
        boolWhenStored (*entry, item, ProjectIds::warpEnabled);
        textWhenStored (*entry, item, ProjectIds::warpMode);
        numberWhenStored (*entry, item, ProjectIds::tempoRatio);
        numberWhenStored (*entry, item, ProjectIds::semitones);
        numberWhenStored (*entry, item, ProjectIds::cents);
        if (! fileExistsCached (filePath, fileExists))
            entry->setProperty (unresolvedKey, true);
        items.add (juce::var (entry));
    }
    return items;
}

juce::ValueTree ProjectState::findScratchPatterns() const
{
    return tree.getChildWithName (ProjectIds::SCRATCH_PATTERNS);
}

juce::var ProjectState::buildScratchPatternsPayload() const
{
    juce::Array<juce::var> patterns;
    for (const auto& node : findScratchPatterns())
    {
        if (! node.hasType (ProjectIds::SCRATCH_PATTERN))
            continue;
        const auto stored = storedPatternObject (node.getProperty (ProjectIds::scratchPatternData));
        if (! isJsonObject (stored))
            continue;
        const auto pattern = scratchPatternReader ? scratchPatternReader (stored) : passPatternWithId (stored);
        if (isJsonObject (pattern))
            patterns.add (pattern);
    }
    return patterns;
}

} // namespace quorvalen
