// The preparation job of a scratch session and the messages about a session,
// over scripted decks and a scripted preparation: progress that goes out only
// when it moved, results a replaced session never takes, a preparation that
// throws, the peaks of a saved scratch source, and the order in which a
// finished recording and the state go out.

#include "ScriptedScratchDecks.h"

#include "core/LongJobs.h"
#include "scratch/ScratchPreparationJob.h"
#include "scratch/ScratchSessionMessages.h"
#include "support/Json.h"
#include "support/MessageLoopWait.h"
#include "support/RecordingReplies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace quorvalen
{
namespace
{
using test::ScriptedSessionWorld;

// Copies the matching messages in the order they were sent, so tests can compare sequences of one
// type without the others in between.
std::vector<test::Sent> ofType (const std::vector<test::Sent>& sent, const juce::String& type)
{
    std::vector<test::Sent> kept;
    for (const auto& message : sent)
        if (message.type == type)
            kept.push_back (message);
    return kept;
}

// Each test opens a session on the scripted world, starts a job whose preparation is a script, and
// runs the message loop until the outcome shows in the controller's report or in the recorded
// replies. Scripts run away from the test's thread, so what they share with a test is atomic, and
// a test must wait for its script to end before the locals it captured go out of scope.
class ScratchPreparationJobTest : public testing::Test
{
protected:
    /** A preparation that runs `script` and then succeeds with a second of
        silence cached at `cacheFile`, or fails with the script's error. */
    using Script = std::function<bool (juce::String& error, const std::function<bool()>& isCancelled,
                                       const std::function<void (double)>& progress)>;

    ScratchPreparationOwners owners (Script script)
    {
        ScratchPreparationOwners made { world.controller, replies, {}, {} };
        made.prepare = [script = std::move (script)] (const ScratchPreparationRequest&, const juce::File&,
                                                      PreparedScratchSource& result, juce::String& error,
                                                      const std::function<bool()>& isCancelled,
                                                      const std::function<void (double)>& progress)
        {
            // On failure the result stays untouched and the error text is whatever the script
            // wrote.
            if (! script (error, isCancelled, progress))
                return false;
            result.buffer = ScriptedSessionWorld::buffer (1.0);
            result.sampleRate = 48000.0;
            // This path is handed on to peaksOf, where a test checks it. The file need not exist,
            // since the scripted peaks only note its name.
            result.cacheFile = juce::File ("/cache/prepared-1.wav");
            return true;
        };
        made.peaksOf = [this] (const juce::File& file) -> std::optional<StoredPeaks>
        {
            peaksMadeFor.add (file.getFullPathName());
            // The count 500 and the rate 501.1 differ on purpose of the check: a reply that
            // swapped peakCount and peaksPerSecond would fail.
            return StoredPeaks { "/peaks/prepared-1.peaks", 500, 1, 501.1, 48000.0 };
        };
        return made;
    }

    // Queues the preparation for an already open session and returns without waiting for it.
    // Passing true for usesScratchSourceFile marks a saved scratch source, the case that also gets
    // peaks; the default is a clip.
    void start (const juce::String& sessionId, Script script, bool usesScratchSourceFile = false)
    {
        ScratchPreparationJob job { sessionId, {}, juce::File ("/cache"), usesScratchSourceFile };
        startScratchPreparation (longJobs, owners (std::move (script)), std::move (job));
    }

    /** Runs the message loop until the session has left "preparing". */
    bool waitUntilPrepared()
    {
        // Having no report counts as not prepared. An error ends the wait just as "ready" does, so
        // tests that care check the status afterwards. Messages stay in the replies until
        // waitForSent or a test takes them.
        return test::runMessageLoopUntil ([this]
                                          {
                                              const auto report = world.controller.report();
                                              return report && report->status != ScratchStatus::preparing;
                                          });
    }

    /** Runs the message loop until `count` messages were sent in all. */
    bool waitForSent (size_t count)
    {
        // The count is the total since the test began, not the number of new messages, because
        // taken messages pile up in sent. A call whose count is already reached still moves over
        // what has come in since.
        return test::runMessageLoopUntil ([&]
                                          {
                                              for (auto& message : replies.take())
                                                  sent.push_back (std::move (message));
                                              return sent.size() >= count;
                                          });
    }

    // Declared first, so it is built before the other members and destroyed after them, and JUCE's
    // message loop is there for as long as they are.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    ScriptedSessionWorld world;
    test::RecordingReplies replies;
    std::vector<test::Sent> sent;
    // The audio files peaks were asked for, in order; empty when no peaks were made.
    juce::StringArray peaksMadeFor;
    // Stopped before the session and replies its jobs reach.
    LongJobs longJobs { LongJobLaneSizes {} };
};

TEST_F (ScratchPreparationJobTest, SendsProgressOnlyWhenItMovedAndTheResultOnce)
{
    const auto sessionId = world.controller.openSession ("c1");
    // Each report that should go out is waited for, so the state it sends
    // shows that report and not a later one.
    std::atomic<size_t> delivered { 0 };
    // The script runs beside the message loop and holds back its next report until the loop has
    // counted the previous message in delivered.
    start (sessionId, [&] (juce::String&, const std::function<bool()>&, const std::function<void (double)>& progress)
           {
               // Movement is measured from the last value sent, not the last one reported. 0.28 is
               // 0.03 past 0.25 and is held back; 0.31 is also 0.03 past 0.28, but 0.06 past 0.25,
               // so it goes out.
               const std::pair<double, bool> reports[] = { { 0.0, true }, { 0.25, true }, { 0.28, false },
                                                           { 0.31, true }, { 1.0, true } };
               size_t expected = 0;
               for (const auto& [value, goesOut] : reports)
               {
                   progress (value);
                   expected += goesOut ? 1 : 0;
                   // The deadline of ten seconds lets the script finish even if an expected
                   // message never comes, so the test fails instead of hanging.
                   const auto deadline = juce::Time::getMillisecondCounter() + 10000;
                   while (delivered.load() < expected && juce::Time::getMillisecondCounter() < deadline)
                       juce::Thread::yield();
               }
               return true;
           });

    ASSERT_TRUE (test::runMessageLoopUntil ([&]
                                            {
                                                for (auto& message : replies.take())
                                                    sent.push_back (std::move (message));
                                                delivered = sent.size();
                                                // Four of the five reports go out, and the finished
                                                // state makes the fifth message.
                                                return sent.size() >= 5;
                                            }));
    ASSERT_TRUE (waitUntilPrepared());
    // Gathers anything that arrived after the fifth message, so that a second result would break
    // the exact count below.
    waitForSent (5);

    std::vector<double> progress;
    for (const auto& state : ofType (sent, "SCRATCH_SESSION_STATE"))
        progress.push_back ((double) state.payload["preparationProgress"]);
    // The last 1.0 is not a repeated report but the progress carried by the "ready" state.
    EXPECT_EQ (progress, (std::vector<double> { 0.0, 0.25, 0.31, 1.0, 1.0 }));
    ASSERT_EQ (sent.size(), 5u);
    EXPECT_EQ (sent.back().payload["status"].toString(), "ready");
    EXPECT_TRUE (peaksMadeFor.isEmpty()) << "a clip's preparation makes no peaks";
    EXPECT_TRUE (ofType (sent, "SCRATCH_SOURCE_PEAKS_READY").empty());
}

TEST_F (ScratchPreparationJobTest, AReplacedSessionHearsNothingMoreOfItsPreparation)
{
    const auto first = world.controller.openSession ("c1");
    std::atomic<bool> reopened { false }, sawCancel { false };
    // The script waits until its session has been replaced, then does what a late job might: asks
    // whether it is cancelled, reports progress and fails. None of that may reach the second
    // session.
    start (first, [&] (juce::String& error, const std::function<bool()>& isCancelled, const std::function<void (double)>& progress)
           {
               const auto deadline = juce::Time::getMillisecondCounter() + 10000;
               while (! reopened.load() && juce::Time::getMillisecondCounter() < deadline)
                   juce::Thread::yield();
               sawCancel = isCancelled();
               progress (0.5);
               error = "Scratch preparation cancelled";
               return false;
           });
    // Opening c2 replaces the first session. The flag is set only afterwards, so the script's look
    // at isCancelled is sure to come after the replacement.
    const auto second = world.controller.openSession ("c2");
    reopened = true;
    // One thread on the render lane: the second job runs after the first, so
    // the first's completion is handled before the second's.
    start (second, [] (juce::String&, const std::function<bool()>&, const std::function<void (double)>&) { return true; });
    // The report is now about the second session, so this waits for the second job and not for the
    // first one's failure.
    ASSERT_TRUE (waitUntilPrepared());
    waitForSent (1);

    EXPECT_TRUE (sawCancel.load()) << "the replaced session's job is told to stop";
    for (const auto& message : sent)
        EXPECT_EQ (message.payload["sessionId"].toString(), second) << message.type;
    // The first job's cancellation error must not have landed on the session that took its place.
    EXPECT_EQ (world.controller.report()->status, ScratchStatus::ready);
}

TEST_F (ScratchPreparationJobTest, APreparationThatThrowsLeavesTheSessionInError)
{
    const auto sessionId = world.controller.openSession ("c1");
    // The return type is spelled out because a body that only throws would be deduced as void,
    // which does not fit Script.
    start (sessionId, [] (juce::String&, const std::function<bool()>&, const std::function<void (double)>&) -> bool
           { throw std::length_error ("vector too long"); });
    ASSERT_TRUE (waitUntilPrepared()) << "the session would wait in \"preparing\" for ever";
    ASSERT_TRUE (waitForSent (1));
    EXPECT_EQ (sent.back().payload["status"].toString(), "error");
    // The session shows a fixed text, not the exception's own "vector too long".
    EXPECT_EQ (sent.back().payload["error"].toString(), "Scratch preparation failed");
}

TEST_F (ScratchPreparationJobTest, ASavedScratchSourceGetsItsPeaksAfterTheState)
{
    const auto sessionId = world.controller.openSession ("item-1");
    // The final true marks the source as a saved scratch source, so two messages are expected: the
    // state first, then the peaks.
    start (sessionId, [] (juce::String&, const std::function<bool()>&, const std::function<void (double)>&) { return true; },
           true);
    ASSERT_TRUE (waitForSent (2));
    ASSERT_EQ (sent.size(), 2u);
    EXPECT_EQ (sent[0].type, "SCRATCH_SESSION_STATE");
    EXPECT_EQ (sent[0].payload["status"].toString(), "ready");
    EXPECT_EQ (sent[1].type, "SCRATCH_SOURCE_PEAKS_READY");
    // Compares the whole list of keys, so a field added to the message fails here until the list
    // is updated.
    EXPECT_EQ (test::keysOf (sent[1].payload),
               (std::vector<std::string> { "sessionId", "cachePath", "peakCount", "peaksPerSecond", "sampleRate" }));
    EXPECT_EQ (sent[1].payload["sessionId"].toString(), sessionId);
    // cachePath names the stored peaks, not the prepared audio they were made from, which is
    // checked last.
    EXPECT_EQ (sent[1].payload["cachePath"].toString(), "/peaks/prepared-1.peaks");
    EXPECT_EQ ((int) sent[1].payload["peakCount"], 500);
    EXPECT_EQ ((double) sent[1].payload["peaksPerSecond"], 501.1);
    EXPECT_EQ ((double) sent[1].payload["sampleRate"], 48000.0);
    EXPECT_EQ (peaksMadeFor, juce::StringArray { "/cache/prepared-1.wav" });
}

//==============================================================================
TEST (ScratchSessionMessages, SendNothingWithoutASession)
{
    // Covers a controller that never had a session and one whose session was closed again. The
    // replies are read once at the end, so a message from either broadcast would fail the test.
    ScriptedSessionWorld world;
    test::RecordingReplies replies;
    broadcastScratchSessionState (world.controller, replies);
    const auto sessionId = world.openPreparedSession();
    world.controller.closeSession (sessionId);
    broadcastScratchSessionState (world.controller, replies);
    EXPECT_TRUE (replies.take().empty());
}

TEST (ScratchSessionMessages, ARecordingItsBackingEndedIsAnnouncedBeforeTheStateThatFollowsIt)
{
    ScriptedSessionWorld world;
    test::RecordingReplies replies;
    const auto sessionId = world.openPreparedSession();
    // The backing has to be shorter than the thirty blocks rendered below, or the recording would
    // still be running at the broadcast.
    world.installBacking (sessionId, 0.2);
    ASSERT_TRUE (world.act (sessionId, ScratchAction::recordStart));
    // The backing runs out with nobody polling, as between two emitter ticks.
    for (int i = 0; i < 30; ++i)
    {
        // Each round renders one block and then moves the clock on by that block's length, so
        // audio and clock advance together.
        world.renderBlockAheadOfTheClock();
        world.clock.advanceUs (world.blockUs);
    }

    broadcastScratchSessionState (world.controller, replies);
    const auto sent = replies.take();
    // The broadcast itself notices that the recording has ended: it sends the recorded pattern and
    // then the state, in one call.
    ASSERT_EQ (sent.size(), 2u);
    EXPECT_EQ (sent[0].type, "SCRATCH_PATTERN_RECORDED");
    EXPECT_EQ (sent[0].payload["sessionId"].toString(), sessionId);
    EXPECT_EQ (sent[1].type, "SCRATCH_SESSION_STATE");
    EXPECT_EQ (sent[1].payload["status"].toString(), "ready") << "the state after the end, not before it";

    // Only the recorded message is counted, since this broadcast may well send the state again.
    broadcastScratchSessionState (world.controller, replies);
    EXPECT_EQ (ofType (replies.take(), "SCRATCH_PATTERN_RECORDED").size(), 0u) << "announced once";
}

} // namespace
} // namespace quorvalen
