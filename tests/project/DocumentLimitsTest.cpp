// The bounds of the document's values: texts cut on load and on edit.
#include "project/DocumentLimits.h"

#include "core/JsonWriter.h"
#include "project/ProjectIds.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectState.h"
#include "project/ScratchPattern.h"
#include "ProjectTestSupport.h"
#include "support/ParamNames.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace quorvalen
{
namespace
{
using test::node;
using test::scratchPatternJson;

size_t bytesOf (const juce::var& text)
{
    return text.toString().getNumBytesAsUTF8();
}

//==============================================================================
TEST (DocumentLimits, ALoadCutsEveryTextBeyondTheBoundAtACharacterAndKeepsTheTextsWithRulesOfTheirOwn)
{
    test::TestLog log;
    // "é" is two bytes: 4095 bytes of "a" leave no room for it, so a cut in
    // the middle of a character would leave an invalid byte.
    const auto longName = juce::String::repeatedString ("a", 4095) + juce::String::repeatedString (juce::CharPointer_UTF8 ("\xc3\xa9"), 1 << 19);
    const auto path = "/" + juce::String::repeatedString ("p", maxDocumentTextBytes - 1);
    const auto pluginState = juce::String::repeatedString ("QUJD", 1 << 18);  // a megabyte of Base64
    const auto exportSettings = juce::String::repeatedString ("e", maxExportSettingsChars);

    ProjectState project;
    const auto loaded = node (
        ProjectIds::PROJECT, { { "name", longName }, { "exportSettingsJson", exportSettings }, { "viewFxTab", longName } },
        { node (ProjectIds::TRACK, { { "id", "t" }, { "name", longName } },
                { node (ProjectIds::PLUGIN, { { "id", "s" }, { "state", pluginState }, { "manufacturer", longName } }),
                  node (ProjectIds::CLIP, { { "id", "c" }, { "libraryItemId", "i" }, { "clipName", longName } }) }),
          node (ProjectIds::LIBRARY, {}, { node (ProjectIds::ITEM, { { "id", "i" }, { "filePath", path }, { "displayName", longName } }) }),
          node (ProjectIds::SCRATCH_PATTERNS, {},
                { node (ProjectIds::SCRATCH_PATTERN, { { "id", "p" }, { "scratchPatternData", scratchPatternJson ("p", longName) } }) }) });
    ASSERT_TRUE (project.loadProjectTree (loaded, {}).wasOk());

    const auto& root = project.getTree();
    const auto track = project.findTrack ("t");
    const auto cut = juce::String::repeatedString ("a", 4095);
    EXPECT_EQ (root.getProperty (ProjectIds::name).toString(), cut);
    EXPECT_EQ (root.getProperty (ProjectIds::viewFxTab).toString(), cut);
    EXPECT_EQ (track.getProperty (ProjectIds::name).toString(), cut);
    EXPECT_EQ (bytesOf (track.getChildWithName (ProjectIds::PLUGIN).getProperty (ProjectIds::manufacturer)), 4095u);
    EXPECT_EQ (bytesOf (project.findClip ("c").getProperty (ProjectIds::clipName)), 4095u);
    EXPECT_EQ (bytesOf (project.findLibraryItem ("i").getProperty (ProjectIds::displayName)), 4095u);
    const auto pattern = readStoredScratchPattern (
        root.getChildWithName (ProjectIds::SCRATCH_PATTERNS).getChild (0).getProperty (ProjectIds::scratchPatternData));
    ASSERT_TRUE (pattern.has_value());
    EXPECT_EQ (pattern->name, cut);

    // A path as long as the system allows, a plugin's state and export
    // settings at their own limit stay whole.
    EXPECT_EQ (project.getLibraryItemFilePath ("i"), path);
    EXPECT_EQ (track.getChildWithName (ProjectIds::PLUGIN).getProperty (ProjectIds::state).toString(), pluginState);
    EXPECT_EQ (project.getExportSettingsJson(), exportSettings);

    // The state every client is sent stays small.
    const auto state = buildProjectStatePayload ({}, project, ProjectStateKind::update);
    const auto* text = dynamic_cast<const PreparedJson*> (state.getObject());
    ASSERT_NE (text, nullptr);
    EXPECT_LT (text->text.size(), 128u << 10);
    if (log.isOurs())
    {
        EXPECT_EQ (log.count ({ "WARN", "load: over-long texts cut (7, first: PROJECT name 1052671 bytes" }), 1);
    }

    // Export settings beyond their own limit are dropped, as an edit refuses them.
    ASSERT_TRUE (project.loadProjectTree (node (ProjectIds::PROJECT, { { "exportSettingsJson", exportSettings + "e" } }), {}).wasOk());
    EXPECT_TRUE (project.getExportSettingsJson().isEmpty());
}

TEST (DocumentLimits, AnEditCutsALongNameLikeALoad)
{
    const auto longName = juce::String::repeatedString ("n", 1 << 20);
    const auto cut = juce::String::repeatedString ("n", maxDocumentTextBytes);
    ProjectState project;
    ASSERT_TRUE (project.addTrack ("t", 0));
    ASSERT_TRUE (project.upsertLibraryItem ("i", "/a.wav", longName, 1000.0, 48000, 2, {}, longName, "source", longName, {},
                                            {}, -1, -1, -1, {}));
    ASSERT_TRUE (project.addClip ("t", "c", "i", 0, 100, 0, 0));

    project.setName (longName);
    ASSERT_TRUE (project.setTrackName ("t", longName));
    ASSERT_TRUE (project.setClipName ("c", longName));
    project.setAudioOutput (longName, longName);
    project.setViewSelectedTrack (longName);
    ASSERT_TRUE (project.saveScratchPattern (scratchPatternJson ("p", longName)));

    EXPECT_EQ (project.getName(), cut);
    EXPECT_EQ (project.findTrack ("t").getProperty (ProjectIds::name).toString(), cut);
    EXPECT_EQ (project.getClipName ("c"), cut);
    EXPECT_EQ (project.getAudioOutputDeviceName(), cut);
    EXPECT_EQ (project.getViewSelectedTrack(), cut);
    for (const auto& key : { ProjectIds::name, ProjectIds::displayName, ProjectIds::key })
        EXPECT_EQ (project.findLibraryItem ("i").getProperty (key).toString(), cut) << key.toString();
    const auto pattern = readStoredScratchPattern (
        project.getTree().getChildWithName (ProjectIds::SCRATCH_PATTERNS).getChild (0).getProperty (ProjectIds::scratchPatternData));
    ASSERT_TRUE (pattern.has_value());
    EXPECT_EQ (pattern->name, cut);
}

} // namespace
} // namespace quorvalen
