// The backing requests as the frontend sends them, through the backend's own
// dispatcher: the states a prepare and a clear answer with while the render
// runs on its long job, and the prepares and clears that are not taken.
#include "ScratchBackingWorld.h"

#include "project/ProjectEngineSync.h"
#include "support/Json.h"
#include "support/PoolBlocker.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
using test::jsonObject;

class ScratchBackingRequests : public test::ScratchBackingWorld
{
protected:
    void SetUp() override
    {
        ScratchBackingWorld::SetUp();
        client.passOver ({});  // the session's state is what these tests watch
        addDocumentClip ("t1", "c1", noise (2.0, 1), 1000.0);
        sessionId = session().openSession ("c1");
        auto prepared = std::make_shared<juce::AudioBuffer<float>> (1, 48000);
        prepared->clear();
        ASSERT_TRUE (session().completePreparation (sessionId, std::move (prepared), rateHz));
    }

    void TearDown() override
    {
        // The render lane reports through the bridge: it ends first.
        longJobs.stopAll (test::backgroundWorkWaitMs);
        ScratchBackingWorld::TearDown();
    }

    juce::var prepareRequest (int durationSec, const char* anchor = "arrangement")
    {
        return jsonObject ({ { "protocolVersion", 1 }, { "sessionId", sessionId }, { "trackIds", juce::Array<juce::var> { "t1" } },
                             { "startAnchor", anchor }, { "durationSec", durationSec } });
    }

    /** The states sent until one whose backing is no longer preparing (or the time-out). */
    std::vector<juce::var> statesUntilSettled()
    {
        std::vector<juce::var> states;
        while (auto message = client.nextMessage (test::backgroundWorkWaitMs))
        {
            if (message->type != "SCRATCH_SESSION_STATE")
                continue;
            states.push_back (message->payload);
            if (message->payload["backingStatus"].toString() != "preparing")
                break;
        }
        return states;
    }

    juce::String sessionId;
};

TEST_F (ScratchBackingRequests, APrepareAnswersPreparingThenReadyWithTheWindowsLength)
{
    dispatch ("SCRATCH_BACKING_PREPARE", prepareRequest (60));

    const auto states = statesUntilSettled();
    ASSERT_EQ (states.size(), 2u);
    EXPECT_EQ (states[0]["sessionId"].toString(), sessionId);
    EXPECT_EQ (states[0]["backingStatus"].toString(), "preparing");
    EXPECT_EQ ((juce::int64) states[0]["backingDurationUs"], 0);
    EXPECT_EQ (states[1]["backingStatus"].toString(), "ready");
    EXPECT_EQ ((juce::int64) states[1]["backingDurationUs"], 60000000);
    EXPECT_FALSE (states[1].hasProperty ("backingError"));
}

TEST_F (ScratchBackingRequests, APlayheadPastTheLastClipEndsInABackingError)
{
    transport.setPositionMs (10000.0, false);
    dispatch ("SCRATCH_BACKING_PREPARE", prepareRequest (0, "playhead"));

    const auto states = statesUntilSettled();
    ASSERT_FALSE (states.empty());
    EXPECT_EQ (states.back()["backingStatus"].toString(), "error");
    EXPECT_EQ (states.back()["backingError"].toString(), "Backing window duration is zero");
    EXPECT_EQ ((juce::int64) states.back()["backingDurationUs"], 0);
}

// A backing without the clip it should play would be silence taken for the
// arrangement: the clip is named instead.
TEST_F (ScratchBackingRequests, AClipWhoseFileIsGoneEndsInABackingErrorNamingIt)
{
    const juce::File file (project.getLibraryItemFilePath ("item-c1"));
    ASSERT_TRUE (file.deleteFile());
    dispatch ("SCRATCH_BACKING_PREPARE", prepareRequest (60));

    const auto states = statesUntilSettled();
    ASSERT_FALSE (states.empty());
    EXPECT_EQ (states.back()["backingStatus"].toString(), "error");
    EXPECT_EQ (states.back()["backingError"].toString(),
               "Could not open source for clip c1: file does not exist: " + file.getFullPathName());
}

// Only the clips the backing plays count: one on a track not asked for,
// or one outside the window, is no reason to fail.
TEST_F (ScratchBackingRequests, AClipWhoseFileIsGoneOutsideTheBackingLeavesItReady)
{
    addDocumentClip ("t2", "c2", noise (1.0, 2), 0.0);
    addDocumentClip ("t1", "c3", noise (1.0, 3), 70000.0);
    for (const auto* item : { "item-c2", "item-c3" })
        ASSERT_TRUE (juce::File (project.getLibraryItemFilePath (item)).deleteFile());
    dispatch ("SCRATCH_BACKING_PREPARE", prepareRequest (60));

    const auto states = statesUntilSettled();
    ASSERT_FALSE (states.empty());
    EXPECT_EQ (states.back()["backingStatus"].toString(), "ready") << states.back()["backingError"].toString();
}

TEST_F (ScratchBackingRequests, AClearDuringTheRenderHoldsAndTheRenderIsRefusedWhenItEnds)
{
    test::TestLog log;
    ASSERT_TRUE (log.isOurs());
    dispatch ("SCRATCH_BACKING_PREPARE", prepareRequest (120));
    // Within the same pass of the message loop: the render cannot have been taken yet.
    dispatch ("SCRATCH_BACKING_CLEAR", jsonObject ({ { "protocolVersion", 1 }, { "sessionId", sessionId } }));

    std::vector<juce::String> statuses;
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) test::backgroundWorkWaitMs;
    while (log.count ({ "ignored stale scratch backing completion" }) == 0 && juce::Time::getMillisecondCounter() < deadline)
        if (auto message = client.nextMessage (50); message && message->type == "SCRATCH_SESSION_STATE")
            statuses.push_back (message->payload["backingStatus"].toString());
    ASSERT_EQ (log.count ({ "ignored stale scratch backing completion" }), 1) << "the render never ended";
    for (const auto& message : sentSoFar())
        if (message.type == "SCRATCH_SESSION_STATE")
            statuses.push_back (message.payload["backingStatus"].toString());

    ASSERT_EQ (statuses.size(), 3u);
    EXPECT_EQ (statuses[0], "preparing");
    EXPECT_EQ (statuses[1], "none") << "the clear answers at once";
    EXPECT_EQ (statuses[2], "none") << "the refused render still reports the state";
}

// A second prepare while the first renders: only the second's backing is
// installed, whichever render ends first.
TEST_F (ScratchBackingRequests, OnlyTheLatestOfTwoPreparesIsInstalled)
{
    test::TestLog log;
    ASSERT_TRUE (log.isOurs());
    dispatch ("SCRATCH_BACKING_PREPARE", prepareRequest (120));
    dispatch ("SCRATCH_BACKING_PREPARE", prepareRequest (60));

    // Both renders end, in either order; the first one's is refused.
    std::vector<juce::var> states;
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) test::backgroundWorkWaitMs;
    while (juce::Time::getMillisecondCounter() < deadline
           && (log.count ({ "ignored stale scratch backing completion" }) == 0 || states.empty()
               || states.back()["backingStatus"].toString() != "ready"))
        if (auto message = client.nextMessage (50); message && message->type == "SCRATCH_SESSION_STATE")
            states.push_back (message->payload);
    for (const auto& message : sentSoFar())
        if (message.type == "SCRATCH_SESSION_STATE")
            states.push_back (message.payload);

    EXPECT_EQ (log.count ({ "ignored stale scratch backing completion" }), 1);
    ASSERT_FALSE (states.empty());
    for (const auto& state : states)
        if (state["backingStatus"].toString() == "ready")
            EXPECT_EQ ((juce::int64) state["backingDurationUs"], 60000000) << "the first prepare's backing was installed";
    EXPECT_EQ (states.back()["backingStatus"].toString(), "ready");
    EXPECT_EQ (session().report()->backingDurationUs, 60000000);
}

TEST_F (ScratchBackingRequests, APrepareWhileRecordingIsIgnoredWithoutAnAnswer)
{
    test::TestLog log;
    ASSERT_TRUE (log.isOurs());
    ScratchControl start;
    start.sessionId = sessionId;
    start.action = (int) ScratchAction::recordStart;
    ASSERT_TRUE (session().applyControl (start));

    dispatch ("SCRATCH_BACKING_PREPARE", prepareRequest (60));
    dispatch ("SCRATCH_BACKING_CLEAR", jsonObject ({ { "protocolVersion", 1 }, { "sessionId", sessionId } }));

    EXPECT_TRUE (sentSoFar().empty());
    EXPECT_EQ (log.count ({ "ignored inapplicable SCRATCH_BACKING_PREPARE" }), 1);
    EXPECT_EQ (log.count ({ "ignored stale or malformed SCRATCH_BACKING_CLEAR" }), 1);
    EXPECT_EQ (session().report()->backingStatus, BackingStatus::none);
}

TEST_F (ScratchBackingRequests, MalformedOrStaleRequestsGetNoAnswer)
{
    test::TestLog log;
    ASSERT_TRUE (log.isOurs());
    auto wrongCase = prepareRequest (60, "Playhead");
    auto otherSession = prepareRequest (60);
    otherSession.getDynamicObject()->setProperty ("sessionId", "another");

    dispatch ("SCRATCH_BACKING_PREPARE", wrongCase);
    dispatch ("SCRATCH_BACKING_PREPARE", otherSession);
    dispatch ("SCRATCH_BACKING_CLEAR", jsonObject ({ { "protocolVersion", 1 }, { "sessionId", "another" } }));
    dispatch ("SCRATCH_BACKING_CLEAR", jsonObject ({ { "sessionId", sessionId } }));

    EXPECT_TRUE (sentSoFar().empty());
    EXPECT_EQ (log.count ({ "rejected malformed SCRATCH_BACKING_PREPARE" }), 1);
    EXPECT_EQ (log.count ({ "ignored inapplicable SCRATCH_BACKING_PREPARE" }), 1);
    EXPECT_EQ (log.count ({ "ignored stale or malformed SCRATCH_BACKING_CLEAR" }), 2);
    EXPECT_EQ (session().report()->backingStatus, BackingStatus::none);
}

/** WAV, counting the readers made on the message thread. */
class MessageThreadReaderCount : public juce::WavAudioFormat
{
public:
    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails) override
    {
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
            ++onMessageThread;
        return juce::WavAudioFormat::createReaderFor (stream, deleteStreamIfOpeningFails);
    }

    std::atomic<int> onMessageThread { 0 };
};

/** A backing over many files, prepared while the pool's one thread is held:
    every file waits there for its header. */
class ScratchBackingOfManyFiles : public ScratchBackingRequests
{
protected:
    static constexpr int fileCount = 40;
    static constexpr double firstOffsetMs = 3000.0, spacingMs = 100.0, clipSeconds = 0.05;

    void SetUp() override
    {
        ScratchBackingRequests::SetUp();
        // Ahead of the engine's own WAV format, so every WAV reader is counted.
        auto& formats = engine.getFormatManager();
        formats.clearFormats();
        readers = new MessageThreadReaderCount();
        formats.registerFormat (readers, true);
        for (int i = 0; i < fileCount; ++i)
            addDocumentClip ("t1", "m" + juce::String (i), noise (clipSeconds, 100 + i), firstOffsetMs + spacingMs * i);
        pool.addJob (new test::PoolBlocker (release), true);
    }

    void TearDown() override
    {
        release.signal();
        ScratchBackingRequests::TearDown();
    }

    /** The message loop runs past the time after which a mixdown's start
        reads a header the pool has not read itself. */
    void runPastThePoolsGiveUpTime()
    {
        const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) readerPreopenWaitMs + 500;
        while (juce::Time::getMillisecondCounter() < until)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    }

    juce::WaitableEvent release;
    MessageThreadReaderCount* readers = nullptr;  // owned by the format manager
};

TEST_F (ScratchBackingOfManyFiles, OpensNoFileOnTheMessageThreadHoweverLongThePoolTakes)
{
    dispatch ("SCRATCH_BACKING_PREPARE", prepareRequest (0));
    EXPECT_EQ (readers->onMessageThread.load(), 0) << "the request opened files";
    runPastThePoolsGiveUpTime();
    EXPECT_EQ (readers->onMessageThread.load(), 0) << "the message loop opened files while the pool was busy";
    EXPECT_EQ (session().report()->backingStatus, BackingStatus::preparing);

    release.signal();
    const auto states = statesUntilSettled();
    ASSERT_FALSE (states.empty());
    EXPECT_EQ (states.front()["backingStatus"].toString(), "preparing") << "the request's answer";
    EXPECT_EQ (states.back()["backingStatus"].toString(), "ready");
    const auto lastEndMs = firstOffsetMs + spacingMs * (fileCount - 1) + clipSeconds * 1000.0;
    EXPECT_EQ ((juce::int64) states.back()["backingDurationUs"], (juce::int64) std::llround (lastEndMs * 1000.0));
    EXPECT_EQ (readers->onMessageThread.load(), 0);
}

// Closed while its preparation waits for the pool: the work is dropped at
// the next pass of the loop, as a render of a closed session is, and
// nothing of it follows once the pool is free.
TEST_F (ScratchBackingOfManyFiles, AClosedSessionsPreparationIsDroppedWithoutWaitingForThePool)
{
    test::TestLog log;
    ASSERT_TRUE (log.isOurs());
    dispatch ("SCRATCH_BACKING_PREPARE", prepareRequest (0));
    ASSERT_TRUE (session().closeSession (sessionId));
    ASSERT_FALSE (session().openSession ("c1").isEmpty());

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) test::backgroundWorkWaitMs;
    while (log.count ({ "ignored stale scratch backing completion" }) == 0 && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    EXPECT_EQ (log.count ({ "ignored stale scratch backing completion" }), 1) << "the pool is still held";

    release.signal();
    std::vector<juce::String> statuses;
    for (const auto& message : sentOnceSettled (200))
        if (message.type == "SCRATCH_SESSION_STATE")
            statuses.push_back (message.payload["backingStatus"].toString());
    EXPECT_EQ (log.count ({ "ignored stale scratch backing completion" }), 1);
    for (const auto& status : statuses)
        EXPECT_NE (status, "ready");
    EXPECT_EQ (session().report()->backingStatus, BackingStatus::none) << "the new session got the old backing";
    EXPECT_EQ (readers->onMessageThread.load(), 0);
}

} // namespace
} // namespace quorvalen
