// The scratch pattern requests through the backend's own dispatcher, with the
// engine pulled offline: what the document stores, what a clip then plays,
// what undo takes back, what a refused request leaves alone, and which
// pattern the open session replays.
#include "project/EngineSyncWorld.h"
#include "project/ProjectPayloads.h"
#include "project/ScratchPattern.h"
#include "scratch/ScratchEngine.h"
#include "support/TestLog.h"

namespace quorvalen
{
namespace
{
using Message = test::WsTestClient::Message;
using test::jsonObject;

constexpr double sessionRateHz = 48000.0;

/** A back-and-forth under the hand, then a pull backwards: played over a
    clip, it sounds nothing like the clip's region. The crossfader stays at
    `crossfader` throughout, so the session's report tells which pattern it
    replays. */
ScratchPattern makePattern (const juce::String& id, const juce::String& name, double crossfader = 0.0)
{
    ScratchPattern pattern;
    pattern.id = id;
    pattern.name = name;
    pattern.durationUs = 400'000;
    pattern.cropEndUs = 400'000;
    // The lane has to open at time 0, as a save is refused when its first point comes later; the
    // last point lies on the duration. The hand lets go at 300 ms and is back at 400 ms, so both
    // kinds of change occur.
    pattern.platter = { { 0, 0.01, true }, { 80'000, 0.1, true }, { 160'000, 0.05, true }, { 300'000, 0.2, false },
                        { 400'000, 0.12, true } };
    // Two equal points hold one value for the whole 400 ms, so a report taken at any moment of a
    // replay shows it and the test need not advance time.
    pattern.crossfader = { { 0, crossfader }, { 400'000, crossfader } };
    return pattern;
}

juce::var patternJson (const juce::String& id, const juce::String& name, double crossfader = 0.0)
{
    // Built by the project's own writer, so a test that needs a broken payload starts from a
    // well-formed pattern and spoils one thing.
    return writeScratchPattern (makePattern (id, name, crossfader));
}

/** The payload with "protocolVersion" 1 first. */
juce::var request (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    // The version is the number 1, the form the requests accept. With no properties the payload
    // holds nothing else, which is how the cases with a missing field are made.
    auto payload = jsonObject ({ { "protocolVersion", 1 } });
    for (const auto& [key, value] : properties)
        payload.getDynamicObject()->setProperty (key, value);
    return payload;
}

// Keeps the order of sending. An empty result means that no message of the type was sent, which
// several tests rely on.
std::vector<Message> ofType (const std::vector<Message>& sent, const juce::String& type)
{
    std::vector<Message> matching;
    for (const auto& message : sent)
        if (message.type == type)
            matching.push_back (message);
    return matching;
}

/** The ids, in order, of the patterns a "PROJECT_STATE" (or the document) lists. */
juce::StringArray idsOf (const juce::var& patterns)
{
    juce::StringArray ids;
    // The value must be an array: getArray returns null for anything else and is dereferenced here
    // without a check.
    for (const auto& pattern : *patterns.getArray())
        ids.add (pattern["id"].toString());
    return ids;
}

/** One track "t1" whose clip "c1" plays a second of noise from 0 ms; the
    engine is built from the document and the history is empty. */
class ScratchPatternRequests : public test::EngineSyncWorld
{
protected:
    void SetUp() override
    {
        // The base world has to stand before the project is filled. An ASSERT that fails in here
        // also keeps the test body from running.
        EngineSyncWorld::SetUp();
        ASSERT_TRUE (project.addTrack ("t1", 0));
        addItem ("a", noiseFile ("a", 1));
        ASSERT_TRUE (project.addClip ("t1", "c1", "a", 0, 1000, 0, 0));
        // The track and clip were added as ordinary edits. Dropping them from the history means
        // canUndo later speaks only of what the test itself did.
        project.clearUndoHistory();
        // The edits above went straight to the project and not through requests, so the engine is
        // brought into line with it here; the clip count confirms it.
        rebuildEngineFromProject (services);
        ASSERT_EQ (clipPlayer.getNumClips(), 1u);
    }

    /** What the request sent, everything up to a fence. */
    std::vector<Message> send (const juce::String& type, const juce::var& payload)
    {
        dispatch (type, payload);
        // Waiting for the fence makes an absent message a real result and not one that was merely
        // late. It also keeps the messages of one request out of the next one's list.
        return sentOnceSettled (0);
    }

    juce::var storedPatterns() const
    {
        // Read from the project and not from a sent message, so a test can tell what is stored
        // apart from what was announced.
        return test::readBack ([this] (JsonStream& json) { project.writeScratchPatternsPayload (json); });
    }

    /** The whole document as the frontend is sent it. */
    juce::String documentText()
    {
        // As one string, two states of the document can be compared whole, so a change in a field
        // no test names is noticed as well.
        return juce::JSON::toString (test::readBack (buildProjectStatePayload ({}, project, ProjectStateKind::update)), true);
    }

    ScratchSessionController& session() { return scratch.getSession(); }

    /** A session on c1 with a minute of prepared audio, as a preparation leaves it. */
    void openPreparedSession()
    {
        // The preparation is completed with the id that opening returned, which ties the audio to
        // this session. Tests call this before a replay, as a replay without a session is refused.
        const auto sessionId = session().openSession ("c1");
        // 60 s * 48,000 = 2,880,000 frames, far longer than the 400 ms patterns. A new buffer is
        // undefined until cleared.
        auto buffer = std::make_shared<juce::AudioBuffer<float>> (2, (int) (60 * sessionRateHz));
        buffer->clear();
        ASSERT_TRUE (session().completePreparation (sessionId, buffer, sessionRateHz));
    }
};

//==============================================================================
TEST_F (ScratchPatternRequests, SaveAppendsANewIdAndReplacesAStoredOneInPlaceEachAsAStepOfItsOwn)
{
    send ("SCRATCH_PATTERN_SAVE", request ({ { "pattern", patternJson ("p1", "First") } }));
    send ("SCRATCH_PATTERN_SAVE", request ({ { "pattern", patternJson ("p2", "Second") } }));

    // The same id with another name and a field that patterns do not have: the name has to arrive
    // in the store and the field must not.
    auto changed = patternJson ("p1", "First again");
    changed.getDynamicObject()->setProperty ("extra", "not stored");
    const auto sent = send ("SCRATCH_PATTERN_SAVE", request ({ { "pattern", changed } }));

    const auto states = ofType (sent, "PROJECT_STATE");
    ASSERT_EQ (states.size(), 1u);
    // p1 keeps the first place although it was saved last; removing and appending it would give
    // p2, p1.
    EXPECT_EQ (idsOf (states[0].payload["scratchPatterns"]), (juce::StringArray { "p1", "p2" })) << "replaced in place";
    EXPECT_EQ (states[0].payload["scratchPatterns"][0]["name"].toString(), "First again");
    EXPECT_FALSE (states[0].payload["scratchPatterns"][0].hasProperty ("extra")) << "stored in its normalised form";
    const auto undoStates = ofType (sent, "EDIT_UNDO_STATE");
    ASSERT_EQ (undoStates.size(), 1u);
    EXPECT_EQ (undoStates[0].payload["undoLabel"].toString(), "Save scratch pattern");

    // Each save is a step of its own, not part of the edit before it.
    ASSERT_TRUE (project.undo());
    // The three undos go back through the saves one by one: first the old content of p1 returns,
    // then p2 goes, then p1. SetUp emptied the history, so nothing is left after that.
    EXPECT_EQ (storedPatterns()[0]["name"].toString(), "First");
    ASSERT_TRUE (project.undo());
    EXPECT_EQ (idsOf (storedPatterns()), (juce::StringArray { "p1" }));
    ASSERT_TRUE (project.undo());
    EXPECT_EQ (idsOf (storedPatterns()), juce::StringArray());
    EXPECT_FALSE (project.canUndo());
}

TEST_F (ScratchPatternRequests, RenameToTheSameNameSucceedsWithoutAnUndoStep)
{
    send ("SCRATCH_PATTERN_SAVE", request ({ { "pattern", patternJson ("p1", "Chirp") } }));
    // Takes the save out of the history, so canUndo below can be true only if the rename wrote a
    // step.
    project.clearUndoHistory();

    auto sent = send ("SCRATCH_PATTERN_RENAME", request ({ { "patternId", "p1" }, { "name", "Chirp" } }));
    // The request is still answered with the document, so the sender sees it succeed, but the
    // history neither grows nor is announced.
    EXPECT_EQ (ofType (sent, "PROJECT_STATE").size(), 1u);
    EXPECT_TRUE (ofType (sent, "EDIT_UNDO_STATE").empty());
    EXPECT_FALSE (project.canUndo());

    // The blanks around the name must survive: a stored name is plain text and is not trimmed.
    sent = send ("SCRATCH_PATTERN_RENAME", request ({ { "patternId", "p1" }, { "name", " Flare " } }));
    const auto states = ofType (sent, "PROJECT_STATE");
    ASSERT_EQ (states.size(), 1u);
    EXPECT_EQ (states[0].payload["scratchPatterns"][0]["name"].toString(), " Flare ") << "used as given";
    EXPECT_EQ (project.getUndoLabel(), "Rename scratch pattern");
    ASSERT_TRUE (project.undo());
    EXPECT_EQ (storedPatterns()[0]["name"].toString(), "Chirp");
}

TEST_F (ScratchPatternRequests, AnAppliedPatternIsWhatTheClipPlaysUntilUndone)
{
    // The sound of the bare clip, taken before any pattern exists. Every later state in this test
    // is compared with this render or with the applied one.
    const auto plain = renderSettled();
    send ("SCRATCH_PATTERN_SAVE", request ({ { "pattern", patternJson ("p1", "Baby") } }));
    const auto sent = send ("SCRATCH_PATTERN_APPLY", request ({ { "clipId", "c1" }, { "patternId", "p1" } }));

    const auto states = ofType (sent, "PROJECT_STATE");
    ASSERT_EQ (states.size(), 1u);
    EXPECT_EQ (states[0].payload["tracks"][0]["clips"][0]["scratchPatternId"].toString(), "p1");
    EXPECT_EQ (project.getUndoLabel(), "Apply scratch pattern");
    const auto applied = renderSettled();
    // A lower bound, as the pattern has to change the sound clearly; the equalities below use
    // 1.0e-6 to allow for rounding only.
    EXPECT_GT (test::maxDifference (applied, plain), 0.05f) << "the clip does not play its pattern";

    // What a load of the same document plays.
    clipPlayer.removeClips (project.getAllClipIds());
    rebuildEngineFromProject (services);
    // The live edit and a fresh build reach the engine by different ways and must end in the same
    // sound, or a project would play differently once reopened.
    EXPECT_LT (test::maxDifference (renderSettled(), applied), 1.0e-6f);

    // One undo takes back the apply alone. The pattern stays in the store, ready for the redo to
    // put it on the clip again.
    send ("EDIT_UNDO", jsonObject ({}));
    EXPECT_EQ (project.getClipScratchPatternId ("c1"), "");
    EXPECT_EQ (idsOf (storedPatterns()), (juce::StringArray { "p1" })) << "the save was a step of its own";
    EXPECT_LT (test::maxDifference (renderSettled(), plain), 1.0e-6f);

    send ("EDIT_REDO", jsonObject ({}));
    EXPECT_LT (test::maxDifference (renderSettled(), applied), 1.0e-6f);

    // Clears the clip's reference and not the pattern itself, so the clip is back to the sound it
    // had at the start.
    send ("SCRATCH_PATTERN_REMOVE", request ({ { "clipId", "c1" } }));
    EXPECT_EQ (project.getUndoLabel(), "Remove scratch pattern");
    EXPECT_LT (test::maxDifference (renderSettled(), plain), 1.0e-6f);
}

TEST_F (ScratchPatternRequests, ClipsFollowWhatTheirPatternIdNamesWhenThePatternIsReplacedOrDeleted)
{
    send ("SCRATCH_PATTERN_SAVE", request ({ { "pattern", patternJson ("p1", "Baby") } }));
    send ("SCRATCH_PATTERN_APPLY", request ({ { "clipId", "c1" }, { "patternId", "p1" } }));
    const auto first = renderSettled();

    // Same id, other movement. The clip holds only the id and is not touched by this save, so the
    // engine has to find the clips that use the pattern and update them.
    auto other = makePattern ("p1", "Baby");
    other.platter = { { 0, 0.3, true }, { 400'000, 0.05, true } };
    send ("SCRATCH_PATTERN_SAVE", request ({ { "pattern", writeScratchPattern (other) } }));
    const auto replaced = renderSettled();
    EXPECT_GT (test::maxDifference (replaced, first), 0.05f) << "the clip still plays the pattern replaced";

    const auto sent = send ("SCRATCH_PATTERN_DELETE", request ({ { "patternId", "p1" } }));
    const auto states = ofType (sent, "PROJECT_STATE");
    ASSERT_EQ (states.size(), 1u);
    // The id stays on the clip with nothing behind it. That is what lets the undo at the end
    // restore the sound by bringing back the pattern alone.
    EXPECT_EQ (states[0].payload["tracks"][0]["clips"][0]["scratchPatternId"].toString(), "p1") << "the clip keeps the id";
    EXPECT_EQ (states[0].payload["scratchPatterns"].size(), 0);
    const auto deleted = renderSettled();
    // A load meets the dangling id from scratch. Whatever it makes of it is the reference for the
    // clip that was live during the delete.
    clipPlayer.removeClips (project.getAllClipIds());
    rebuildEngineFromProject (services);
    const auto reloaded = renderSettled();
    EXPECT_LT (test::maxDifference (deleted, reloaded), 1.0e-6f) << "the live clip differs from a load of the document";
    // Without this, a live clip and a loaded one that both went on playing the deleted pattern
    // would pass the check above.
    EXPECT_GT (test::maxDifference (reloaded, replaced), 0.05f);

    send ("EDIT_UNDO", jsonObject ({}));
    EXPECT_LT (test::maxDifference (renderSettled(), replaced), 1.0e-6f) << "the undone delete brought the pattern back";
}

// The wanted state already holds, so the request is answered like a successful one but writes no
// step.
TEST_F (ScratchPatternRequests, RemovingFromAClipWithoutAPatternSucceeds)
{
    const auto sent = send ("SCRATCH_PATTERN_REMOVE", request ({ { "clipId", "c1" } }));
    EXPECT_EQ (ofType (sent, "PROJECT_STATE").size(), 1u);
    EXPECT_TRUE (ofType (sent, "EDIT_UNDO_STATE").empty()) << "nothing was written";
    EXPECT_FALSE (project.canUndo());
}

//==============================================================================
struct RefusalCase
{
    const char* name;
    const char* type;
    juce::var payload;
    const char* logLine;
    friend void PrintTo (const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class RefusedPatternRequest : public ScratchPatternRequests, public testing::WithParamInterface<RefusalCase>
{
};

// p1 is stored and applied to c1 before each request; none of these may
// change the document, the history, the clip's sound or the session.
TEST_P (RefusedPatternRequest, ChangesNothingAndAnswersNothing)
{
    const auto& c = GetParam();
    send ("SCRATCH_PATTERN_SAVE", request ({ { "pattern", patternJson ("p1", "Baby") } }));
    send ("SCRATCH_PATTERN_APPLY", request ({ { "clipId", "c1" }, { "patternId", "p1" } }));
    // The save and apply above are steps too; with them gone, canUndo reports only what the
    // request under test wrote.
    project.clearUndoHistory();
    const auto documentBefore = documentText();
    const auto soundBefore = renderSettled();

    // Starts after the two set-up requests, so the count covers just the one under test.
    test::TestLog log;
    const auto sent = send (c.type, c.payload);
    EXPECT_EQ (log.count ({ c.logLine }), 1) << log.lines().joinIntoString ("\n");

    // The streamed part is evaluated only on failure, when there is a first message, so front is
    // not called on an empty list.
    EXPECT_TRUE (sent.empty()) << sent.front().type;
    EXPECT_EQ (documentText(), documentBefore);
    EXPECT_FALSE (project.canUndo());
    EXPECT_LT (test::maxDifference (renderSettled(), soundBefore), 1.0e-6f);
    EXPECT_FALSE (session().isReplaying());
}

juce::var platterNotStartingAtZero()
{
    auto pattern = makePattern ("p9", "Late");
    // One microsecond is enough to break the rule, and everything else in the pattern stays valid,
    // so the refusal can have no other cause.
    pattern.platter.front().timeUs = 1;
    return writeScratchPattern (pattern);
}

juce::var withoutVersion (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    return jsonObject (properties);
}

juce::var withVersion (juce::var version, std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto payload = jsonObject (properties);
    payload.getDynamicObject()->setProperty ("protocolVersion", version);
    return payload;
}

// The rows cover refusals at different depths: a wrong version, a missing or mistyped field, a
// pattern that fails validation, and an id or clip that is not there. The invalid pattern with id
// p1 must leave the stored p1 as it was. The id of 5,000 characters passes validation and is
// refused only when it is stored. The replay of p1 fails because this fixture opens no session.
// Stopping without a replay is logged as ok and is listed here because it, too, changes nothing
// and sends nothing.
INSTANTIATE_TEST_SUITE_P (
    Cases, RefusedPatternRequest,
    testing::Values (
        RefusalCase { "SaveWithVersionAsText", "SCRATCH_PATTERN_SAVE", withVersion ("1", { { "pattern", patternJson ("p9", "New") } }),
                      "rejected SCRATCH_PATTERN_SAVE: bad protocolVersion" },
        RefusalCase { "SaveWithoutPattern", "SCRATCH_PATTERN_SAVE", request ({}), "rejected SCRATCH_PATTERN_SAVE: missing pattern object" },
        RefusalCase { "SaveOfAnArray", "SCRATCH_PATTERN_SAVE", request ({ { "pattern", juce::Array<juce::var> { patternJson ("p9", "New") } } }),
                      "rejected SCRATCH_PATTERN_SAVE: missing pattern object" },
        RefusalCase { "SaveOfPatternText", "SCRATCH_PATTERN_SAVE", request ({ { "pattern", juce::JSON::toString (patternJson ("p9", "New")) } }),
                      "rejected SCRATCH_PATTERN_SAVE: missing pattern object" },
        RefusalCase { "SaveOfPlatterNotStartingAtZero", "SCRATCH_PATTERN_SAVE", request ({ { "pattern", platterNotStartingAtZero() } }),
                      "rejected SCRATCH_PATTERN_SAVE: pattern failed validation" },
        RefusalCase { "SaveOverAStoredIdOfAnInvalidPattern", "SCRATCH_PATTERN_SAVE",
                      request ({ { "pattern", jsonObject ({ { "id", "p1" }, { "name", "Broken" } }) } }),
                      "rejected SCRATCH_PATTERN_SAVE: pattern failed validation" },
        RefusalCase { "SaveOfAnIdTooLongToStore", "SCRATCH_PATTERN_SAVE",
                      request ({ { "pattern", patternJson (juce::String::repeatedString ("x", 5000), "Long") } }),
                      "SCRATCH_PATTERN_SAVE: state mutation failed for id=xxxx" },
        RefusalCase { "DeleteWithVersion2", "SCRATCH_PATTERN_DELETE", withVersion (2, { { "patternId", "p1" } }),
                      "rejected SCRATCH_PATTERN_DELETE: bad protocolVersion" },
        RefusalCase { "DeleteWithoutId", "SCRATCH_PATTERN_DELETE", request ({}), "rejected SCRATCH_PATTERN_DELETE: missing patternId" },
        RefusalCase { "DeleteOfAnEmptyId", "SCRATCH_PATTERN_DELETE", request ({ { "patternId", "" } }),
                      "rejected SCRATCH_PATTERN_DELETE: missing patternId" },
        RefusalCase { "DeleteOfAnUnknownId", "SCRATCH_PATTERN_DELETE", request ({ { "patternId", "nope" } }),
                      "SCRATCH_PATTERN_DELETE: id not found: nope" },
        RefusalCase { "RenameWithoutVersion", "SCRATCH_PATTERN_RENAME", withoutVersion ({ { "patternId", "p1" }, { "name", "X" } }),
                      "rejected SCRATCH_PATTERN_RENAME: bad protocolVersion" },
        RefusalCase { "RenameToAnEmptyName", "SCRATCH_PATTERN_RENAME", request ({ { "patternId", "p1" }, { "name", "" } }),
                      "rejected SCRATCH_PATTERN_RENAME: missing patternId or name" },
        RefusalCase { "RenameWithANumberForName", "SCRATCH_PATTERN_RENAME", request ({ { "patternId", "p1" }, { "name", 5 } }),
                      "rejected SCRATCH_PATTERN_RENAME: missing patternId or name" },
        RefusalCase { "RenameOfAnUnknownId", "SCRATCH_PATTERN_RENAME", request ({ { "patternId", "nope" }, { "name", "X" } }),
                      "SCRATCH_PATTERN_RENAME: id not found: nope" },
        RefusalCase { "ApplyWithVersionTrue", "SCRATCH_PATTERN_APPLY", withVersion (true, { { "clipId", "c1" }, { "patternId", "p1" } }),
                      "rejected SCRATCH_PATTERN_APPLY: bad protocolVersion" },
        RefusalCase { "ApplyWithoutClip", "SCRATCH_PATTERN_APPLY", request ({ { "patternId", "p1" } }),
                      "rejected SCRATCH_PATTERN_APPLY: missing clipId or patternId" },
        RefusalCase { "ApplyOfAnUnknownPattern", "SCRATCH_PATTERN_APPLY", request ({ { "clipId", "c1" }, { "patternId", "nope" } }),
                      "SCRATCH_PATTERN_APPLY: pattern not found: nope" },
        RefusalCase { "ApplyToAnUnknownClip", "SCRATCH_PATTERN_APPLY", request ({ { "clipId", "c9" }, { "patternId", "p1" } }),
                      "SCRATCH_PATTERN_APPLY: clip not found: c9" },
        RefusalCase { "RemoveWithVersionOneAndAHalf", "SCRATCH_PATTERN_REMOVE", withVersion (1.5, { { "clipId", "c1" } }),
                      "rejected SCRATCH_PATTERN_REMOVE: bad protocolVersion" },
        RefusalCase { "RemoveWithoutClip", "SCRATCH_PATTERN_REMOVE", request ({}), "rejected SCRATCH_PATTERN_REMOVE: missing clipId" },
        RefusalCase { "RemoveFromAnUnknownClip", "SCRATCH_PATTERN_REMOVE", request ({ { "clipId", "c9" } }),
                      "SCRATCH_PATTERN_REMOVE: clip not found: c9" },
        RefusalCase { "ReplayWithVersionAsText", "SCRATCH_PATTERN_REPLAY_START", withVersion ("1", { { "patternId", "p1" } }),
                      "rejected SCRATCH_PATTERN_REPLAY_START: bad protocolVersion" },
        RefusalCase { "ReplayOfNothing", "SCRATCH_PATTERN_REPLAY_START", request ({}),
                      "rejected SCRATCH_PATTERN_REPLAY_START: missing valid pattern" },
        RefusalCase { "ReplayOfAnInvalidInlinePatternAlone", "SCRATCH_PATTERN_REPLAY_START", request ({ { "pattern", platterNotStartingAtZero() } }),
                      "rejected SCRATCH_PATTERN_REPLAY_START: missing valid pattern" },
        RefusalCase { "ReplayOfAnUnknownId", "SCRATCH_PATTERN_REPLAY_START", request ({ { "patternId", "nope" } }),
                      "SCRATCH_PATTERN_REPLAY_START: pattern not found: nope" },
        RefusalCase { "ReplayWithoutASession", "SCRATCH_PATTERN_REPLAY_START", request ({ { "patternId", "p1" } }),
                      "SCRATCH_PATTERN_REPLAY_START: engine rejected replay" },
        RefusalCase { "StopWithVersionZero", "SCRATCH_PATTERN_REPLAY_STOP", withVersion (0, {}),
                      "rejected SCRATCH_PATTERN_REPLAY_STOP: bad protocolVersion" },
        RefusalCase { "StopWithoutAReplay", "SCRATCH_PATTERN_REPLAY_STOP", request ({}), "SCRATCH_PATTERN_REPLAY_STOP ok" }),
    test::rowName);

//==============================================================================
// Ids and names that would be dangerous as paths are only ever data here:
// stored, sent and matched exactly as given, and nothing lands on disk.
struct HostileNameCase
{
    const char* name;
    // Serves as the id and as the name, so one row tests both.
    juce::String text;
    friend void PrintTo (const HostileNameCase& c, std::ostream* os) { *os << c.name; }
};

class HostilePatternName : public ScratchPatternRequests, public testing::WithParamInterface<HostileNameCase>
{
};

TEST_P (HostilePatternName, IsStoredRenamedAppliedAndDeletedAsGivenWithoutAFileWritten)
{
    const auto& text = GetParam().text;
    // Counted through all subfolders before the first request and again at the end, so a file or
    // folder left behind at any depth shows up.
    const auto filesBefore = folder.findChildFiles (juce::File::findFilesAndDirectories, true).size();

    auto sent = send ("SCRATCH_PATTERN_SAVE", request ({ { "pattern", patternJson (text, text) } }));
    EXPECT_EQ (ofType (sent, "PROJECT_STATE").size(), 1u);
    // Read as the frontend reads it (the test client's JSON reader would
    // split a character outside the BMP into its two escaped halves).
    EXPECT_EQ (storedPatterns()[0]["id"].toString(), text);
    EXPECT_EQ (storedPatterns()[0]["name"].toString(), text);

    // Only the name gets the "!". The requests that follow still use the unchanged text as the id,
    // which shows that a rename does not touch the key.
    send ("SCRATCH_PATTERN_RENAME", request ({ { "patternId", text }, { "name", text + "!" } }));
    EXPECT_EQ (storedPatterns()[0]["name"].toString(), text + "!");
    send ("SCRATCH_PATTERN_APPLY", request ({ { "clipId", "c1" }, { "patternId", text } }));
    EXPECT_EQ (project.getClipScratchPatternId ("c1"), text);

    openPreparedSession();
    // The replay looks the pattern up by the same text, so an id altered on the way in or out
    // would be refused as not found.
    send ("SCRATCH_PATTERN_REPLAY_START", request ({ { "patternId", text } }));
    EXPECT_TRUE (session().isReplaying());
    send ("SCRATCH_PATTERN_REPLAY_STOP", request ({}));

    sent = send ("SCRATCH_PATTERN_DELETE", request ({ { "patternId", text } }));
    EXPECT_EQ (ofType (sent, "PROJECT_STATE").size(), 1u);
    EXPECT_EQ (storedPatterns().size(), 0);
    EXPECT_EQ (folder.findChildFiles (juce::File::findFilesAndDirectories, true).size(), filesBefore);
}

// The long row has 2 * 2,000 = 4,000 characters and must be stored whole, while the refused save
// uses 5,000, so the limit on ids lies between the two.
INSTANTIATE_TEST_SUITE_P (
    Cases, HostilePatternName,
    testing::Values (HostileNameCase { "TwoDots", ".." }, HostileNameCase { "OneDot", "." },
                     HostileNameCase { "ParentThenName", "../x" }, HostileNameCase { "SubFolder", "a/b" },
                     HostileNameCase { "Absolute", "/tmp/x" }, HostileNameCase { "Home", "~" },
                     HostileNameCase { "VeryLong", juce::String::repeatedString ("ab", 2000) },
                     HostileNameCase { "Unicode", juce::String (juce::CharPointer_UTF8 ("Sch\xc3\xa4" "del \xf0\x9f\x8e\xb5 \xe2\x80\xae")) }),
    test::rowName);

//==============================================================================
struct ReplayCase
{
    const char* name;
    juce::var payload;
    double replayedCrossfader;  // the inline pattern's 0.25 or the stored one's 0.75
    friend void PrintTo (const ReplayCase& c, std::ostream* os) { *os << c.name; }
};

class ReplayChoice : public ScratchPatternRequests, public testing::WithParamInterface<ReplayCase>
{
};

TEST_P (ReplayChoice, PlaysAValidInlinePatternElseTheStoredOne)
{
    // The stored pattern holds the crossfader at 0.75 and the inline ones at 0.25, so the value in
    // the report names the pattern that is replaying.
    send ("SCRATCH_PATTERN_SAVE", request ({ { "pattern", patternJson ("stored", "Stored", 0.75) } }));
    openPreparedSession();
    // Taken after the save, so the comparison at the end shows whether the replay itself added the
    // inline pattern to the document.
    const auto documentBefore = documentText();

    test::TestLog log;
    const auto sent = send ("SCRATCH_PATTERN_REPLAY_START", GetParam().payload);
    EXPECT_TRUE (sent.empty()) << "the session's own state messages show a replay";
    ASSERT_TRUE (session().isReplaying());
    const auto report = session().report();
    // Has to be an ASSERT, because the report is dereferenced in the lines that follow.
    ASSERT_TRUE (report.has_value());
    EXPECT_TRUE (report->replaying);
    EXPECT_DOUBLE_EQ (report->crossfader, GetParam().replayedCrossfader);
    EXPECT_EQ (documentText(), documentBefore) << "a replayed pattern is not stored";
    EXPECT_EQ (log.count ({ "SCRATCH_PATTERN_REPLAY_START ok pattern=" }), 1);
}

// A valid inline pattern wins even when an id is sent with it. An invalid or null one is passed
// over in favour of the id; without an id the same invalid pattern is refused, as the refusal
// cases show.
INSTANTIATE_TEST_SUITE_P (
    Cases, ReplayChoice,
    testing::Values (ReplayCase { "InlineWithoutId", request ({ { "pattern", patternJson ("inline", "Inline", 0.25) } }), 0.25 },
                     ReplayCase { "InlineBeforeTheStoredId",
                                  request ({ { "pattern", patternJson ("inline", "Inline", 0.25) }, { "patternId", "stored" } }), 0.25 },
                     ReplayCase { "InvalidInlineFallsBackToTheStoredId",
                                  request ({ { "pattern", platterNotStartingAtZero() }, { "patternId", "stored" } }), 0.75 },
                     ReplayCase { "NullInlineUsesTheStoredId", request ({ { "pattern", juce::var() }, { "patternId", "stored" } }), 0.75 },
                     ReplayCase { "StoredIdAlone", request ({ { "patternId", "stored" } }), 0.75 }),
    test::rowName);

TEST_F (ScratchPatternRequests, StoppingAReplayEndsItAndSaysSo)
{
    // The client is told which message types to pass over. Taking the session state out of the
    // periodic ones lets this test see it, while the rest stay out of the way.
    auto heard = backendRoutes().typesWith (periodicTelemetry);
    heard.removeString ("SCRATCH_SESSION_STATE");
    client.passOver (heard);
    send ("SCRATCH_PATTERN_SAVE", request ({ { "pattern", patternJson ("p1", "Baby") } }));
    openPreparedSession();
    send ("SCRATCH_PATTERN_REPLAY_START", request ({ { "patternId", "p1" } }));
    ASSERT_TRUE (session().isReplaying());

    // The start's messages were already collected by its own send, so the single state expected
    // here belongs to the stop.
    const auto sent = send ("SCRATCH_PATTERN_REPLAY_STOP", request ({}));
    EXPECT_FALSE (session().isReplaying());
    const auto states = ofType (sent, "SCRATCH_SESSION_STATE");
    ASSERT_EQ (states.size(), 1u);
    EXPECT_FALSE ((bool) states[0].payload["replaying"]);
}

} // namespace
} // namespace quorvalen
