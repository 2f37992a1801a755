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
    brings in what no setter writes yet (stored scratch patterns). */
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

/** A project that exercises every node type, built through ProjectState calls
    after a load that brings in a stored scratch pattern. */
inline void buildRichProject (ProjectState& project, const juce::File& folder)
{
    juce::ValueTree patterns (ProjectIds::SCRATCH_PATTERNS);
    juce::ValueTree pattern (ProjectIds::SCRATCH_PATTERN);
    pattern.setProperty (ProjectIds::id, "p1", nullptr);
    pattern.setProperty (ProjectIds::scratchPatternData, "{\"id\":\"p1\",\"name\":\"Baby\"}", nullptr);
    patterns.appendChild (pattern, nullptr);
    ASSERT_TRUE (reloadWith (project, [&] (juce::ValueTree& stored) { stored.appendChild (patterns, nullptr); }).wasOk());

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
    project.upsertLibraryItem ("inside", folder.getChildFile ("samples/kick.wav").getFullPathName(), "kick.wav", 1234.5,
                               48000, 2, {}, "Am", "sample", "Kick", {}, {}, -1, -1, 1, "media-1");
    project.upsertLibraryItem ("outside", "/elsewhere/loop.wav", "loop.wav", 8000, 44100, 1, {}, {}, "source", {}, {},
                               {}, -1, -1, -1, {});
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
