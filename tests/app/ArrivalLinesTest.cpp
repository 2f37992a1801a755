// The "recv" line each request logs on arrival, through the backend's own
// dispatcher and route table: its level and exact text, and where it falls
// among the warnings the request's reads give.
#include "support/DispatchHarness.h"
#include "support/TestLog.h"

#include <algorithm>
#include <string>
#include <vector>

namespace quorvalen::test
{
namespace
{
// One request and the lines it must give. The texts are compared whole, so a changed word, level,
// tag or order in the backend's logging fails the row that names the request.
struct ArrivalRow
{
    // Goes only into the failure trace, so that a mismatch in the long table can be traced to its
    // row. It plays no part in the dispatch.
    const char* name;
    const char* type;
    const char* payload;  // JSON
    /** What the request logs under "bridge" and "samples", in order. */
    std::vector<std::string> lines;
};

/** Dispatches requests and keeps what each logged under "bridge". */
class ArrivalLog : public DispatchHarness
{
protected:
    /** The lines logged under "bridge" and "samples" while the request was
        dispatched, as "LEVEL [tag] text"; the bridge's own "broadcast …"
        lines left out. */
    std::vector<std::string> linesOf (const RouteTable& routes, const juce::String& type, const juce::var& payload)
    {
        // The log also holds the lines of earlier requests, so a numbered marker shows where this
        // request's lines begin. The number grows before use: the first marker is "request 1
        // begins", the next "request 2 begins", and no two in one fixture are alike. Its tag is
        // "test", which the filter below does not accept, so the marker never appears in the
        // result.
        const juce::String marker = "request " + juce::String (++requestNumber) + " begins";
        logMessage (logInfo, "test", marker);
        // The log is read as soon as this returns, so a line that a handler's later work writes on
        // another thread may be left out. The rows are about what is logged during the dispatch
        // itself.
        dispatchRequest (routes, Request { type, payload, services, bridge });

        std::vector<std::string> found;
        // Turns true at the marker and stays true, so the whole log can be scanned from its start
        // without remembering a position in it.
        bool begun = false;
        for (const auto& line : log.lines())
        {
            // The tag belongs to the comparison: together with the end of the line it makes the
            // match exact, so "request 1 begins" is not found in the line for "request 11 begins".
            begun = begun || line.endsWith ("[test] " + marker);
            // indexOf gives -1 for a tag that is absent, so the larger of the two is the position
            // of the tag that is there, or -1 when the line has neither. The position is that of
            // the space before the bracket.
            const int tagAt = std::max (line.indexOf (" [bridge] "), line.indexOf (" [samples] "));
            // The level is cut from the five characters before the tag, so a line with fewer is
            // passed over; the same test drops the -1 of a line under some other tag. The
            // broadcast check starts at the tag, so a request line that merely mentions
            // "broadcast" further on is kept.
            if (! begun || tagAt < 5 || line.substring (tagAt).startsWith (" [bridge] broadcast "))
                continue;
            // Five characters hold the longest level in the table, "DEBUG"; "INFO" and "WARN" take
            // four, and trim removes the space that comes with them. What precedes the level is
            // dropped. A line ending in "INFO [bridge] recv EDIT_UNDO" therefore becomes exactly
            // that text, whatever stood in front of it.
            found.push_back ((line.substring (tagAt - 5, tagAt).trim() + line.substring (tagAt)).toStdString());
        }
        return found;
    }

    // Where linesOf reads back what was logged. Both tests ask it isOurs first, because they have
    // nothing to compare when the process's log is held by something else.
    TestLog log;
    // Counts the requests dispatched through this fixture object. GoogleTest builds a new object
    // for each test, so the count starts again at zero there.
    int requestNumber = 0;
};

// These two strings are copied into the table below while it is initialised. Objects at namespace
// scope in one source file are initialised in the order they are defined, so both must stay above
// arrivalRows; below it, the rows would copy strings not yet constructed.
const std::string missingClipId = "WARN [bridge] field 'clipId' missing or non-string; envelope ignored";
const std::string missingTrackId = "WARN [bridge] field 'trackId' missing or non-string; envelope ignored";

// One harness for every row: a process and a bridge per row would cost a
// quarter of an hour under the sanitizers.
const ArrivalRow arrivalRows[] = {
    // Lines without fields.
    { "PreviewUnload", "PREVIEW_UNLOAD", "{}", { "INFO [bridge] recv PREVIEW_UNLOAD" } },
    { "PreviewPlay", "PREVIEW_PLAY", "{}", { "INFO [bridge] recv PREVIEW_PLAY" } },
    { "PreviewPause", "PREVIEW_PAUSE", "{}", { "INFO [bridge] recv PREVIEW_PAUSE" } },
    { "PreviewStop", "PREVIEW_STOP", "{}", { "INFO [bridge] recv PREVIEW_STOP" } },
    { "PreviewSetWarp", "PREVIEW_SET_WARP", R"({"warpEnabled": false})", { "INFO [bridge] recv PREVIEW_SET_WARP" } },
    { "TransportPause", "TRANSPORT_PAUSE", "{}", { "INFO [bridge] recv TRANSPORT_PAUSE" } },
    { "TransportStop", "TRANSPORT_STOP", "{}", { "INFO [bridge] recv TRANSPORT_STOP" } },
    { "EditUndo", "EDIT_UNDO", "{}", { "INFO [bridge] recv EDIT_UNDO" } },
    { "EditRedo", "EDIT_REDO", "{}", { "INFO [bridge] recv EDIT_REDO" } },
    { "EditGroupEnd", "EDIT_GROUP_END", "{}", { "INFO [bridge] recv EDIT_GROUP_END" } },

    // Fields as the client sent them: empty when absent, 1 or 0 for a boolean.
    { "AudioDevicesRequestWithoutRefresh", "AUDIO_DEVICES_REQUEST", "{}",
      { "DEBUG [bridge] recv AUDIO_DEVICES_REQUEST refresh=false" } },
    { "AudioDevicesRequestRefreshFalse", "AUDIO_DEVICES_REQUEST", R"({"refresh": false})",
      { "DEBUG [bridge] recv AUDIO_DEVICES_REQUEST refresh=0" } },
    { "AudioDeviceSelect", "AUDIO_DEVICE_SELECT", R"({"typeName": "Nope"})",
      { "INFO [bridge] recv AUDIO_DEVICE_SELECT type=Nope name=" } },
    { "AudioKeepAwakeWithoutEnabled", "AUDIO_KEEP_AWAKE_SET", "{}", { "INFO [bridge] recv AUDIO_KEEP_AWAKE_SET enabled=0" } },
    { "AudioKeepAwakeWithText", "AUDIO_KEEP_AWAKE_SET", R"({"enabled": "yes"})",
      { "INFO [bridge] recv AUDIO_KEEP_AWAKE_SET enabled=yes" } },
    { "ClipAdd", "CLIP_ADD", R"({"trackId": "t1", "clipId": "c1"})",
      { "INFO [bridge] recv CLIP_ADD trackId=t1 clipId=c1",
        "WARN [bridge] field 'libraryItemId' missing or non-string; envelope ignored",
        "WARN [bridge] CLIP_ADD missing trackId / clipId / libraryItemId" } },
    { "ClipAddWithIdsOfOtherKinds", "CLIP_ADD", R"({"trackId": 5, "clipId": true, "libraryItemId": "i1"})",
      { "INFO [bridge] recv CLIP_ADD trackId=5 clipId=1", missingTrackId,
        "WARN [bridge] field 'clipId' missing or non-string; envelope ignored",
        "WARN [bridge] CLIP_ADD missing trackId / clipId / libraryItemId" } },
    { "WaveformRequest", "WAVEFORM_REQUEST", R"({"clipId": "c1"})",
      { "DEBUG [bridge] recv WAVEFORM_REQUEST clipId=c1", "WARN [bridge] WAVEFORM_REQUEST for unknown clipId c1" } },
    { "WaveformRequestWithoutClipId", "WAVEFORM_REQUEST", "{}",
      { "DEBUG [bridge] recv WAVEFORM_REQUEST clipId=", missingClipId } },
    { "WaveformRequestWithANumberAsClipId", "WAVEFORM_REQUEST", R"({"clipId": 12})",
      { "DEBUG [bridge] recv WAVEFORM_REQUEST clipId=12", missingClipId } },
    { "ClipEditorPeaks", "CLIP_EDITOR_PEAKS_REQUEST", R"({"libraryItemId": "i1", "peaksPerSecond": 200})",
      { "DEBUG [bridge] recv CLIP_EDITOR_PEAKS_REQUEST libId=i1 ppS=200" } },
    { "ClipEditorPeaksWithoutItem", "CLIP_EDITOR_PEAKS_REQUEST", R"({"libraryItemId": ""})",
      { "DEBUG [bridge] recv CLIP_EDITOR_PEAKS_REQUEST libId= ppS=",
        "WARN [bridge] field 'libraryItemId' is empty; envelope ignored" } },
    { "ClipSaveAsSample", "CLIP_SAVE_AS_SAMPLE", R"({"clipId": "c1"})",
      { "INFO [samples] recv CLIP_SAVE_AS_SAMPLE clipId=c1 itemId=",
        "WARN [bridge] field 'itemId' missing or non-string; envelope ignored" } },
    { "ClipSliceToSamples", "CLIP_SLICE_TO_SAMPLES", R"({"clipId": "c1"})",
      { "INFO [samples] recv CLIP_SLICE_TO_SAMPLES clipId=c1", "WARN [samples] CLIP_SLICE_TO_SAMPLES without slices clipId=c1" } },
    { "ClipSliceToSamplesWithoutClipId", "CLIP_SLICE_TO_SAMPLES", "{}",
      { "INFO [samples] recv CLIP_SLICE_TO_SAMPLES clipId=", missingClipId } },
    { "LibraryItemSaveAsSample", "LIBRARY_ITEM_SAVE_AS_SAMPLE", R"({"libraryItemId": "i1"})",
      { "INFO [samples] recv LIBRARY_ITEM_SAVE_AS_SAMPLE libraryItemId=i1 itemId=",
        "WARN [bridge] field 'itemId' missing or non-string; envelope ignored" } },
    { "ClipSplitChannels", "CLIP_SPLIT_CHANNELS", R"({"jobId": "j1"})",
      { "INFO [samples] recv CLIP_SPLIT_CHANNELS jobId=j1 clipId=", missingClipId } },
    { "LibraryItemRelink", "LIBRARY_ITEM_RELINK", R"({"itemId": "i1"})",
      { "INFO [bridge] recv LIBRARY_ITEM_RELINK itemId=i1 path=",
        "WARN [bridge] field 'filePath' missing or non-string; envelope ignored" } },
    { "TransitionCreate", "TRANSITION_CREATE", R"({"trackId": "t1"})",
      { "INFO [bridge] recv TRANSITION_CREATE track=t1", "WARN [bridge] field 'leftClipId' missing or non-string; envelope ignored",
        "WARN [bridge] field 'rightClipId' missing or non-string; envelope ignored" } },
    { "TransitionDelete", "TRANSITION_DELETE", R"({"transitionId": "x1"})",
      { "INFO [bridge] recv TRANSITION_DELETE id=x1", missingTrackId } },
    { "TransitionSetRecipe", "TRANSITION_SET_RECIPE", R"({"transitionId": "x1"})",
      { "INFO [bridge] recv TRANSITION_SET_RECIPE id=x1", missingTrackId } },
    { "BeatRepeatAdd", "TRACK_BEAT_REPEAT_ADD", R"({"trackId": "t1", "startBeat": 4, "lengthBeats": 2.5})",
      { "INFO [bridge] recv TRACK_BEAT_REPEAT_ADD trackId=t1 startBeat=4 lengthBeats=2.5" } },
    { "BeatRepeatDelete", "TRACK_BEAT_REPEAT_DELETE", R"({"trackId": "t1", "regionId": "r1"})",
      { "INFO [bridge] recv TRACK_BEAT_REPEAT_DELETE trackId=t1 regionId=r1" } },

    // The target's id as read: empty when refused, after the reader's warning.
    { "ClipMove", "CLIP_MOVE", R"({"clipId": "c1", "positionMs": 10})", { "DEBUG [bridge] recv CLIP_MOVE clipId=c1 pos=10" } },
    { "ClipMoveWithoutClipId", "CLIP_MOVE", R"({"positionMs": 10})",
      { missingClipId, "DEBUG [bridge] recv CLIP_MOVE clipId= pos=10" } },
    { "ClipMoveWithANumberAsClipId", "CLIP_MOVE", R"({"clipId": 7})",
      { "WARN [bridge] optional field 'clipId' present but non-string; ignored",  // the undo step's coalescing key
        missingClipId, "DEBUG [bridge] recv CLIP_MOVE clipId= pos=" } },
    { "ClipTrim", "CLIP_TRIM", R"({"clipId": "c1", "startMs": 1, "inMs": 2.5})",
      { "DEBUG [bridge] recv CLIP_TRIM clipId=c1 start=1 in=2.5 dur=",
        "WARN [bridge] field 'durationMs' missing or non-numeric; envelope ignored" } },
    { "ClipColor", "CLIP_COLOR", R"({"clipId": "c1", "colorIndex": 3})", { "DEBUG [bridge] recv CLIP_COLOR clipId=c1 idx=3" } },
    { "ClipRemove", "CLIP_REMOVE", R"({"clipId": "c1"})", { "INFO [bridge] recv CLIP_REMOVE clipId=c1" } },
    { "ClipRemoveWithAnEmptyClipId", "CLIP_REMOVE", R"({"clipId": ""})",
      { "WARN [bridge] field 'clipId' is empty; envelope ignored", "INFO [bridge] recv CLIP_REMOVE clipId=" } },
    { "ClipSetEnvelope", "CLIP_SET_ENVELOPE", R"({"clipId": "c1"})", { "DEBUG [bridge] recv CLIP_SET_ENVELOPE clipId=c1" } },
    { "ClipSetWarp", "CLIP_SET_WARP", R"({"clipId": "c1", "warpEnabled": true})", { "INFO [bridge] recv CLIP_SET_WARP clipId=c1" } },
    { "TrackAdd", "TRACK_ADD", R"({"trackId": "t1", "colorIndex": 2})", { "INFO [bridge] recv TRACK_ADD trackId=t1 colorIndex=2" } },
    { "TrackAddWithoutTrackId", "TRACK_ADD", R"({"colorIndex": 2})",
      { missingTrackId, "INFO [bridge] recv TRACK_ADD trackId= colorIndex=2" } },
    { "TrackRemove", "TRACK_REMOVE", R"({"trackId": "t9"})", { "INFO [bridge] recv TRACK_REMOVE trackId=t9" } },
    { "TrackRemoveEscapesItsId", "TRACK_REMOVE", R"({"trackId": "t\n9"})", { "INFO [bridge] recv TRACK_REMOVE trackId=t\\n9" } },
    { "TrackMute", "TRACK_MUTE", R"({"trackId": "t9", "muted": true})", { "INFO [bridge] recv TRACK_MUTE trackId=t9 muted=1" } },
    { "TrackSolo", "TRACK_SOLO", R"({"trackId": "t9", "soloed": false})", { "INFO [bridge] recv TRACK_SOLO trackId=t9 soloed=0" } },
    { "TrackSetTone", "TRACK_SET_TONE", R"({"trackId": "t9", "bassDb": 3})",
      { "INFO [bridge] recv TRACK_SET_TONE trackId=t9 bassDb=3 midDb= trebleDb= filter=" } },
    { "TrackSetSaturation", "TRACK_SET_SATURATION", R"({"trackId": "t9", "drive": 0.5})",
      { "INFO [bridge] recv TRACK_SET_SATURATION trackId=t9 drive=0.5 mix=" } },
    { "TrackSetBitCrusher", "TRACK_SET_BIT_CRUSHER", R"({"trackId": "t9", "bits": 8})",
      { "INFO [bridge] recv TRACK_SET_BIT_CRUSHER trackId=t9 rate= bits=8 boost= mix=" } },

    // Lines their handlers write, after reads of their own.
    { "TrackGainWithoutGain", "TRACK_GAIN", R"({"trackId": "t9"})",
      { "WARN [bridge] field 'gain' missing or non-numeric; envelope ignored", "INFO [bridge] recv TRACK_GAIN trackId=t9 gain=" } },
    { "TrackSetHeight", "TRACK_SET_HEIGHT", R"({"trackId": "t9", "heightPx": 80})",
      { "DEBUG [bridge] recv TRACK_SET_HEIGHT trackId=t9 heightPx=80" } },
    { "ClipSetLockedWithoutClipId", "CLIP_SET_LOCKED", R"({"locked": 1})",
      { missingClipId, "INFO [bridge] recv CLIP_SET_LOCKED clipId= locked=true" } },
    { "ClipSetBeatOffset", "CLIP_SET_BEAT_OFFSET", R"({"clipId": "c1", "beatOffsetMs": 12.34567})",
      { "INFO [bridge] recv CLIP_SET_BEAT_OFFSET clipId=c1 beatOffsetMs=12.346" } },
    { "TransportSeekWithoutPosition", "TRANSPORT_SEEK", "{}",
      { "WARN [bridge] field 'positionMs' missing or non-numeric; envelope ignored", "INFO [bridge] recv TRANSPORT_SEEK pos=-1" } },
    { "PreviewSetLoop", "PREVIEW_SET_LOOP", R"({"enabled": true, "startMs": 5, "endMs": 7.5})",
      { "INFO [bridge] recv PREVIEW_SET_LOOP enabled=1 start=5.000000 end=7.500000" } },
    { "LibraryRemoveWithCleanup", "LIBRARY_REMOVE", R"({"itemId": "i1", "cleanup": true})",
      { "INFO [bridge] recv LIBRARY_REMOVE itemId=i1 (cleanup)" } },
    { "LibraryItemSetAudioType", "LIBRARY_ITEM_SET_AUDIO_TYPE", R"({"itemId": "i1", "audioType": "music"})",
      { "INFO [bridge] recv LIBRARY_ITEM_SET_AUDIO_TYPE itemId=i1 audioType='music'" } },
};

// The rows run in table order against one set of owners, so what a request changes is still there
// for the rows after it. A row that is moved or inserted can therefore alter the warnings of later
// ones.
TEST_F (ArrivalLog, EveryRequestLogsItsArrivalAsSpecifiedInItsPlace)
{
    // Checked before anything is dispatched. GTEST_SKIP returns from the test body, so the test is
    // reported as skipped rather than as a table full of mismatches.
    if (! log.isOurs())
        GTEST_SKIP() << "the log is held elsewhere in this process";

    for (const auto& row : arrivalRows)
    {
        // The trace lasts until the end of this pass through the loop, so each failure carries the
        // name of its own row only.
        SCOPED_TRACE (row.name);
        // juce::JSON::parse gives a void value for text it cannot parse and reports nothing. A
        // typing error in a payload would then look like a request without fields, so check the
        // row's JSON first when its lines show fields empty that it seems to send.
        const auto payload = juce::JSON::parse (juce::String (row.payload));
        // Comparing whole vectors also catches an extra line and two lines in the wrong order.
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
        EXPECT_EQ (linesOf (backendRoutes(), row.type, payload), row.lines);
    }
}

// The routes below are constexpr and name a plain function, which has no object or capture to keep
// results in, so the ids are gathered at namespace scope.
std::vector<juce::String> idsHandled;

// Stands in for a real handler. It adds an entry only when the dispatcher calls it, so the list
// shows both which requests got through and the id each was given.
void recordId (const Request& request)
{
    idsHandled.push_back (request.id);
}

// Uses a small route table of its own to set the three ways of logging side by side: the id as
// read, the field as sent, and no line at all. They differ in whether the warning comes before the
// arrival line, after it, or alone.
TEST_F (ArrivalLog, AHandlerGetsItsIdAsReadAndRunsOnlyWithIt)
{
    if (! log.isOurs())
        GTEST_SKIP() << "the log is held elsewhere in this process";

    // In these templates {id} stands for the id after it has been read, {thingId} for the field as
    // the client sent it, and {size|none} for a field with a fallback text. The first must wait
    // for the read, so a refusal's warning precedes its line; the second can be written
    // beforehand.
    static constexpr Route routes[] = {
        Route { "SHOWS_ID", recordId }.withId ("thingId").logging (logInfo, "recv SHOWS_ID thingId={id} size={size|none}"),
        Route { "SENDS_ID", recordId }.withId ("thingId").logging (logDebug, "recv SENDS_ID thingId={thingId}"),
        Route { "NO_LINE", recordId }.withId ("thingId"),
    };
    static constexpr Route midi[] = { { "MIDI_INPUTS_SET" } };
    const RouteTable table ({ makeRouteFamily ("TEST", routes), makeRouteFamily ("MIDI", midi) });
    // Takes any juce::var, so the cases can send a number or a void value where a string is due.
    // The size is 3 each time, which leaves the "none" fallback to the case that builds its own
    // payload.
    const auto thing = [] (const juce::var& id) { return jsonObject ({ { "thingId", id }, { "size", 3 } }); };
    // The list outlives the test object, so a repeated run in the same process would otherwise
    // begin with the ids of the run before.
    idsHandled.clear();

    using Lines = std::vector<std::string>;
    // The id keeps its outer spaces, hence the two spaces before "size", and its newline is
    // written as a backslash and an n so that the entry stays on one line.
    EXPECT_EQ (linesOf (table, "SHOWS_ID", thing (" t\n1 ")), Lines { "INFO [bridge] recv SHOWS_ID thingId= t\\n1  size=3" });
    // An empty id is refused, yet the arrival is still logged, with nothing after "thingId=". The
    // payload has no size, so "none" appears. The extra parentheses round the expected value are
    // needed because the macro would split its arguments at the comma between the two strings.
    EXPECT_EQ (linesOf (table, "SHOWS_ID", jsonObject ({ { "thingId", "" } })),
               (Lines { "WARN [bridge] field 'thingId' is empty; envelope ignored", "INFO [bridge] recv SHOWS_ID thingId= size=none" }));
    // The number is logged as it was sent and only then refused, the reverse of the order above.
    EXPECT_EQ (linesOf (table, "SENDS_ID", thing (5)),
               (Lines { "DEBUG [bridge] recv SENDS_ID thingId=5", "WARN [bridge] field 'thingId' missing or non-string; envelope ignored" }));
    // A valid id gives the arrival line and no warning; this is the second request to reach the
    // handler.
    EXPECT_EQ (linesOf (table, "SENDS_ID", thing ("t2")), Lines { "DEBUG [bridge] recv SENDS_ID thingId=t2" });
    // A field that is present but void is reported like a missing one. With no template on the
    // route, the warning is all that is logged.
    EXPECT_EQ (linesOf (table, "NO_LINE", thing (juce::var())),
               Lines { "WARN [bridge] field 'thingId' missing or non-string; envelope ignored" });

    // Of the five requests only the first and the fourth had a usable id. The first arrives with
    // its spaces and a real newline: the escaping is done for the log and does not touch what the
    // handler gets.
    EXPECT_EQ (idsHandled, (std::vector<juce::String> { " t\n1 ", "t2" }));
}

} // namespace
} // namespace quorvalen::test
