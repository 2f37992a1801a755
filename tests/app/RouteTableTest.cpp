// The one route table: which family owns each message type, and the traits
// the undo, transition and logging hooks read from it.
#include "app/RouteTable.h"
#include "core/BridgeServer.h"
#include "core/Logger.h"
#include "support/FreePort.h"
#include "support/WsTestClient.h"
#include "support/TemporaryFolder.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

namespace quorvalen
{
namespace
{
// Every request type the frontend may send, and the outgoing telemetry, with
// the family that must own it.
const std::map<std::string, std::set<std::string>> expectedFamilies = {
    { "CLIP", { "CLIP_ADD", "CLIP_MOVE", "CLIP_TRIM", "CLIP_COLOR", "CLIP_SET_LOCKED", "CLIP_SET_REVERSED",
                "CLIP_SET_BEAT_OFFSET", "CLIP_SET_BRAKE", "CLIP_SET_BACKSPIN", "CLIP_REMOVE", "CLIP_RENAME",
                "CLIP_REBIND", "CLIP_SET_WARP", "CLIP_SET_ENVELOPE", "CLIP_RELINK" } },
    { "LIBRARY", { "LIBRARY_ITEM_RELINK", "LIBRARY_ITEM_SAVE_AS_SAMPLE", "LIBRARY_ADD", "LIBRARY_REMOVE",
                   "LIBRARY_DELETE_ARTIFACTS", "LIBRARY_REANALYSE", "LIBRARY_ITEM_SET_AUDIO_TYPE",
                   "LIBRARY_ITEM_SET_COVER_HIDDEN", "LIBRARY_ITEM_SET_COVER_OVERRIDE", "LIBRARY_ITEM_SET_MANUAL_TEMPO",
                   "LIBRARY_ITEM_CORRECT_TEMPO", "CLIP_SAVE_AS_SAMPLE", "CLIP_SLICE_TO_SAMPLES",
                   "CLIP_SPLIT_CHANNELS" } },
    { "TRANSPORT", { "TRANSPORT_PLAY", "TRANSPORT_PAUSE", "TRANSPORT_STOP", "TRANSPORT_SEEK", "TRANSPORT_SCRUB",
                     "PLAYHEAD_UPDATE" } },
    { "PREVIEW", { "PREVIEW_LOAD", "PREVIEW_UNLOAD", "PREVIEW_PLAY", "PREVIEW_PAUSE", "PREVIEW_STOP", "PREVIEW_SEEK",
                   "PREVIEW_SET_LOOP", "PREVIEW_SET_WARP", "PREVIEW_SET_ENVELOPE", "PREVIEW_SET_REVERSED",
                   "PREVIEW_SET_METRONOME", "PREVIEW_SET_BRAKE", "PREVIEW_SET_BACKSPIN", "PREVIEW_POSITION" } },
    { "SCRATCH", { "SCRATCH_SESSION_OPEN", "SCRATCH_SESSION_CLOSE", "SCRATCH_SESSION_CONTROL",
                   "SCRATCH_BACKING_PREPARE", "SCRATCH_BACKING_CLEAR", "SCRATCH_PATTERN_SAVE",
                   "SCRATCH_SAVE_AS_SAMPLE", "SCRATCH_PATTERN_DELETE", "SCRATCH_PATTERN_RENAME",
                   "SCRATCH_PATTERN_APPLY", "SCRATCH_PATTERN_REMOVE", "SCRATCH_PATTERN_REPLAY_START",
                   "SCRATCH_PATTERN_REPLAY_STOP", "SCRATCH_REALISM_SET", "SCRATCH_SESSION_STATE" } },
    { "RECORD", { "RECORD_INPUTS_REQUEST", "RECORD_SESSION_OPEN", "RECORD_SESSION_CONTROL", "RECORD_SESSION_CLOSE",
                  "RECORD_RECORDING_SET_STEREO", "RECORD_CALIBRATE_START", "RECORD_CALIBRATE_CANCEL",
                  "RECORD_RECORDING_COMMIT", "RECORD_INPUT_LEVEL" } },
    { "TRACK", { "TRACK_ADD", "TRACK_REMOVE", "TRACK_RENAME", "TRACK_GAIN", "TRACK_MUTE", "TRACK_SOLO",
                 "TRACK_SET_HEIGHT", "TRACK_SET_AUTOMATION_LANE_VIEW", "TRACK_REORDER", "TRACK_SET_SENDS",
                 "TRACK_SET_TONE", "TRACK_SET_LEVELER", "TRACK_SET_PUNCH", "TRACK_SET_SATURATION",
                 "TRACK_SET_BIT_CRUSHER", "TRACK_SET_PAN", "TRACK_SET_AUTOMATION", "TRACK_BEAT_REPEAT_ADD",
                 "TRACK_BEAT_REPEAT_DELETE" } },
    { "PLUGIN", { "PLUGIN_LIST_REQUEST", "PLUGIN_SCAN", "TRACK_ADD_PLUGIN", "TRACK_REMOVE_PLUGIN",
                  "TRACK_REORDER_PLUGIN", "TRACK_SET_PLUGIN_BYPASS", "TRACK_OPEN_PLUGIN_EDITOR" } },
    { "PROJECT_SETTINGS", { "PROJECT_SET_REVERB", "PROJECT_SET_DELAY", "PROJECT_SET_MIX_GLUE", "PROJECT_SET_VIEW",
                            "PROJECT_SET_BPM", "PROJECT_SET_LENGTH", "PROJECT_SET_AUDIO_OUTPUT",
                            "PROJECT_SET_TARGET_SAMPLE_RATE", "PROJECT_SET_EXPORT_SETTINGS",
                            "PROJECT_SET_MASTER_VOLUME", "PROJECT_SET_SAFETY_LIMITER",
                            "PROJECT_SET_BAR_COUNTER_START", "PROJECT_SET_MIXDOWN_START_BAR",
                            "PROJECT_SET_METRONOME", "PROJECT_SET_SEED_TEMPO_PREF" } },
    { "WAVEFORM", { "WAVEFORM_REQUEST", "CLIP_EDITOR_PEAKS_REQUEST" } },
    { "PROJECT", { "PROJECT_NEW", "PROJECT_SAVE", "PROJECT_SAVE_AS", "PROJECT_SAVE_VIEW_STATE", "PROJECT_LOAD",
                   "PROJECT_LOAD_RECOVERY", "PROJECT_IMPORT_SOURCE_INSPECT", "PROJECT_IMPORT_ASSETS",
                   "PROJECT_AUTOSAVE", "PROJECT_RENAME" } },
    { "MARKER", { "PROJECT_MARKER_ADD", "PROJECT_MARKER_MOVE", "PROJECT_MARKER_REMOVE" } },
    { "AUDIO", { "AUDIO_DEVICES_REQUEST", "AUDIO_DEVICE_SELECT", "AUDIO_KEEP_AWAKE_SET", "BRAKE_SETTINGS_SET",
                 "BACKSPIN_SETTINGS_SET", "AUDIO_FILE_PROBE", "MASTER_LEVEL",
                 "TRACK_LEVELS" } },
    { "MIDI", { "MIDI_DEVICES_REQUEST", "MIDI_INPUTS_SET", "MIDI_DECK_SELECTION_SET", "MIDI_SCRATCH_SETTINGS_SET",
                "MIDI_CONTROL", "MIDI_MESSAGE" } },
    { "MIXDOWN", { "MIXDOWN_START", "MIXDOWN_CANCEL" } },
    { "STEM", { "STEM_SEPARATE", "STEM_SEPARATE_CANCEL" } },
    { "EDIT", { "EDIT_UNDO", "EDIT_REDO", "EDIT_GROUP_BEGIN", "EDIT_GROUP_END" } },
    { "TRANSITION", { "TRANSITION_CREATE", "TRANSITION_DELETE", "TRANSITION_SET_RECIPE" } },
};

// Gives null for a type the table does not hold. Most callers here dereference the result at once,
// so they must pass types that are routed.
const Route* findRoute (const char* type)
{
    const auto* entry = backendRoutes().find (type);
    return entry != nullptr ? entry->route : nullptr;
}

// Compares the table with expectedFamilies in both directions: every expected type must be found
// under its family, and the table may hold no type beyond those.
TEST (RouteTable, EveryMessageTypeBelongsToExactlyOneFamily)
{
    std::map<std::string, std::string> familyOf;
    // emplace reports false when the type is already a key, so a second claim fails here whether
    // it comes from the same family or another one. EXPECT lets the loop go on and name each
    // repeated type.
    for (const auto& family : backendRoutes().getFamilies())
        for (const auto& route : family)
            EXPECT_TRUE (familyOf.emplace (std::string (route.type), std::string (family.name)).second)
                << route.type << " is claimed twice";

    size_t expectedCount = 0;
    for (const auto& [family, types] : expectedFamilies)
    {
        expectedCount += types.size();
        for (const auto& type : types)
        {
            // ASSERT rather than EXPECT, because the next line dereferences entry.
            const auto* entry = backendRoutes().find (type);
            ASSERT_NE (entry, nullptr) << type;
            EXPECT_EQ (std::string (entry->family), family) << type;
        }
    }

    // The loop above cannot notice a route that expectedFamilies lacks. With every expected type
    // found, equal counts rule that out: one new route without a row above makes familyOf one
    // larger than expectedCount.
    EXPECT_EQ (familyOf.size(), expectedCount) << "a family routes a type the table above does not know";
}

TEST (RouteTable, RefusesATypeClaimedTwice)
{
    static constexpr Route first[] = { { "CLIP_MOVE" } };
    // CLIP_MOVE is repeated in another family and in second place, so the check has to look across
    // families and past the first route of each.
    static constexpr Route second[] = { { "TRACK_ADD" }, { "CLIP_MOVE" } };
    static constexpr Route midi[] = { { "MIDI_INPUTS_SET" } };

    EXPECT_THROW (RouteTable ({ makeRouteFamily ("A", first), makeRouteFamily ("B", second),
                                makeRouteFamily ("MIDI", midi) }),
                  std::logic_error);
    // The same table without B is accepted, which pins the refusal above on the repeated CLIP_MOVE
    // and not on the other two families.
    EXPECT_NO_THROW (RouteTable ({ makeRouteFamily ("A", first), makeRouteFamily ("MIDI", midi) }));
}

// A route's arrival line is checked when the table is built, so a faulty template shows up as
// std::logic_error from the constructor and not when a request arrives.
TEST (RouteTable, RefusesAnArrivalLineItCouldNotWrite)
{
    static constexpr Route midi[] = { { "MIDI_INPUTS_SET" } };
    // Builds a throwaway table around the one route under test. The local array lives until the
    // lambda returns, longer than the temporary table made from it.
    const auto tableWith = [] (const Route& route)
    {
        const Route routes[] = { route };
        RouteTable ({ makeRouteFamily ("A", routes), makeRouteFamily ("MIDI", midi) });
    };

    // Each row breaks one rule. The text after "recv " must be the route's whole type: "recv
    // CLIP_MOVES" begins with "recv CLIP_MOVE", so a bare prefix comparison would let it through.
    // Braces must pair up without nesting and hold a field name, and {id} needs a route that has
    // named its id field.
    const std::pair<const char*, Route> refused[] = {
        { "another type", Route { "CLIP_MOVE" }.logging (logInfo, "recv CLIP_TRIM clipId={clipId}") },
        { "a longer type", Route { "CLIP_MOVE" }.logging (logInfo, "recv CLIP_MOVES") },
        { "an unclosed placeholder", Route { "CLIP_MOVE" }.logging (logInfo, "recv CLIP_MOVE clipId={clipId") },
        { "a nested placeholder", Route { "CLIP_MOVE" }.logging (logInfo, "recv CLIP_MOVE clipId={a{b}}") },
        { "an empty placeholder", Route { "CLIP_MOVE" }.logging (logInfo, "recv CLIP_MOVE clipId={}") },
        { "a placeholder without a field", Route { "CLIP_MOVE" }.logging (logInfo, "recv CLIP_MOVE clipId={|none}") },
        { "a stray brace", Route { "CLIP_MOVE" }.logging (logInfo, "recv CLIP_MOVE clipId=}") },
        { "the id without an id field", Route { "CLIP_MOVE" }.logging (logInfo, "recv CLIP_MOVE clipId={id}") },
    };
    // EXPECT keeps the loop going after a failure, and the problem text tells which row was
    // accepted.
    for (const auto& [problem, route] : refused)
        EXPECT_THROW (tableWith (route), std::logic_error) << problem;

    EXPECT_NO_THROW (tableWith (Route { "CLIP_MOVE" }.logging (logInfo, "recv CLIP_MOVE")));
    // The counterpart of the last refused row: withId ("clipId") is what makes {id} acceptable. It
    // also shows that a bar and further text may follow a field name, as in {positionMs|none},
    // whereas {|none} is refused above.
    EXPECT_NO_THROW (tableWith (Route { "CLIP_MOVE" }.withId ("clipId").logging (logInfo, "recv CLIP_MOVE clipId={id} pos={positionMs|none}")));
}

TEST (RouteTable, TheMidiMonitorHookIsATraitOfTheRoutesThatRunIt)
{
    // The families whose requests the hook has always run before: each of
    // their routes says so, and no other route does.
    const std::set<std::string> hookedFamilies { "MIDI", "MIXDOWN", "STEM", "EDIT", "TRANSITION" };
    // Comparing the two booleans checks both directions at once: a MIDI route without the trait
    // fails, and so does a CLIP route that has it.
    for (const auto& family : backendRoutes().getFamilies())
        for (const auto& route : family)
            EXPECT_EQ (route.has (runsMidiMonitorHook), hookedFamilies.count (std::string (family.name)) == 1)
                << route.type;

    // The order of the families decides nothing any more.
    auto reversed = backendRouteFamilies();
    // Reverses a copy of the family list and builds a second table from it, so the lookups below
    // must give the same answers with the families in the opposite order.
    std::reverse (reversed.begin(), reversed.end());
    const RouteTable table (reversed);
    // One type from each of the five hooked families; the next loop takes one from each of five
    // families without the hook. Each type must be routed, since the result of find is
    // dereferenced directly.
    for (const auto* type : { "MIDI_INPUTS_SET", "MIXDOWN_START", "STEM_SEPARATE", "EDIT_UNDO", "TRANSITION_CREATE" })
        EXPECT_TRUE (table.find (type)->route->has (runsMidiMonitorHook)) << type;
    for (const auto* type : { "CLIP_MOVE", "TRACK_REORDER", "PROJECT_MARKER_ADD", "AUDIO_DEVICE_SELECT", "PREVIEW_LOAD" })
        EXPECT_FALSE (table.find (type)->route->has (runsMidiMonitorHook)) << type;
}

// The total is pinned, so making a route undoable, or no longer so, means changing both counts
// here and giving any new route a label of its own.
TEST (UndoableMessages, AreExactlySixtyFourDistinctTypesEachWithItsOwnLabel)
{
    const auto types = backendRoutes().undoableTypes();
    EXPECT_EQ (types.size(), 64);

    juce::StringArray labels;
    // Repeated labels are dropped, so 64 types leave 64 labels only if no two share one; a single
    // shared label would leave 63. A type listed twice would show up the same way, as it brings
    // the same label again.
    for (const auto& type : types)
        labels.addIfNotAlreadyThere (toJuceString (findRoute (type.toRawUTF8())->undoLabel));

    EXPECT_EQ (labels.size(), 64) << "two undoable types share a label";

    // These types are routed but must not count as undoable: undo, redo and the group brackets
    // themselves, saving and loading, and playback.
    for (const auto* type : { "EDIT_UNDO", "EDIT_REDO", "EDIT_GROUP_BEGIN", "EDIT_GROUP_END", "PROJECT_SAVE",
                              "PROJECT_LOAD", "TRANSPORT_PLAY" })
        EXPECT_FALSE (findRoute (type)->isUndoable()) << type;

    // Lookup is by exact text: an unknown type, a different case or a trailing space finds
    // nothing.
    for (const auto* type : { "PING", "clip_add", "CLIP_ADD ", "" })
        EXPECT_EQ (findRoute (type), nullptr) << type;
}

TEST (UndoableMessages, LabelsNameTheEdit)
{
    // The wording often cannot be worked out from the type: CLIP_REMOVE reads "Delete clip" and
    // CLIP_REBIND "Save clip to library". Hence the literal texts.
    const std::pair<const char*, const char*> cases[] = {
        { "CLIP_ADD", "Add clip" },
        { "CLIP_REMOVE", "Delete clip" },
        { "CLIP_COLOR", "Recolour clip" },
        { "CLIP_REBIND", "Save clip to library" },
        { "TRACK_SET_SENDS", "Change track reverb/delay" },
        { "TRACK_REORDER", "Reorder track" },
        { "PROJECT_SET_MIX_GLUE", "Change Glue Compressor" },
        { "PROJECT_RENAME", "Rename project" },
        { "LIBRARY_ADD", "Update library item" },
        { "PROJECT_MARKER_ADD", "Add marker" },
        { "TRANSITION_SET_RECIPE", "Change transition" },
    };

    for (const auto& [type, label] : cases)
        EXPECT_EQ (findRoute (type)->undoLabel, label) << type;
}

TEST (RouteTraits, TransitionChecksFollowTheEditsThatMoveOrRetimeClips)
{
    // The trait crosses families: removing a track, changing the project tempo and correcting a
    // library item's tempo are listed beside the clip edits. CLIP_ADD is not, so giving it the
    // trait would fail the test.
    juce::StringArray expected { "CLIP_MOVE", "CLIP_TRIM", "CLIP_REMOVE", "CLIP_SET_WARP", "TRACK_REMOVE",
                                 "PROJECT_SET_BPM", "LIBRARY_ITEM_CORRECT_TEMPO", "CLIP_RELINK" };
    auto actual = backendRoutes().typesWith (affectsTransitions);
    // StringArray equality depends on order, so both lists are sorted first. What remains is a
    // comparison of contents, in which a missing, extra or repeated type fails, wherever its route
    // stands in the table.
    expected.sort (false);
    actual.sort (false);
    EXPECT_EQ (actual, expected);
}

TEST (RouteTraits, UndoStateFollowsTheRequestsThatReplaceTheHistory)
{
    // Saving and the group brackets are left out, so the trait on PROJECT_SAVE or EDIT_GROUP_END
    // would fail the comparison below.
    juce::StringArray expected { "EDIT_UNDO", "EDIT_REDO", "PROJECT_NEW", "PROJECT_LOAD", "PROJECT_LOAD_RECOVERY" };
    auto actual = backendRoutes().typesWith (refreshesUndoState);
    expected.sort (false);
    actual.sort (false);
    EXPECT_EQ (actual, expected);
}

// The bridge learns from the table which broadcasts to leave out of the log:
// at 60 Hz a line each would drown it.
TEST (RouteTraits, TelemetryBroadcastsStayOutOfTheLog)
{
    // Written out by hand rather than read from the table, so that it can check the table first
    // and then drive the broadcasts below.
    const juce::StringArray telemetry { "PLAYHEAD_UPDATE", "PREVIEW_POSITION", "MASTER_LEVEL", "TRACK_LEVELS",
                                        "SCRATCH_SESSION_STATE", "MIDI_CONTROL", "MIDI_MESSAGE",
                                        "RECORD_INPUT_LEVEL" };
    auto fromRoutes = backendRoutes().typesWith (periodicTelemetry);
    auto sortedTelemetry = telemetry;
    fromRoutes.sort (false);
    sortedTelemetry.sort (false);
    // ASSERT, because the rest makes sense only if the types broadcast below are the same ones the
    // bridge is told to leave out.
    ASSERT_EQ (fromRoutes, sortedTelemetry);

    const auto logFolder = test::makeTemporaryFolder ("quorvalen-telemetry-log-");
    // Set up before the bridge exists so that its lines land in this folder, and at debug level so
    // that a broadcast line is not missing merely because of the log level.
    initLogger (logFolder.getFullPathName(), logDebug, LogFileStart::truncate, LogFileLife::wholeRun);
    {
        // The inner block destroys the client, the bridge and then JUCE before the logger is shut
        // down, so whatever they log on the way out still has a logger to go to.
        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        // The list comes from the route table, not from the array above, so the test covers the
        // way from trait to bridge.
        BridgeServer bridge ({}, {}, {}, backendRoutes().typesWith (periodicTelemetry));
        const int port = test::findFreeLoopbackPort();
        ASSERT_TRUE (bridge.start (port));
        test::WsTestClient client;
        client.setWaitPump ([] { juce::MessageManager::getInstance()->runDispatchLoopUntil (5); });
        ASSERT_TRUE (client.connect (port));
        ASSERT_TRUE (client.waitFor ("READY", 5000));

        for (const auto& type : telemetry)
            bridge.broadcast (type, juce::var());
        // PONG is not telemetry and goes last. Its arrival shows that broadcasts do reach the
        // client, and its log line is the control for the absence checks below.
        bridge.broadcast ("PONG", juce::var());
        ASSERT_TRUE (client.waitFor ("PONG", 5000));
        bridge.stop();
    }
    shutdownLogger();

    // Read after the logger has shut down, and the folder is deleted before the expectations, so a
    // failing one leaves nothing behind on disk.
    const auto log = logFolder.getChildFile ("backend.log").loadFileAsString();
    logFolder.deleteRecursively();
    // Without this line an empty log would pass every check in the loop below.
    EXPECT_TRUE (log.contains ("broadcast PONG")) << log;
    // The trailing space ends the type name, so a line for a longer type that starts with the same
    // text would not match.
    for (const auto& type : telemetry)
        EXPECT_FALSE (log.contains ("broadcast " + type + " ")) << type;
}

} // namespace
} // namespace quorvalen
