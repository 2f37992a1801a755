// "SCRATCH_SAVE_AS_SAMPLE" through the backend's own dispatcher, with a client
// on the bridge: the bake's files, the library item it adds in one undo step,
// and what the frontend hears.
#include "engine/scratch/ScratchLanes.h"
#include "project/DocumentLimits.h"
#include "project/ProjectIds.h"
#include "project/ProjectRecords.h"
#include "project/ScratchPattern.h"
#include "support/AudioFixtures.h"
#include "support/DispatchHarness.h"
#include "support/ParamNames.h"
#include "support/TestLog.h"

#include <chrono>

namespace quorvalen
{
namespace
{
using Message = test::WsTestClient::Message;

// Rate of the prepared source and of the baked file. One second of pattern therefore makes 44100
// samples, and the two-second source makes 88200.
constexpr double rateHz = 44100.0;
constexpr int answerTimeoutMs = 30000;  // a bake on a machine busy with another full test run

// A valid pattern of one second with the crop end at its full length. The platter goes forward to
// 0.3 turns by the middle and back to 0.1, and the crossfader stays at 0.
juce::var patternJson (const juce::String& id, const juce::String& name = "Baby scratch")
{
    ScratchPattern pattern;
    pattern.id = id;
    pattern.name = name;
    pattern.durationUs = 1000000;
    pattern.cropEndUs = 1000000;
    pattern.platter = { { 0, 0.0, true }, { 500000, 0.3, true }, { 1000000, 0.1, true } };
    pattern.crossfader = { { 0, 0.0 }, { 1000000, 0.0 } };
    return writeScratchPattern (pattern);
}

// Each test gets a project folder of its own, where the bake writes its files. Tests send requests
// through `dispatch` and read the client's messages with `answersFor`, which waits for a bake, or
// with `sentOnceSettled` where the request ends without one.
class ScratchSaveAsSample : public test::DispatchHarness
{
protected:
    void SetUp() override
    {
        DispatchHarness::SetUp();
        // The harness engine opens no device, which is where the formats are registered.
        engine.getFormatManager().registerBasicFormats();
        // Gives the project a path without writing a project file. The "scratches" folder is
        // expected beside that path.
        projectPath = projectFolder.getChildFile ("Song.qvproj").getFullPathName();
    }

    void TearDown() override { projectFolder.deleteRecursively(); }

    /** The session's source prepared, as an open's preparation leaves it. */
    void prepareSource()
    {
        auto& session = scratch.getSession();
        const auto sessionId = session.openSession ("clip1");
        // Two seconds of stereo, twice the length of the pattern, so the saved source and the
        // baked take can be told apart by their sample counts.
        auto buffer = std::make_shared<juce::AudioBuffer<float>> (2, (int) (2 * rateHz));
        // The fixed seed makes the same noise on each run. Its samples lie between -0.2 and 0.2.
        juce::Random random (3);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < buffer->getNumSamples(); ++i)
                buffer->setSample (c, i, 0.4f * (random.nextFloat() - 0.5f));
        // A failed assertion returns from this helper and not from the test that called it, so the
        // test then goes on without a prepared source.
        ASSERT_TRUE (session.completePreparation (sessionId, buffer, rateHz));
    }

    // Builds a request with the three common keys and then sets the extra ones. An extra key with
    // a common name would replace that value.
    static juce::var request (const juce::var& pattern, const juce::String& itemId,
                              std::initializer_list<std::pair<const char*, juce::var>> more = {})
    {
        auto* payload = new juce::DynamicObject();
        payload->setProperty ("protocolVersion", 1);
        payload->setProperty ("pattern", pattern);
        payload->setProperty ("itemId", itemId);
        for (const auto& [key, value] : more)
            payload->setProperty (key, value);
        return juce::var (payload);
    }

    /** The messages up to and including the first "SAMPLE_SAVED" for the
        item, and what follows it up to the PONG of a PING sent then. */
    std::vector<Message> answersFor (const juce::String& itemId)
    {
        std::vector<Message> sent;
        // The deadline is looked at between messages, and one wait lasts at most 100 ms, so a
        // missing answer is noticed soon after the timeout.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (answerTimeoutMs);
        while (std::chrono::steady_clock::now() < deadline)
        {
            auto message = client.nextMessage (100);
            if (! message)
                continue;
            sent.push_back (*message);
            // The item id has to match as well as the type: with two bakes running, the other
            // one's "SAMPLE_SAVED" is kept in the list but doesn't end the wait.
            if (message->type == "SAMPLE_SAVED" && message->payload["itemId"].toString() == itemId)
            {
                for (auto& more : sentOnceSettled (20))
                    sent.push_back (more);
                return sent;
            }
        }
        // Fails the test but still returns what arrived. Callers therefore assert on the list or
        // on the message they look up before they read a payload.
        ADD_FAILURE() << "no SAMPLE_SAVED for " << itemId;
        return sent;
    }

    static std::vector<juce::String> typesOf (const std::vector<Message>& messages)
    {
        std::vector<juce::String> types;
        for (const auto& message : messages)
            types.push_back (message.type);
        return types;
    }

    // Returns a pointer into `messages`, or null when the type is absent. The vector must outlive
    // the pointer, so callers keep it in a local and don't pass a temporary.
    static const Message* firstOf (const std::vector<Message>& messages, const juce::String& type)
    {
        for (const auto& message : messages)
            if (message.type == type)
                return &message;
        return nullptr;
    }

    juce::File scratches() const { return projectFolder.getChildFile ("scratches"); }

    // Created with the fixture object, before SetUp uses it for the project's path.
    juce::File projectFolder = test::makeTemporaryFolder ("quorvalen-scratch-bake-");
};

TEST_F (ScratchSaveAsSample, AddsTheTakeAsASampleThatOneUndoRemoves)
{
    prepareSource();
    // The pattern id and the sample name both hold characters that can't go into a file name as
    // they are, and the zeros tell a start of 0 apart from a length of 0.
    dispatch ("SCRATCH_SAVE_AS_SAMPLE",
              request (patternJson ("p/1"), "item1",
                       { { "sampleName", "  My:Scratch?  " }, { "sourceInMs", 0 }, { "sourceDurationMs", 0 } }));
    const auto sent = answersFor ("item1");

    // The pattern's store, then the bake's item: each a step of its own.
    ASSERT_EQ (typesOf (sent), (std::vector<juce::String> { "EDIT_UNDO_STATE", "SAMPLE_SAVED", "PROJECT_STATE", "EDIT_UNDO_STATE" }));
    EXPECT_EQ (sent[0].payload["undoLabel"].toString(), "Save scratch");
    const auto& saved = sent[1].payload;
    ASSERT_TRUE ((bool) saved["ok"]) << saved["error"].toString();
    // The id "p/1" becomes the folder "p_1", while the payload, the notation file and the library
    // item keep the id unchanged.
    const auto folder = scratches().getChildFile ("p_1");
    // The name loses its outer spaces, and ':' and '?' each become '_', which gives "My_Scratch_"
    // and then the take number.
    EXPECT_EQ (saved["filePath"].toString(), folder.getChildFile ("My_Scratch_-take-001.wav").getFullPathName());
    EXPECT_EQ (saved["fileName"].toString(), "My_Scratch_-take-001.wav");
    EXPECT_EQ (saved["name"].toString(), "My_Scratch_");
    // The crop runs from 0 to 1000000 us, which is 1000 ms.
    EXPECT_DOUBLE_EQ ((double) saved["durationMs"], 1000.0);
    EXPECT_EQ ((double) saved["sampleRate"], rateHz);
    EXPECT_EQ ((int) saved["channelCount"], 2);
    EXPECT_TRUE (juce::File (saved["cachePath"].toString()).existsAsFile()) << saved["cachePath"].toString();
    EXPECT_NEAR ((int) saved["peakCount"], 500, 4) << "a second at 500 peaks a second";
    EXPECT_EQ (saved["audioType"].toString(), "simple");
    EXPECT_TRUE ((bool) saved["scratchOrigin"]);
    EXPECT_EQ (saved["scratchPatternId"].toString(), "p/1");
    EXPECT_EQ (saved["scratchSourcePath"].toString(), folder.getChildFile ("source.wav").getFullPathName());
    // The request named no source item, so the key is left out and not sent empty.
    EXPECT_FALSE (saved.hasProperty ("sourceItemId"));
    EXPECT_TRUE (saved.hasProperty ("sourceInMs")) << "0 is a start";
    EXPECT_FALSE (saved.hasProperty ("sourceDurationMs")) << "0 is no length";
    // The second undo state belongs to the library item. Both steps carry the same label, so the
    // label alone doesn't tell them apart.
    EXPECT_EQ (sent[3].payload["undoLabel"].toString(), "Save scratch");

    EXPECT_EQ (test::readAudioFile (juce::File (saved["filePath"].toString())).getNumSamples(), 44100);
    // The source is saved whole: 88200 samples are its two seconds, although the take uses one
    // second of pattern.
    EXPECT_EQ (test::readAudioFile (folder.getChildFile ("source.wav")).getNumSamples(), 88200);
    const auto notation = folder.getChildFile ("notation.json").loadFileAsString();
    // The notation file has Windows line endings, and its id is the pattern's own, not the
    // folder's version of it.
    EXPECT_TRUE (notation.contains ("\r\n"));
    EXPECT_EQ (juce::JSON::parse (notation)["id"].toString(), "p/1");

    const auto item = project.findLibraryItem ("item1");
    ASSERT_TRUE (item.isValid());
    EXPECT_EQ (item[ProjectIds::kind].toString(), "sample");
    EXPECT_EQ (item[ProjectIds::displayName].toString(), "My_Scratch_");
    EXPECT_EQ (item[ProjectIds::audioType].toString(), "simple");
    EXPECT_EQ (item[ProjectIds::scratchPatternId].toString(), "p/1");
    EXPECT_EQ (item[ProjectIds::scratchSourcePath].toString(), folder.getChildFile ("source.wav").getFullPathName());
    EXPECT_TRUE (item.hasProperty (ProjectIds::sourceInMs));
    EXPECT_TRUE (item.hasProperty (ProjectIds::sourceDurationMs)) << "0 is written to the item";
    EXPECT_TRUE (project.hasScratchPattern ("p/1"));

    // One undo takes back the item alone. The pattern went in as an earlier step and would need a
    // second undo.
    dispatch ("EDIT_UNDO", juce::var (new juce::DynamicObject()));
    EXPECT_FALSE (project.hasLibraryItem ("item1"));
    EXPECT_TRUE (project.hasScratchPattern ("p/1")) << "the item's undo leaves the pattern's step";
}

// Without a sample name the pattern's name "Chirp" is used. The id ".." would lead out of the
// scratches folder if used as a folder name, so "Scratch" takes its place.
TEST_F (ScratchSaveAsSample, NamesTheSampleAfterThePatternAndKeepsIdsInsideTheScratchFolder)
{
    prepareSource();
    dispatch ("SCRATCH_SAVE_AS_SAMPLE", request (patternJson ("..", "Chirp"), "item1"));
    const auto sent = answersFor ("item1");

    const auto* saved = firstOf (sent, "SAMPLE_SAVED");
    ASSERT_NE (saved, nullptr);
    ASSERT_TRUE ((bool) saved->payload["ok"]) << saved->payload["error"].toString();
    EXPECT_EQ (saved->payload["filePath"].toString(), scratches().getChildFile ("Scratch").getChildFile ("Chirp-take-001.wav").getFullPathName());
    EXPECT_FALSE (saved->payload.hasProperty ("sourceInMs")) << "absent";
}

// Both requests go out before an answer is read, with the same pattern and name, so both takes
// belong in one folder. The second must get number 002 and not write over the first.
TEST_F (ScratchSaveAsSample, TwoAtOnceGetTakesOfTheirOwn)
{
    prepareSource();
    dispatch ("SCRATCH_SAVE_AS_SAMPLE", request (patternJson ("p1"), "item1", { { "sampleName", "Loop" } }));
    dispatch ("SCRATCH_SAVE_AS_SAMPLE", request (patternJson ("p1"), "item2", { { "sampleName", "Loop" } }));
    answersFor ("item1");
    // The second bake's messages may already have come in while the first was awaited. Waiting for
    // them again would then run into the timeout, so the project is asked first.
    if (! project.hasLibraryItem ("item2"))
        answersFor ("item2");

    EXPECT_EQ (juce::File (project.findLibraryItem ("item1")[ProjectIds::filePath].toString()).getFileName(), "Loop-take-001.wav");
    EXPECT_EQ (juce::File (project.findLibraryItem ("item2")[ProjectIds::filePath].toString()).getFileName(), "Loop-take-002.wav");
}

TEST_F (ScratchSaveAsSample, CarriesItsSourceWindowClampedToWhatADocumentHolds)
{
    // The request refers to this item, and the baked sample is expected to take over its media id.
    // Only the record is needed; drums.wav is not created.
    LibraryItemRecord source;
    source.itemId = "src1";
    source.filePath = projectFolder.getChildFile ("drums.wav").getFullPathName();
    ASSERT_TRUE (project.upsertLibraryItem (source));
    prepareSource();
    // The two bad values are treated differently: a start of 1e300 is cut to `maxTimelineMs` and
    // kept, while a length of -5 is dropped from both the answer and the item. A length of 0, as
    // in the first test, is still written to the item.
    dispatch ("SCRATCH_SAVE_AS_SAMPLE",
              request (patternJson ("p1"), "item1", { { "sourceItemId", "src1" }, { "sourceInMs", 1.0e300 }, { "sourceDurationMs", -5 } }));
    const auto sent = answersFor ("item1");

    const auto* saved = firstOf (sent, "SAMPLE_SAVED");
    ASSERT_NE (saved, nullptr);
    ASSERT_TRUE ((bool) saved->payload["ok"]);
    EXPECT_EQ (saved->payload["sourceItemId"].toString(), "src1");
    EXPECT_EQ ((double) saved->payload["sourceInMs"], maxTimelineMs);
    EXPECT_FALSE (saved->payload.hasProperty ("sourceDurationMs"));
    const auto item = project.findLibraryItem ("item1");
    EXPECT_EQ ((double) item[ProjectIds::sourceInMs], maxTimelineMs);
    EXPECT_FALSE (item.hasProperty (ProjectIds::sourceDurationMs));
    EXPECT_EQ (item[ProjectIds::mediaId].toString(), project.resolveMediaId ("src1"));
}

// The pattern is stored before the bake is tried, so a missing source costs the user the sample
// but not the pattern. There is one undo state, since no item was added.
TEST_F (ScratchSaveAsSample, WithoutAPreparedSourceStoresThePatternAndAnswersNotOk)
{
    dispatch ("SCRATCH_SAVE_AS_SAMPLE", request (patternJson ("p1"), "item1"));
    const auto sent = sentOnceSettled (50);

    ASSERT_EQ (typesOf (sent), (std::vector<juce::String> { "EDIT_UNDO_STATE", "SAMPLE_SAVED" }));
    // Comparing the whole text pins the keys, their order and the message, and shows that a failed
    // answer carries no file details.
    EXPECT_EQ (juce::JSON::toString (sent[1].payload, true),
               R"({"itemId": "item1", "ok": false, "error": "No prepared scratch source to bake"})");
    EXPECT_TRUE (project.hasScratchPattern ("p1"));
    EXPECT_FALSE (project.hasLibraryItem ("item1"));
}

TEST_F (ScratchSaveAsSample, StoresThePatternInAStepOfItsOwnNotInTheUsersLastEdit)
{
    // Undoing the user's last edit must not take the pattern the baked
    // item names along with it.
    ASSERT_TRUE (project.addTrack ("t", 0));
    // Adding the track must not count as a step, so that the gain and the pattern are the two
    // steps left to undo.
    project.clearUndoHistory();
    dispatch ("TRACK_GAIN", test::jsonObject ({ { "trackId", "t" }, { "gain", 0.5 } }));
    ASSERT_FLOAT_EQ (project.getTrackGain ("t"), 0.5f);
    // No source is prepared, so the save stops after storing the pattern and no item step gets in
    // between.
    dispatch ("SCRATCH_SAVE_AS_SAMPLE", request (patternJson ("p1"), "item1"));
    sentOnceSettled (50);
    ASSERT_TRUE (project.hasScratchPattern ("p1"));

    dispatch ("EDIT_UNDO", juce::var (new juce::DynamicObject()));
    EXPECT_FALSE (project.hasScratchPattern ("p1"));
    EXPECT_FLOAT_EQ (project.getTrackGain ("t"), 0.5f) << "the gain's step is another";
    // The second undo reaches the gain's own step and brings back the track's initial 1.0.
    dispatch ("EDIT_UNDO", juce::var (new juce::DynamicObject()));
    EXPECT_FLOAT_EQ (project.getTrackGain ("t"), 1.0f);
}

// The save is asked for in one project and completes in another. The client still gets its answer,
// marked not ok, but the new project must gain neither an item nor an undo step.
TEST_F (ScratchSaveAsSample, ABakeEndingAfterAnotherProjectOpenedAddsNothingToIt)
{
    const test::TestLog log;
    const auto other = projectFolder.getChildFile ("other/B.json");
    ASSERT_TRUE (other.getParentDirectory().createDirectory());
    ASSERT_TRUE (other.replaceWithText (R"({"schemaVersion": 1, "project": {"$type": "PROJECT", "name": "B"}})"));
    prepareSource();
    dispatch ("SCRATCH_SAVE_AS_SAMPLE", request (patternJson ("p1"), "item1"));
    // The bake's completion comes through the message loop, which runs only
    // from here on: the other project is open before it, whenever it ends.
    dispatch ("PROJECT_LOAD", test::jsonObject ({ { "filePath", other.getFullPathName() } }));
    const auto sent = answersFor ("item1");

    const auto* saved = firstOf (sent, "SAMPLE_SAVED");
    ASSERT_NE (saved, nullptr);
    EXPECT_FALSE ((bool) saved->payload["ok"]);
    EXPECT_FALSE (project.hasLibraryItem ("item1"));
    EXPECT_EQ (project.getName(), "B");
    EXPECT_FALSE (project.canUndo()) << "the bake left an undo step in the other project";
    if (log.isOurs())
        EXPECT_EQ (log.count ({ "WARN", "item=item1" }), 1) << "the dropped completion was not logged";
}

struct Refusal
{
    const char* name;
    // Changes one thing in an otherwise valid payload before it is dispatched.
    std::function<void (juce::DynamicObject&)> spoil;
    // Text the one warning in the log must contain, which shows that the request was refused for
    // the expected reason.
    const char* line;
};

// Adds just the parameter interface, because the fixture already is a gtest Test and TestWithParam
// would bring in a second one.
class ScratchSaveAsSampleRefusal : public ScratchSaveAsSample, public testing::WithParamInterface<Refusal>
{
};

TEST_P (ScratchSaveAsSampleRefusal, SendsNothingAndStoresNothing)
{
    const test::TestLog log;
    // With a source ready, the refusal can't come from a missing one. That case is answered with
    // "ok": false, while a malformed request gets no answer at all.
    prepareSource();
    auto payload = request (patternJson ("p1"), "item1");
    GetParam().spoil (*payload.getDynamicObject());
    dispatch ("SCRATCH_SAVE_AS_SAMPLE", payload);

    EXPECT_TRUE (sentOnceSettled (50).empty());
    EXPECT_FALSE (project.hasScratchPattern ("p1"));
    // The refusal comes before anything touches the disk: even the scratches folder is not
    // created.
    EXPECT_FALSE (scratches().exists());
    if (log.isOurs())
        EXPECT_EQ (log.count ({ "WARN", "[scratch]", GetParam().line }), 1);
}

// The version rows repeat the type rule of the request readers: "1" and true are not 1. A valid
// pattern sent as JSON text is still no pattern object, and a crop end of 5000000 us lies beyond
// the pattern's 1000000.
INSTANTIATE_TEST_SUITE_P (
    Cases, ScratchSaveAsSampleRefusal,
    testing::Values (
        Refusal { "NoProtocolVersion", [] (auto& p) { p.removeProperty ("protocolVersion"); }, "rejected SCRATCH_SAVE_AS_SAMPLE: bad protocolVersion" },
        Refusal { "ProtocolVersionAsText", [] (auto& p) { p.setProperty ("protocolVersion", "1"); }, "rejected SCRATCH_SAVE_AS_SAMPLE: bad protocolVersion" },
        Refusal { "ProtocolVersionTrue", [] (auto& p) { p.setProperty ("protocolVersion", true); }, "rejected SCRATCH_SAVE_AS_SAMPLE: bad protocolVersion" },
        Refusal { "ProtocolVersionTwo", [] (auto& p) { p.setProperty ("protocolVersion", 2); }, "rejected SCRATCH_SAVE_AS_SAMPLE: bad protocolVersion" },
        Refusal { "NoPattern", [] (auto& p) { p.removeProperty ("pattern"); }, "rejected SCRATCH_SAVE_AS_SAMPLE: missing pattern object" },
        Refusal { "PatternAsText", [] (auto& p) { p.setProperty ("pattern", juce::JSON::toString (patternJson ("p1"))); }, "rejected SCRATCH_SAVE_AS_SAMPLE: missing pattern object" },
        Refusal { "InvalidPattern", [] (auto& p) { p.getProperty ("pattern").getDynamicObject()->setProperty ("cropEndUs", 5000000); }, "rejected SCRATCH_SAVE_AS_SAMPLE: pattern failed validation" },
        Refusal { "NoItemId", [] (auto& p) { p.removeProperty ("itemId"); }, "rejected SCRATCH_SAVE_AS_SAMPLE: missing itemId" },
        Refusal { "EmptyItemId", [] (auto& p) { p.setProperty ("itemId", ""); }, "rejected SCRATCH_SAVE_AS_SAMPLE: missing itemId" }),
    test::rowName);

} // namespace
} // namespace quorvalen
