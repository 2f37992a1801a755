#pragma once

#include "project/ProjectIds.h"
#include "project/ProjectState.h"

#include "support/Json.h"

#include <juce_data_structures/juce_data_structures.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvalen::test
{

/** A folder under the system temporary folder, removed with the object. */
struct TempFolder
{
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("quorvalen-project-test-" + juce::Uuid().toString());

    TempFolder() { folder.createDirectory(); }
    ~TempFolder() { folder.deleteRecursively(); }

    /** An (empty) file at the relative path, with its folders. */
    juce::File makeFile (const juce::String& relativePath) const
    {
        auto file = folder.getChildFile (relativePath);
        file.create();
        return file;
    }
};

/** Records every dirty callback. */
struct DirtyLog
{
    std::vector<std::pair<bool, ProjectState::DirtyReason>> calls;

    void attach (ProjectState& project)
    {
        project.setOnDirtyChanged ([this] (bool dirty, ProjectState::DirtyReason reason) { calls.emplace_back (dirty, reason); });
    }
};

/** Loads a copy of the project's own tree changed by `change`: the way a file
    brings in what no setter writes (patterns stored as text by older files). */
template <typename Change>
[[nodiscard]] juce::Result reloadWith (ProjectState& project, Change&& change)
{
    auto stored = project.getTree().createCopy();
    change (stored);
    return project.loadProjectTree (stored, {});
}

/** One undoable request: a transaction like the dispatcher's. */
template <typename Edit>
void inTransaction (ProjectState& project, const juce::String& label, Edit&& edit)
{
    project.beginUndoTransaction (label);
    edit();
    project.closeUndoTransaction();
}

/** A tree node with the properties and children, as a file would bring it. */
inline juce::ValueTree node (const juce::Identifier& type, std::initializer_list<std::pair<const char*, juce::var>> properties,
                             std::initializer_list<juce::ValueTree> children = {})
{
    juce::ValueTree result (type);
    for (const auto& [key, value] : properties)
        result.setProperty (key, value, nullptr);
    for (const auto& child : children)
        result.appendChild (child, nullptr);
    return result;
}

/** A plugin slot with only its id and identifier set. */
inline PluginSlotSpec pluginSlot (const juce::String& slotId, const juce::String& identifier)
{
    PluginSlotSpec slot;
    slot.slotId = slotId;
    slot.identifier = identifier;
    return slot;
}

inline juce::var parseJson (const juce::String& text)
{
    return juce::JSON::parse (text);
}

inline juce::var curvePoint (const char* valueKey, double timeMs, double value)
{
    auto* p = new juce::DynamicObject();
    p->setProperty ("timeMs", timeMs);
    p->setProperty (valueKey, value);
    return juce::var (p);
}

/** A valid scratch pattern in its stored form: two seconds, cropped to the
    first one and a half, three platter points and two crossfader points,
    performed on deck 2 with a provenance. */
inline juce::var scratchPatternJson (const juce::String& id, const juce::String& name)
{
    auto pattern = parseJson (R"({"id": "", "name": "", "version": 1, "durationUs": 2000000, "cropStartUs": 0,
        "cropEndUs": 1500000, "sourceOffsetTurns": 0.25, "ownerDeck": 2, "crossfaderCurve": "linear-v1",
        "platter": [{"timeUs": 0, "turns": 0.0, "touched": false}, {"timeUs": 1000000, "turns": 0.75, "touched": true},
                    {"timeUs": 2000000, "turns": -0.5, "touched": false}],
        "crossfader": [{"timeUs": 0, "value": 0.0}, {"timeUs": 2000000, "value": 1.0}],
        "provenance": {"sourceClipId": "c1", "sourceLibraryItemId": "item-1"}})");
    pattern.getDynamicObject()->setProperty ("id", id);
    pattern.getDynamicObject()->setProperty ("name", name);
    return pattern;
}

/** A project that exercises every node type, built through ProjectState calls. */
inline void buildRichProject (ProjectState& project, const juce::File& folder)
{
    ASSERT_TRUE (project.saveScratchPattern (scratchPatternJson ("p1", "Baby")));
    project.setName ("Round Trip");
    project.setBpm (123.5);
    project.setMasterVolume (0.5f);
    project.setReverbParameters (0.25f, 0.5f, 0, 0.75f);
    project.setViewSnapGrid ("1/8");
    project.setTimelineSelection (TimelineSelection { 100, 900, true });
    project.addTrack ("t1", 0);
    project.addTrack ("t2", 1);
    project.setTrackName ("t1", juce::String::fromUTF8 ("Drums \"live\" \xc3\xa9"));
    project.setTrackTone ("t1", 3, -2, 1, 0.25f);
    project.setAutomationLane ("t1", "pan", { curvePoint ("value", 0, -0.5), curvePoint ("value", 2000, 0.5) });
    LibraryItemRecord record;
    record.itemId = "inside";
    record.filePath = folder.getChildFile ("samples/kick.wav").getFullPathName();
    record.fileName = "kick.wav";
    record.durationMs = 1234.5;
    record.sampleRateHz = 48000;
    record.channelCount = 2;
    record.key = "Am";
    record.kind = "sample";
    record.displayName = "Kick";
    record.collapsed = true;
    record.mediaId = "media-1";
    project.upsertLibraryItem (record);
    LibraryItemRecord another;
    another.itemId = "outside";
    another.filePath = "/elsewhere/loop.wav";
    another.fileName = "loop.wav";
    another.durationMs = 8000;
    another.sampleRateHz = 44100;
    another.channelCount = 1;
    another.kind = "source";
    project.upsertLibraryItem (another);
    project.setLibraryItemBeats ("outside", { 0.25, 0.75 });
    project.addClip ("t1", "c1", "inside", 0, 4000, 10, 2);
    project.addClip ("t1", "c2", "outside", 3000, 5000, 0, -1);
    project.setClipEnvelopePoints ("c1", { curvePoint ("gain", 0, 0), curvePoint ("gain", 100, 1) });
    project.setClipWarp ("c2", true, juce::String ("tonal"), 1.25, false, 2.0, {}, true);
    project.addTransition ("t1", "x1", "c1", "c2", parseJson ("{\"kind\": \"linear\"}"));
    project.addBeatRepeat ("t2", "r1", 4, 2, "1/16");
    project.addPluginSlot ("t2", PluginSlotSpec { "s1", "/plugins/Verb.vst3", "VST3", "Verb", "Maker", true, "QUJD" });
    project.addMarker ("m1", 1500);
}

} // namespace quorvalen::test
