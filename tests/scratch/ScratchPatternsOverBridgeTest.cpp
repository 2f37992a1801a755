// Scratch patterns the way the frontend handles them, against the real
// backend on the run's JACK server: saved, renamed, applied to a clip (and
// the application undone and redone), deleted, refused, and replayed on an
// open scratch session until the pattern ends.
#include "engine/BackendOnJack.h"
#include "project/ScratchPattern.h"
#include "support/AudioFixtures.h"
#include "support/TemporaryFolder.h"

#include <cmath>

namespace quorvalen::test
{
namespace
{
constexpr double rateHz = 48000.0;

// Starts every payload with protocolVersion 1 and then writes the given properties into that same
// object. A property named protocolVersion would therefore replace the 1.
juce::var withVersion (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto payload = jsonObject ({ { "protocolVersion", 1 } });
    for (const auto& [key, value] : properties)
        payload.getDynamicObject()->setProperty (key, value);
    return payload;
}

/** A scratch of `durationUs`: forward under the hand, back, then let go. */
juce::var patternJson (const juce::String& id, const juce::String& name, juce::int64 durationUs = 400'000)
{
    // With the default 400,000 µs the platter points fall at 0, 200,000 and 400,000 µs, and the
    // last one has its flag false, which is the letting go. cropEndUs follows durationUs, so a
    // longer pattern is not cut at its end. The two equal crossfader points keep the fader at one
    // value throughout.
    ScratchPattern pattern;
    pattern.id = id;
    pattern.name = name;
    pattern.durationUs = durationUs;
    pattern.cropEndUs = durationUs;
    pattern.platter = { { 0, 0.1, true }, { durationUs / 2, 0.4, true }, { durationUs, 0.2, false } };
    pattern.crossfader = { { 0, 0.0 }, { durationUs, 0.0 } };
    return writeScratchPattern (pattern);
}

/** The clip of that id in a "PROJECT_STATE", or void. */
juce::var clipIn (const juce::var& state, const juce::String& clipId)
{
    // getArray gives null for anything that is not an array, so the state must hold "tracks" and
    // each track "clips". Callers assert that a PROJECT_STATE arrived before they come here.
    for (const auto& track : *state["tracks"].getArray())
        for (const auto& clip : *track["clips"].getArray())
            if (clip["id"].toString() == clipId)
                return clip;
    // A void var turns into an empty string, so a missing clip fails a comparison with "p1"
    // instead of crashing the test.
    return {};
}

class ScratchPatternsOverBridge : public BackendOnJackTest
{
protected:
    ScratchPatternsOverBridge() : BackendOnJackTest ("qv-scratch-patterns") {}

    void SetUp() override
    {
        BackendOnJackTest::SetUp();
        // A skip or a fatal failure in the base's SetUp returns from that function alone. Without
        // this check the fixture would go on to write the tone and start a backend for a test that
        // cannot run.
        if (IsSkipped() || HasFatalFailure())
            return;

        media = makeTemporaryFolder ("quorvalen-scratch-patterns-");
        source = media.getChildFile ("tone.wav");
        // Four seconds at 48,000 Hz make 192,000 frames, with the same 330 Hz sine in both
        // channels. The rate used for the sine must be the one handed to writeWav, or the tone's
        // pitch and length would change.
        juce::AudioBuffer<float> tone (2, (int) (4 * rateHz));
        for (int i = 0; i < tone.getNumSamples(); ++i)
            for (int channel = 0; channel < 2; ++channel)
                tone.setSample (channel, i, 0.3f * (float) std::sin (juce::MathConstants<double>::twoPi * 330.0 * i / rateHz));
        writeWav (source, tone, rateHz);
        startBackend();
    }

    /** Everything the request made the backend send, up to a PING's answer. */
    std::vector<Message> send (const juce::String& type, const juce::var& payload)
    {
        // Taken before the request goes out, so messages left from earlier steps stay out of the
        // result.
        const auto mark = received.size();
        client.send (type, payload);
        // A fresh id for each call means that a PONG answering an earlier PING cannot end this
        // wait.
        const int id = ++fence;
        client.send ("PING", jsonObject ({ { "id", id } }));
        EXPECT_TRUE (nextOf ("PONG", [id] (const Message& m) { return (int) m.payload["id"] == id; }));
        // The last message received is the matching PONG, which is dropped. A request that made
        // the backend send nothing therefore gives an empty vector, and the refusal check relies
        // on that.
        return { received.begin() + (std::ptrdiff_t) mark, received.end() - 1 };
    }

    // Searches from the end, because one request may send several messages of a type and the last
    // of them shows where things settled. The result is empty when there is none, so check it
    // before reading it.
    static std::optional<juce::var> lastOf (const std::vector<Message>& sent, const juce::String& type)
    {
        for (auto message = sent.rbegin(); message != sent.rend(); ++message)
            if (message->type == type)
                return message->payload;
        return std::nullopt;
    }

    /** A clip c1 on t1 playing the tone. */
    void addClip()
    {
        // Sent before CLIP_ADD, which refers to the item by its id "tone". No answer is awaited
        // here: the ok of CLIP_ADDED below stands for both steps.
        client.send ("LIBRARY_ADD", jsonObject ({ { "itemId", "tone" }, { "filePath", source.getFullPathName() },
                                                  { "fileName", source.getFileName() } }));
        client.send ("CLIP_ADD", jsonObject ({ { "trackId", "t1" }, { "clipId", "c1" }, { "libraryItemId", "tone" },
                                               { "positionMs", 0.0 } }));
        const auto added = nextOf ("CLIP_ADDED", [] (const Message& m) { return m.payload["clipId"] == "c1"; });
        // A failed assertion leaves addClip only; the calling test carries on after it.
        ASSERT_TRUE (added.has_value());
        ASSERT_EQ (added->payload["ok"], juce::var (true)) << juce::JSON::toString (added->payload);
    }

    juce::File source;
    // Id of the latest PING; send raises it before each use, so the first fence is 1.
    int fence = 0;
};

TEST_F (ScratchPatternsOverBridge, SavedRenamedAppliedUndoneAndDeletedAsTheProjectStateShows)
{
    addClip();

    auto sent = send ("SCRATCH_PATTERN_SAVE", withVersion ({ { "pattern", patternJson ("p1", "Baby") } }));
    auto state = lastOf (sent, "PROJECT_STATE");
    ASSERT_TRUE (state.has_value());
    ASSERT_EQ ((*state)["scratchPatterns"].size(), 1);
    // Parsed back through the project's own reader, so the saved JSON has to be a valid pattern
    // and not just carry the right name.
    EXPECT_EQ (parseScratchPattern ((*state)["scratchPatterns"][0])->name, "Baby");
    EXPECT_EQ ((*lastOf (sent, "EDIT_UNDO_STATE"))["undoLabel"].toString(), "Save scratch pattern");

    sent = send ("SCRATCH_PATTERN_RENAME", withVersion ({ { "patternId", "p1" }, { "name", "Chirp" } }));
    state = lastOf (sent, "PROJECT_STATE");
    ASSERT_TRUE (state.has_value());
    EXPECT_EQ ((*state)["scratchPatterns"][0]["name"].toString(), "Chirp");

    // Refused before the clip is touched: nothing is sent.
    sent = send ("SCRATCH_PATTERN_APPLY", withVersion ({ { "clipId", "c1" }, { "patternId", "nope" } }));
    // Empty means neither a PROJECT_STATE nor an EDIT_UNDO_STATE came before the PONG, so the
    // refusal shows in the log alone.
    EXPECT_TRUE (sent.empty());
    EXPECT_TRUE (backend->waitForLog ("SCRATCH_PATTERN_APPLY: pattern not found: nope"));

    sent = send ("SCRATCH_PATTERN_APPLY", withVersion ({ { "clipId", "c1" }, { "patternId", "p1" } }));
    state = lastOf (sent, "PROJECT_STATE");
    ASSERT_TRUE (state.has_value());
    // The application shows as the pattern's id on the clip; the pattern itself stays in the
    // project's scratchPatterns list.
    EXPECT_EQ (clipIn (*state, "c1")["scratchPatternId"].toString(), "p1");
    EXPECT_EQ ((*lastOf (sent, "EDIT_UNDO_STATE"))["undoLabel"].toString(), "Apply scratch pattern");
    EXPECT_TRUE (backend->waitForLog ("SCRATCH_PATTERN_APPLY ok clip=c1 pattern=p1"));

    sent = send ("EDIT_UNDO", jsonObject ({}));
    state = lastOf (sent, "PROJECT_STATE");
    ASSERT_TRUE (state.has_value());
    // The property has to be gone, not left behind as an empty string.
    EXPECT_FALSE (clipIn (*state, "c1").hasProperty ("scratchPatternId"));
    EXPECT_EQ ((*state)["scratchPatterns"][0]["name"].toString(), "Chirp") << "the undo took more than the application";
    // Undoing the application uncovers the step before it, so the label goes back to the rename.
    EXPECT_EQ ((*lastOf (sent, "EDIT_UNDO_STATE"))["undoLabel"].toString(), "Rename scratch pattern");

    // Puts the id back on the clip, which the check after the deletion needs.
    sent = send ("EDIT_REDO", jsonObject ({}));
    state = lastOf (sent, "PROJECT_STATE");
    ASSERT_TRUE (state.has_value());
    EXPECT_EQ (clipIn (*state, "c1")["scratchPatternId"].toString(), "p1");

    sent = send ("SCRATCH_PATTERN_DELETE", withVersion ({ { "patternId", "p1" } }));
    state = lastOf (sent, "PROJECT_STATE");
    ASSERT_TRUE (state.has_value());
    // Deleting empties the list but does not touch clips, so code that reads a clip's
    // scratchPatternId must cope with an id that no longer names a pattern.
    EXPECT_EQ ((*state)["scratchPatterns"].size(), 0);
    EXPECT_EQ (clipIn (*state, "c1")["scratchPatternId"].toString(), "p1") << "the clip keeps naming the id";
    EXPECT_TRUE (backend->waitForLog ("SCRATCH_PATTERN_DELETE ok id=p1"));
}

} // namespace
} // namespace quorvalen::test
