// "PROJECT_STATE" and "EDIT_UNDO_STATE": key order and presence.

#include "core/BridgeServer.h"
#include "core/JsonWriter.h"
#include "project/ProjectIds.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectState.h"
#include "ProjectTestSupport.h"
#include "support/Json.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
using test::keysOf;
using Keys = std::vector<std::string>;

// Checks the JSON sent for the whole project and for the undo state: which keys appear, in what
// order, and with what values. Tests edit a ProjectState, write its payload or one of its arrays,
// parse the text back and compare the key names in order. This list is the shared base: a new
// project must send exactly these keys, and the test for optional keys inserts into a copy of it,
// so a change here alters both expectations.
const Keys alwaysPresentKeys { "filePath", "name", "dirty", "tracks", "library", "markers", "scratchPatterns",
                               "viewPxPerSecond", "viewScrollX", "viewSelectedTrack", "viewFxPanelOpen",
                               "timelineSelection", "loopTimelineSelection", "playheadMs", "bpm", "bpmSeeded",
                               "projectLengthMs", "audioOutputTypeName", "audioOutputDeviceName" };

// The state is written inside its envelope, which the bridge sends as it is:
// byte for byte what it would have written around the payload.
TEST (ProjectStatePayload, IsWrittenInsideTheEnvelopeTheBridgeWouldWriteAroundIt)
{
    ProjectState project;
    project.addTrack ("t1", 0);
    // A quote and a two-byte character bring escaping and UTF-8 into the byte comparison.
    project.setName (juce::String::fromUTF8 ("Quote \" and caf\xc3\xa9"));
    const auto state = buildProjectStatePayload ("/songs/a.json", project, ProjectStateKind::reset);
    // The payload is a var around a PreparedJson. The cast gives null for any other object, and
    // the assertion then stops the test before it is used.
    const auto* prepared = dynamic_cast<const PreparedJson*> (state.getObject());
    ASSERT_NE (prepared, nullptr);
    const auto envelope = prepared->envelopeOf ("PROJECT_STATE");
    ASSERT_NE (envelope, nullptr);
    // The expected text wraps a plain copy of the payload, which has no envelope of its own, so
    // the bridge's serialiser has to build one.
    EXPECT_EQ (*envelope, serialiseEnvelope ("PROJECT_STATE", preparedJson (std::string (prepared->text()))));
    EXPECT_EQ (prepared->envelopeOf ("PROJECT_SAVED"), nullptr) << "sent under another type, the payload is wrapped anew";
}

TEST (ProjectStatePayload, InitialPushOfANewProjectHasOnlyTheAlwaysPresentKeys)
{
    ProjectState project;
    // An empty path means the project was never saved, and it is sent as a null filePath and not
    // left out.
    const auto payload = test::readBack (buildProjectStatePayload ({}, project, ProjectStateKind::update));
    EXPECT_EQ (keysOf (payload), alwaysPresentKeys);
    // Also pins the defaults and their number form, such as 100.0 for the tempo. The spacing comes
    // from JUCE's single-line output, since the payload was parsed and written again.
    EXPECT_EQ (juce::JSON::toString (payload, true),
               "{\"filePath\": null, \"name\": \"Untitled\", \"dirty\": false, \"tracks\": [], \"library\": [], "
               "\"markers\": [], \"scratchPatterns\": [], \"viewPxPerSecond\": 100.0, \"viewScrollX\": 0.0, "
               "\"viewSelectedTrack\": \"\", \"viewFxPanelOpen\": false, \"timelineSelection\": null, "
               "\"loopTimelineSelection\": false, \"playheadMs\": 0.0, \"bpm\": 100.0, \"bpmSeeded\": false, "
               "\"projectLengthMs\": 0.0, \"audioOutputTypeName\": null, \"audioOutputDeviceName\": null}");
}

// Optional keys are sent only when a setting differs from its default, so each setter here moves
// one away from it.
TEST (ProjectStatePayload, EveryOptionalKeyTakesItsPlaceAfterEdits)
{
    ProjectState project;
    project.setViewFxTab ("eq");
    project.setViewSnapGrid ("1/4");
    // The loop flag is not part of the selection object, which has only startMs and endMs. It
    // travels as loopTimelineSelection beside it.
    project.setTimelineSelection (TimelineSelection { 1000, 2000, true });
    project.setAudioOutput ("ALSA", "hw:0");
    project.setTargetSampleRate (48000);
    project.setExportSettingsJson ("{\"a\":1}");
    project.setMasterVolume (0.3162277638912201f);
    // The limiter is on by default, so its key appears only once it is turned off.
    project.setSafetyLimiterEnabled (false);
    project.setMixGlueAmount (0.3f);
    project.setBarCounterStart (5);
    project.setMixdownStartBar (2);
    project.setMetronomeEnabled (true);
    project.setClipEditorMetronomeEnabled (true);
    project.setReverbParameters (0.1f, 0.2f, 0.3f, 0.4f);
    project.setDelayParameters ("1/4", 0.1f, 0.2f, 0.3f);

    auto expected = alwaysPresentKeys;
    // Index 3 is the place right after filePath, name and dirty.
    expected.insert (expected.begin() + 3, "reset");
    // Found by name because the insertion above has shifted the later positions by one.
    expected.insert (std::find (expected.begin(), expected.end(), "timelineSelection"), { "viewFxTab", "viewSnapGrid" });
    // The remaining keys follow the fixed ones, in this order and not in the order of the setter
    // calls.
    for (const auto* key : { "targetSampleRate", "exportSettingsJson", "masterVolume", "safetyLimiterEnabled",
                             "mixGlueAmount", "barCounterStart", "mixdownStartBar", "metronomeEnabled",
                             "clipEditorMetronomeEnabled", "reverbSize", "reverbDecay", "reverbTone", "reverbMix",
                             "delayNoteValue", "delayFeedback", "delayTone", "delayMix" })
        expected.push_back (key);

    const auto payload = test::readBack (buildProjectStatePayload ("/p/song.json", project, ProjectStateKind::reset));
    EXPECT_EQ (keysOf (payload), expected);
    EXPECT_EQ (payload["filePath"].toString(), "/p/song.json");
    EXPECT_TRUE (static_cast<bool> (payload["dirty"]));
    EXPECT_EQ (keysOf (payload["timelineSelection"]), (Keys { "startMs", "endMs" }));
    // The float is widened to double without rounding to fewer digits, so an exact comparison
    // holds.
    EXPECT_EQ (static_cast<double> (payload["masterVolume"]), 0.3162277638912201);
    EXPECT_EQ (static_cast<double> (payload["mixGlueAmount"]), static_cast<double> (0.3f));  // single precision, widened

    // A soft replace carries its own marker as the last key and must not carry reset as well.
    const auto soft = test::readBack (buildSoftReplaceProjectStatePayload ({}, project));
    EXPECT_EQ (keysOf (soft).back(), "softReplace");
    EXPECT_FALSE (soft.hasProperty ("reset"));
}

// The start lies after the end. Writing the properties directly puts such a pair in the tree
// without building a TimelineSelection.
TEST (ProjectStatePayload, InvalidStoredSelectionIsSentAsNone)
{
    ProjectState project;
    project.setPropertyWithoutDirtying (ProjectIds::viewTimelineSelectionStartMs, 2000);
    project.setPropertyWithoutDirtying (ProjectIds::viewTimelineSelectionEndMs, 1000);
    project.setPropertyWithoutDirtying (ProjectIds::viewTimelineSelectionLoop, true);
    const auto payload = test::readBack (buildProjectStatePayload ({}, project, ProjectStateKind::update));
    EXPECT_TRUE (payload["timelineSelection"].isVoid());
    // The stored loop flag is true, but without a usable selection there is nothing to loop, so
    // false is sent.
    EXPECT_FALSE (static_cast<bool> (payload["loopTimelineSelection"]));
}

// Tests for the arrays inside the payload start from one track and one item whose file exists on
// disk.
class ProjectStateArrays : public testing::Test
{
protected:
    test::TempFolder temp;
    ProjectState project;
    // Members are initialised in the order they are declared, so temp must stay above this line. A
    // real file keeps the item from being marked unresolved.
    juce::File existing = temp.makeFile ("a.wav");

    void SetUp() override
    {
        project.addTrack ("t", 2);
        // Only the id and path are given, which leaves the item with as few stored properties as
        // possible.
        LibraryItemRecord record;
        record.itemId = "i";
        record.filePath = existing.getFullPathName();
        project.upsertLibraryItem (record);
    }
};

TEST_F (ProjectStateArrays, AMinimalTrackAndClipCarryOnlyTheirFixedKeys)
{
    // The fixture gave the track a colour, which would add a key to the minimal object.
    project.findTrack ("t").removeProperty (ProjectIds::colorIndex, nullptr);
    // A default that is present in the tree must be left out just like a missing one, so muted
    // false and a tone filter of 0 are stored on purpose.
    project.findTrack ("t").setProperty (ProjectIds::muted, false, nullptr);
    project.findTrack ("t").setProperty (ProjectIds::toneFilter, 0.0, nullptr);
    project.addClip ("t", "c", "i", 0, 1000, 0, -1);

    // This form of readBack runs the writer into a JSON stream and parses the result. Index 0 is
    // the fixture's only track.
    const auto track = test::readBack ([&] (JsonStream& json) { project.writeTracksPayload (json); })[0];
    EXPECT_EQ (keysOf (track), (Keys { "id", "name", "gain", "clips" }));
    // The three effective values are sent even for a clip that was never warped, so a reader need
    // not work them out.
    EXPECT_EQ (keysOf (track["clips"][0]), (Keys { "id", "libraryItemId", "offsetMs", "inMs", "durationMs",
                                                   "effectiveTempoRatio", "effectiveDurationMs", "effectiveWarpActive" }));
    // Duration, sample rate and channel count are sent although the record did not give them. The
    // names are left out when missing.
    EXPECT_EQ (keysOf (test::readBack ([&] (JsonStream& json) { project.writeLibraryPayload (json); })[0]),
               (Keys { "id", "filePath", "kind", "durationMs", "sampleRate", "channelCount" }));
}

// Sets every optional part of a track so that the whole key order can be compared at once.
TEST_F (ProjectStateArrays, AFullyDressedTrackKeepsTheFixedKeyOrder)
{
    auto track = project.findTrack ("t");
    project.setTrackMuted ("t", true);
    project.setTrackSoloed ("t", true);
    project.setTrackHeight ("t", 120);
    auto* laneView = new juce::DynamicObject();
    laneView->setProperty (ProjectIds::paramId, "pan");
    // Taller than a lane may be: it is sent as 220.
    laneView->setProperty (ProjectIds::heightPx, 300);
    project.setTrackAutomationLaneView ("t", { juce::var (laneView) });
    project.setTrackTone ("t", 1, 2, 3, 0.5f);
    project.setTrackLeveler ("t", 0.5f);
    project.setTrackPunch ("t", 0.5f);
    project.setTrackSaturation ("t", 0.5f, 0.5f);
    track.setProperty (ProjectIds::saturationMix, 3.0, nullptr);  // out of range in the tree: sent clamped
    project.setTrackBitCrusher ("t", 0.5f, 8, 0.5f, 0.5f);
    project.setTrackSends ("t", 0.5f, 0.5f);
    project.setTrackPan ("t", -0.5f);
    auto point = [] (double timeMs)
    {
        auto* p = new juce::DynamicObject();
        p->setProperty (ProjectIds::timeMs, timeMs);
        p->setProperty (ProjectIds::value, 0.5);
        return juce::var (p);
    };
    project.setAutomationLane ("t", "pan", { point (0), point (100) });
    project.addBeatRepeat ("t", "r", 0, 4, "1/8");
    project.addPluginSlot ("t", test::pluginSlot ("s1", "known"));
    project.addPluginSlot ("t", test::pluginSlot ("s2", "missing"));
    // The payload asks this predicate whether a plugin is available. "known" passes and gets no
    // extra key, while "missing" is sent with unresolved set to true.
    project.setPluginKnownPredicate ([] (const juce::String& identifier) { return identifier == "known"; });
    // The left clip covers 0 to 4000 ms and the right one starts at 3000, so they overlap by 1000
    // ms for the transition to span.
    project.addClip ("t", "left", "i", 0, 4000, 0, 1);
    project.addClip ("t", "right", "i", 3000, 5000, 0, 1);
    // No recipe is given, yet the transition is sent with one of kind "smooth".
    project.addTransition ("t", "x", "left", "right", {});

    const auto object = test::readBack ([&] (JsonStream& json) { project.writeTracksPayload (json); })[0];
    // The order belongs to the writer. The pan is set after the sends and the sends after the bit
    // crusher, but beat repeats, plugins and clips would keep their places whatever the order of
    // calls.
    EXPECT_EQ (keysOf (object), (Keys { "id", "name", "gain", "muted", "soloed", "heightPx", "automationLaneView",
                                        "colorIndex", "toneBassDb", "toneMidDb", "toneTrebleDb", "toneFilter",
                                        "levelerAmount", "punchAmount", "saturationDrive", "saturationMix",
                                        "bitCrusherRate", "bitCrusherBits", "bitCrusherBoost", "bitCrusherMix",
                                        "sendReverb", "sendDelay", "pan", "automation", "beatRepeats", "plugins",
                                        "clips", "transitions" }));
    EXPECT_EQ (static_cast<double> (object["saturationMix"]), 1.0);
    EXPECT_EQ (static_cast<double> (object["automationLaneView"][0]["heightPx"]), 220.0);
    EXPECT_EQ (keysOf (object["plugins"][0]), (Keys { "slotId", "identifier", "name", "manufacturer", "format", "bypassed" }));
    EXPECT_TRUE (static_cast<bool> (object["plugins"][1]["unresolved"]));
    EXPECT_EQ (keysOf (object["transitions"][0]), (Keys { "id", "leftClipId", "rightClipId", "recipe" }));
    EXPECT_EQ (object["transitions"][0]["recipe"]["kind"].toString(), "smooth");
}

TEST_F (ProjectStateArrays, AFullyDressedClipAndItemKeepTheFixedKeyOrder)
{
    // No library item has the id "gone", which is what makes the clip unresolved.
    project.addClip ("t", "c", "gone", 0, 1000, 0, 3);
    auto clip = project.findClip ("c");
    // The flags go straight into the tree because setClipBrake and setClipBackspin remove each
    // other's property, and here both have to be present.
    for (const auto* flag : { "locked", "reversed", "brake", "backspin", "pendingAutoWarp" })
        clip.setProperty (flag, true, nullptr);
    clip.setProperty (ProjectIds::beatOffsetMs, 12.0, nullptr);
    clip.setProperty (ProjectIds::scratchPatternId, "p", nullptr);
    clip.setProperty (ProjectIds::clipName, "Hook", nullptr);
    // Warp turned off is a stored choice, different from no choice, so false has to appear in the
    // payload.
    clip.setProperty (ProjectIds::warpEnabled, false, nullptr);
    clip.setProperty (ProjectIds::warpMode, "tonal", nullptr);
    clip.setProperty (ProjectIds::tempoRatio, 1.5, nullptr);
    clip.setProperty (ProjectIds::semitones, 2.0, nullptr);
    clip.setProperty (ProjectIds::cents, 5.0, nullptr);
    // An empty list that is stored still counts as present, and its key is sent.
    clip.setProperty (ProjectIds::envelopePoints, juce::Array<juce::var>(), nullptr);

    const auto clipObject = test::readBack ([&] (JsonStream& json) { project.writeTracksPayload (json); })[0]["clips"][0];
    EXPECT_EQ (keysOf (clipObject), (Keys { "id", "libraryItemId", "offsetMs", "inMs", "durationMs",
                                            "effectiveTempoRatio", "effectiveDurationMs", "effectiveWarpActive",
                                            "colorIndex", "locked", "reversed", "brake", "backspin", "beatOffsetMs",
                                            "scratchPatternId", "name", "warpEnabled", "warpMode", "tempoRatio",
                                            "semitones", "cents", "pendingAutoWarp", "envelopePoints", "unresolved" }));
    EXPECT_FALSE (static_cast<bool> (clipObject["warpEnabled"]));

    auto item = project.findLibraryItem ("i");
    // Listed in another order than the payload expects, so the result cannot simply follow the
    // order of the properties. scratchOrigin is not in this table: the writer derives it.
    // displayName is stored but is not sent under that name.
    const std::pair<const char*, juce::var> itemProperties[] = {
        { "displayName", "Kick" }, { "name", "kick.wav" }, { "key", "Am" }, { "bpm", 120.0 },
        { "beats", juce::Array<juce::var> { 0.5 } }, { "beatAnchorSec", 0.5 }, { "musicalBeats", 8 },
        { "playbackFilePath", "/decoded.wav" }, { "variableTempo", true }, { "lowConfidence", true },
        { "audioType", "music" }, { "scratchPatternId", "p" }, { "scratchSourcePath", "/s.wav" },
        { "recordingOrigin", true }, { "sourceItemId", "s" }, { "sourceClipId", "c" }, { "sourceInMs", 1.0 },
        { "sourceDurationMs", 2.0 }, { "mediaId", "m" }, { "collapsed", true }, { "coverArtHidden", true },
        { "coverArtOverride", "/c.png" }, { "warpEnabled", true }, { "warpMode", "complex" }, { "tempoRatio", 2.0 },
        { "semitones", 1.0 }, { "cents", 1.0 } };
    for (const auto& [key, value] : itemProperties)
        item.setProperty (key, value, nullptr);
    // Removing the file after the item was stored makes it unresolved, which adds the last key.
    // The check therefore looks at the disk when the payload is written.
    existing.deleteFile();

    EXPECT_EQ (keysOf (test::readBack ([&] (JsonStream& json) { project.writeLibraryPayload (json); })[0]),
               (Keys { "id", "filePath", "kind", "name", "fileName", "durationMs", "sampleRate", "channelCount", "key",
                       "bpm", "beats", "beatAnchorSec", "musicalBeats", "playbackFilePath", "variableTempo",
                       "lowConfidence", "audioType", "scratchPatternId", "scratchOrigin", "scratchSourcePath",
                       "recordingOrigin", "sourceItemId", "sourceClipId", "sourceInMs", "sourceDurationMs", "mediaId",
                       "collapsed", "coverArtHidden", "coverArtOverride", "warpEnabled", "warpMode", "tempoRatio",
                       "semitones", "cents", "unresolved" }));
}

// A pattern may be stored as JSON text or as an object, and both are sent as objects with the same
// fixed keys.
TEST_F (ProjectStateArrays, StoredScratchPatternsAreSentNormalisedWhetherTextOrObject)
{
    juce::ValueTree patterns (ProjectIds::SCRATCH_PATTERNS);
    // Builds the pattern node by hand, so data in either form, even malformed, can be put under
    // the patterns node.
    auto add = [&] (const juce::var& data)
    {
        juce::ValueTree pattern (ProjectIds::SCRATCH_PATTERN);
        pattern.setProperty (ProjectIds::scratchPatternData, data, nullptr);
        patterns.appendChild (pattern, nullptr);
    };
    // The extra key must be gone from what is sent, which shows that an object is rebuilt and not
    // passed through.
    auto withExtraKey = test::scratchPatternJson ("p2", "Object");
    withExtraKey.getDynamicObject()->setProperty ("extra", 1);
    add (juce::JSON::toString (test::scratchPatternJson ("p1", "Text")));
    add (withExtraKey);
    add ("{\"id\": ");                                       // truncated text: left out
    add (test::parseJson ("{\"id\": \"p3\", \"name\": \"x\"}"));  // not a pattern: left out
    // The patterns come in by way of a reload, and it must succeed although two of the four
    // entries are unusable.
    ASSERT_TRUE (test::reloadWith (project, [&] (juce::ValueTree& stored) { stored.appendChild (patterns, nullptr); }).wasOk());

    const auto sent = test::readBack ([&] (JsonStream& json) { project.writeScratchPatternsPayload (json); });
    // Four entries were stored and two are left, in their stored order. The unusable ones vanish
    // without leaving a null or an empty object.
    ASSERT_EQ (sent.size(), 2);
    EXPECT_EQ (sent[0]["id"].toString(), "p1");
    EXPECT_EQ (sent[1]["id"].toString(), "p2");
    EXPECT_EQ (keysOf (sent[1]), (Keys { "id", "name", "version", "durationUs", "cropStartUs", "cropEndUs",
                                         "sourceOffsetTurns", "ownerDeck", "crossfaderCurve", "platter", "crossfader",
                                         "provenance" }));
}

// A label is sent only next to an action that is possible. Otherwise its key is missing, not
// empty.
TEST (EditUndoStatePayload, LabelsOnlyWhatCanBeUndoneOrRedone)
{
    ProjectState project;
    EXPECT_EQ (juce::JSON::toString (buildEditUndoStatePayload (project), true),
               "{\"canUndo\": false, \"canRedo\": false}");

    // The name given to the transaction is what comes back as the label.
    test::inTransaction (project, "Add track", [&] { project.addTrack ("t", 0); });
    EXPECT_EQ (keysOf (buildEditUndoStatePayload (project)), (Keys { "canUndo", "canRedo", "undoLabel" }));
    // The undone step moves from one side to the other, so undoLabel disappears and the same text
    // returns as redoLabel.
    project.undo();
    const auto afterUndo = buildEditUndoStatePayload (project);
    EXPECT_EQ (keysOf (afterUndo), (Keys { "canUndo", "canRedo", "redoLabel" }));
    EXPECT_EQ (afterUndo["redoLabel"].toString(), "Add track");
}

} // namespace
} // namespace quorvalen
