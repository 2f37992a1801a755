/*
 * Runs stem separation jobs against a scripted separator and checks which messages come out, in
 * what order and with what payload. The early cases call runStemJob directly and read the recorded
 * replies once it returns; the later ones go through startStemJob on a real lane and pump the
 * message loop until the answer arrives. Lane jobs run beside the test body and use its locals by
 * reference or pointer, so a case must see its job finished before it returns.
 */
#include "stems/StemJob.h"

#include "core/LongJobs.h"
#include "stems/StemSeparator.h"
#include "support/MessageLoopWait.h"
#include "support/ParamNames.h"
#include "support/RecordingReplies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>

namespace quorvalen
{
namespace
{
using Separation = std::function<std::vector<StemResultFile> (const StemProgressCallback&, const StemPartialCallback&,
                                                               const StemCancelCheck&)>;

/** Does what its script says, in place of the models. */
class ScriptedSeparator final : public StemSeparator
{
public:
    // Takes the script by value and moves it in, so each separator owns its own copy of the
    // function object.
    explicit ScriptedSeparator (Separation scriptToRun) : script (std::move (scriptToRun)) {}

    // The request is ignored: what happens depends on the script alone, which gets the job's real
    // callbacks and may report, poll for a cancel, return stems or throw.
    std::vector<StemResultFile> separate (const StemSeparationRequest&, const StemProgressCallback& progress,
                                          const StemPartialCallback& partial, const StemCancelCheck& isCancelled) override
    {
        return script (progress, partial, isCancelled);
    }

private:
    Separation script;
};

// Describes a result without creating a file: "vocals" gives the path "/stems/Song - vocals.wav"
// at 44100 Hz, 1000 ms long, with 2 channels.
StemResultFile stemFile (const char* stem)
{
    return { stem, juce::String ("/stems/Song - ") + stem + ".wav", 44100, 1000, 2 };
}

// Copies the matching messages in the order they were sent, so tests can index them and compare
// first and last.
std::vector<test::Sent> ofType (const std::vector<test::Sent>& sent, const juce::String& type)
{
    std::vector<test::Sent> kept;
    for (const auto& message : sent)
        if (message.type == type)
            kept.push_back (message);
    return kept;
}

// Everything one job needs. The input holds plain pointers to the two members beside it, so a
// world must stay where it was built and outlive any job started from it.
struct StemJobWorld
{
    // The holder gets a factory, not a separator. The factory copies the script on each call, so
    // it can be asked for a separator more than once.
    explicit StemJobWorld (Separation script)
        : separators ([script = std::move (script)] { return std::make_unique<ScriptedSeparator> (script); })
    {
        input.request.jobId = "job-7";
        input.request.clipId = "clip-3";
        input.request.sourceName = "Song";
        input.separators = &separators;
        input.replies = &replies;
    }

    StemSeparatorHolder separators;
    test::RecordingReplies replies;
    StemJobInput input;
};

//==============================================================================
struct ThrottleStep
{
    const char* stage;
    double percent;
    const char* detail;
    // The time is passed in as a number, so the intervals are exact and the test never has to
    // wait.
    juce::uint32 atMs;
    bool sent;
};

TEST (StemProgressThrottle, SendsTheFirstEventEveryChangeAndEveryFullPercentButOnlyOneRepeatPer100Ms)
{
    const ThrottleStep steps[] = {
        { "prepare", 0, "", 1000, true },         // the first
        { "prepare", 1, "", 1030, false },        // the same stage and detail 30 ms later
        { "prepare", 2, "", 1099, false },        // 99 ms after the last sent
        { "prepare", 2, "", 1120, true },         // 120 ms after it
        { "separate", 2, "vocals", 1125, true },  // another stage
        { "separate", 3, "drums", 1126, true },   // another detail
        { "separate", 4, "drums", 1127, false },
        { "separate", 4, "", 1128, true },        // a detail dropped is a change too
        { "write", 100, "", 1129, true },
        { "write", 100, "", 1130, true },         // 100 % always goes
    };
    // One throttle serves all rows, so each answer depends on the rows before it. A refused event
    // must not restart the interval: were the clock moved at 1099, the event at 1120 would be only
    // 21 ms later and would be refused too.
    StemProgressThrottle throttle;
    for (const auto& step : steps)
        EXPECT_EQ (throttle.shouldSend (step.stage, step.percent, step.detail, step.atMs), step.sent)
            << step.stage << " " << step.detail << " at " << step.atMs << " ms";
}

//==============================================================================
TEST (StemJob, ReportsEachStemWithoutFloodingTheBridge)
{
    // The loop makes 1001 calls with the same stage and detail while the percentage climbs from 2
    // to 48, so only the time interval can let repeats through.
    StemJobWorld world ([] (const StemProgressCallback& progress, const StemPartialCallback& partial, const StemCancelCheck&)
                        {
                            progress ("prepare", 0, "");
                            // A stem of many short segments, all within one interval.
                            for (int i = 0; i <= 1000; ++i)
                                progress ("separate", 2 + 46.0 * i / 1000, "vocals");
                            partial (stemFile ("vocals"));
                            progress ("separate", 50, "drums");
                            partial (stemFile ("drums"));
                            progress ("write", 100, "");
                            return std::vector<StemResultFile> { stemFile ("vocals"), stemFile ("drums") };
                        });

    // Called directly, with a cancel check that never fires; no lane or message loop takes part,
    // so the replies can be read as soon as it returns.
    const auto stems = runStemJob (world.input, [] { return false; });

    ASSERT_EQ (stems.size(), 2u);
    EXPECT_EQ (stems[1].stem, "drums");

    const auto sent = world.replies.take();
    const auto progress = ofType (sent, "STEM_PROGRESS");
    // The bound is loose on purpose of timing: the four changes of stage or detail go at once, and
    // repeats add one per 100 ms, so a slow machine still stays far below 100.
    EXPECT_LT (progress.size(), 100u) << "the segments' progress was not throttled";
    juce::StringArray stages;
    for (const auto& message : progress)
        stages.addIfNotAlreadyThere (message.payload["stage"].toString() + "/" + message.payload["detail"].toString());
    // Repeats are folded and first appearances keep their order, so this holds however many
    // repeats the timing let through. An empty detail leaves nothing after the slash.
    EXPECT_EQ (stages.joinIntoString (","), "prepare/,separate/vocals,separate/drums,write/");
    EXPECT_EQ ((double) progress.back().payload["percent"], 100.0);
    EXPECT_EQ (progress.front().payload["clipId"].toString(), "clip-3");

    const auto partials = ofType (sent, "STEM_PARTIAL");
    ASSERT_EQ (partials.size(), 2u);
    EXPECT_EQ (partials[0].payload["stem"].toString(), "vocals");
    EXPECT_EQ (partials[0].payload["sourceName"].toString(), "Song");
    // "STEM_READY" goes once the stems are settled, on the message thread.
    EXPECT_TRUE (ofType (sent, "STEM_READY").empty());
    EXPECT_TRUE (ofType (sent, "STEM_FAILED").empty());
}

//==============================================================================
struct FailureCase
{
    const char* name;
    // Throws the case's exception; a std::function can carry any type, including the plain int of
    // the last case.
    std::function<void()> fail;  // thrown by the separation, after one stem
    bool makingFails;            // thrown by the making of the separator instead
    const char* code;
    const char* error;
};

class StemJobFailures : public testing::TestWithParam<FailureCase>
{
};

TEST_P (StemJobFailures, EndWithExactlyOneFailureOfTheirCode)
{
    const auto& param = GetParam();
    // Progress and one finished stem go out before the throw, so the failure has to follow
    // messages already sent instead of being the first.
    StemJobWorld world ([&] (const StemProgressCallback& progress, const StemPartialCallback& partial,
                             const StemCancelCheck&) -> std::vector<StemResultFile>
                        {
                            progress ("prepare", 0, "");
                            partial (stemFile ("vocals"));
                            param.fail();
                            return {};
                        });
    // Throws from the factory itself, before any separator exists. The closing return only
    // satisfies the return type.
    StemSeparatorHolder failingToMake ([&]() -> std::unique_ptr<StemSeparator>
                                       {
                                           param.fail();
                                           return nullptr;
                                       });
    if (param.makingFails)
        world.input.separators = &failingToMake;

    // The result is empty even where one stem was already handed out as a partial, and no
    // exception leaves the call.
    EXPECT_TRUE (runStemJob (world.input, [] { return false; }).empty());

    const auto sent = world.replies.take();
    ASSERT_FALSE (sent.empty());
    const auto failed = ofType (sent, "STEM_FAILED");
    ASSERT_EQ (failed.size(), 1u);
    // The failure must also be the last message: nothing may follow it.
    EXPECT_EQ (sent.back().type, "STEM_FAILED");
    EXPECT_EQ (failed[0].payload["code"].toString(), param.code);
    EXPECT_EQ (failed[0].payload["error"].toString(), param.error);
    EXPECT_EQ (failed[0].payload["jobId"].toString(), "job-7");
}

// A StemSeparationError keeps its own code and text. Other exceptions become "inference": a
// std::runtime_error keeps its message, std::bad_alloc is replaced by advice to the user, and a
// thrown int, which has no message, gets a fixed sentence.
INSTANTIATE_TEST_SUITE_P (
    Outcomes, StemJobFailures,
    testing::Values (
        FailureCase { "Cancelled", [] { throw StemSeparationError (StemFailureCode::cancelled, "Cancelled"); }, false, "cancelled",
                      "Cancelled" },
        FailureCase { "MissingModel", [] { throw StemSeparationError (StemFailureCode::model, "Missing model weight: /m/x.onnx"); },
                      false, "model", "Missing model weight: /m/x.onnx" },
        FailureCase { "RuntimeLibraryMissing",
                      [] { throw StemSeparationError (StemFailureCode::model, "The onnxruntime library could not be loaded."); },
                      true, "model", "The onnxruntime library could not be loaded." },
        FailureCase { "OutOfMemory", [] { throw std::bad_alloc(); }, false, "inference",
                      "Ran out of memory during stem separation. Try a shorter clip, the Fast quality preset, or separating fewer "
                      "stems at once." },
        FailureCase { "EngineFailure", [] { throw std::runtime_error ("Got invalid dimensions for output: sources"); }, false,
                      "inference", "Got invalid dimensions for output: sources" },
        FailureCase { "NonStandardThrow", [] { throw 42; }, false, "inference", "Unknown fatal error during stem separation." }),
    test::rowName);

//==============================================================================
class StemJobOnItsLane : public testing::Test
{
protected:
    // The stems lane's shared flags; running is what the tests watch to learn whether the lane is
    // busy.
    JobFlags& flags() { return lanes.flagsOf (LongJobKind::stems); }

    // The case's own message loop, gone with the case (runMessageLoopUntil says why).
    juce::ScopedJuceInitialiser_GUI juce;
    // Declared after the JUCE initialiser, so it is destroyed first, while JUCE is still up. As a
    // fixture member it also outlives the locals of each test body, which is why the tests wait
    // for their jobs.
    LongJobs lanes { LongJobLaneSizes {} };
};

TEST_F (StemJobOnItsLane, SendsStemReadyWithTheSettledStemsAndNothingElseAndFreesTheLane)
{
    StemJobWorld world ([] (const StemProgressCallback&, const StemPartialCallback& partial, const StemCancelCheck&)
                        {
                            partial (stemFile ("bass"));
                            return std::vector<StemResultFile> { stemFile ("bass") };
                        });
    world.input.settle = [&] (const StemSeparationRequest& request, std::vector<StemResultFile> stems)
    {
        JUCE_ASSERT_MESSAGE_THREAD
        EXPECT_EQ (request.jobId, "job-7");
        // Changes the path so that the check on the payload below can tell the settled list from
        // the one the separator returned.
        stems[0].filePath = "/project/stems/Song - bass.wav";
        return stems;
    };

    startStemJob (lanes, world.input, JobRecipients (static_cast<Replies&> (world.replies)));
    EXPECT_TRUE (flags().running.load());
    std::vector<test::Sent> ready;
    // Each take() empties the recorder, so matches are gathered across polls; messages of other
    // types, such as the partial, are dropped here.
    ASSERT_TRUE (test::runMessageLoopUntil ([&]
                                            {
                                                for (auto& sent : ofType (world.replies.take(), "STEM_READY"))
                                                    ready.push_back (sent);
                                                return ! ready.empty();
                                            }));
    ASSERT_EQ (ready.size(), 1u);
    const auto& payload = ready[0].payload;
    auto* keys = payload.getDynamicObject();
    ASSERT_NE (keys, nullptr);
    juce::StringArray names;
    for (const auto& property : keys->getProperties())
        names.add (property.name.toString());
    // Joining the names checks the exact set of keys and their order at once; an extra key would
    // fail it.
    EXPECT_EQ (names.joinIntoString (","), "jobId,clipId,sourceName,stems");
    const auto* stems = payload["stems"].getArray();
    ASSERT_TRUE (stems != nullptr && stems->size() == 1);
    juce::StringArray stemKeys;
    for (const auto& property : stems->getReference (0).getDynamicObject()->getProperties())
        stemKeys.add (property.name.toString());
    EXPECT_EQ (stemKeys.joinIntoString (","), "stem,filePath,sampleRate,durationMs,channelCount");
    EXPECT_EQ (stems->getReference (0)["filePath"].toString(), "/project/stems/Song - bass.wav");
    // The script and the settle function belong to this body, so the lane must be idle before they
    // go.
    EXPECT_TRUE (test::runMessageLoopUntil ([&] { return ! flags().running.load(); }));
}

/** Notes whether the stems lane was still busy when an answer went out. */
class LaneCheckingReplies final : public test::RecordingReplies
{
public:
    explicit LaneCheckingReplies (JobFlags& flagsToCheck) : flags (flagsToCheck) {}

    // Looks at the flag before recording, at the moment the answer goes out. Progress and partials
    // are passed on unchecked, since the lane is rightly busy then.
    void broadcast (const juce::String& type, const juce::var& payload) override
    {
        if ((type == "STEM_FAILED" || type == "STEM_READY") && flags.running.load())
            answeredWhileBusy = true;
        RecordingReplies::broadcast (type, payload);
    }

    JobFlags& flags;
    // Atomic because it is written wherever the broadcast happens and read by the test body. It is
    // only ever set, so one early answer is enough to fail the case.
    std::atomic<bool> answeredWhileBusy { false };
};

TEST_F (StemJobOnItsLane, FreesTheLaneBeforeItsAnswerGoesOut)
{
    struct Case
    {
        const char* name;
        bool fails;
    };
    for (const auto& c : { Case { "failed", true }, Case { "ready", false } })
    {
        SCOPED_TRACE (c.name);
        StemJobWorld world ([&c] (const StemProgressCallback&, const StemPartialCallback&,
                                  const StemCancelCheck&) -> std::vector<StemResultFile>
                            {
                                if (c.fails)
                                    throw StemSeparationError (StemFailureCode::model, "Missing model weight: /m/x.onnx");
                                return { stemFile ("bass") };
                            });
        LaneCheckingReplies replies (flags());
        // The job's own replies and the recipients given to startStemJob both lead to the checking
        // recorder, so an answer is seen by either route.
        world.input.replies = &replies;
        std::atomic<bool> answered { false }, completedWhileBusy { false };
        world.input.settle = [&] (const StemSeparationRequest&, std::vector<StemResultFile> stems)
        {
            // Stored before answered is set, so once the waiting loop sees answered, this value is
            // already in place.
            completedWhileBusy = flags().running.load();
            answered = true;
            return stems;
        };

        startStemJob (lanes, world.input, JobRecipients (static_cast<Replies&> (replies)));
        // A success is noticed through settle, a failure through its message, because settle
        // belongs to the successful path only.
        ASSERT_TRUE (test::runMessageLoopUntil ([&] { return answered.load() || ! ofType (replies.take(), "STEM_FAILED").empty(); }));
        EXPECT_FALSE (replies.answeredWhileBusy.load());
        EXPECT_FALSE (completedWhileBusy.load());
        // The world and the recorder are rebuilt on each pass, so the lane has to be idle before
        // this pass's pair is destroyed.
        ASSERT_TRUE (test::runMessageLoopUntil ([&] { return ! flags().running.load(); }));
    }
}

TEST_F (StemJobOnItsLane, ACancelDuringTheRunEndsItAndOneDroppingItUnrunStillAnswersAndFreesTheLane)
{
    std::atomic<bool> separating { false };
    StemJobWorld world ([&] (const StemProgressCallback&, const StemPartialCallback&,
                             const StemCancelCheck& isCancelled) -> std::vector<StemResultFile>
                        {
                            // Tells the test that the separation is under way. A cancel sent
                            // earlier could drop the job unrun, which is the second half's case.
                            separating = true;
                            while (! isCancelled())
                                juce::Thread::sleep (1);
                            throw StemSeparationError (StemFailureCode::cancelled, "Cancelled");
                        });
    world.input.settle = [] (const StemSeparationRequest&, std::vector<StemResultFile> stems)
    {
        // A cancelled job must not reach settling, in either half of the test.
        ADD_FAILURE() << "completed";
        return stems;
    };

    // Running: the registry's cancel reaches the separation's cancel check.
    startStemJob (lanes, world.input, JobRecipients (static_cast<Replies&> (world.replies)));
    ASSERT_TRUE (test::runMessageLoopUntil ([&] { return separating.load(); }));
    lanes.cancel (LongJobKind::stems);
    // The lane is freed just before the answer goes: wait for both.
    std::vector<test::Sent> failed;
    ASSERT_TRUE (test::runMessageLoopUntil ([&]
                                            {
                                                for (auto& sent : ofType (world.replies.take(), "STEM_FAILED"))
                                                    failed.push_back (sent);
                                                return ! failed.empty() && ! flags().running.load();
                                            }));
    ASSERT_EQ (failed.size(), 1u);
    EXPECT_EQ (failed[0].payload["code"].toString(), "cancelled");

    // Queued behind another job of the lane, then dropped unrun by the cancel.
    juce::WaitableEvent release;
    std::atomic<bool> blocking { false }, blockerDone { false };
    PoolJob blocker;
    blocker.name = "blocker";
    // Holds the lane until released. It waits in 5 ms slices so that a stop request ends it as
    // well as the signal does.
    blocker.work = [&] (const JobContext& context)
    {
        blocking = true;
        while (! release.wait (5) && ! context.stopRequested()) {}
        blockerDone = true;
    };
    lanes.submit (LongJobKind::stems, std::move (blocker));
    // The stem job may be started only once the blocker is running, or it might not be queued
    // behind it.
    ASSERT_TRUE (test::runMessageLoopUntil ([&] { return blocking.load(); }));
    // A new id keeps this answer from being mistaken for the first half's.
    world.input.request.jobId = "queued";
    startStemJob (lanes, world.input, JobRecipients (static_cast<Replies&> (world.replies)));
    lanes.cancel (LongJobKind::stems);
    release.signal();
    // Checked without pumping the message loop: the lane must already be free, and the answer
    // below already recorded, once the cancel has returned.
    EXPECT_FALSE (flags().running.load()) << "a job dropped unrun kept the lane busy";
    failed = ofType (world.replies.take(), "STEM_FAILED");
    ASSERT_EQ (failed.size(), 1u);
    EXPECT_EQ (failed[0].payload["jobId"].toString(), "queued");
    EXPECT_EQ (failed[0].payload["code"].toString(), "cancelled");
    // The blocker reads this case's locals until it returns.
    EXPECT_TRUE (test::runMessageLoopUntil ([&] { return blockerDone.load(); }));
}

} // namespace
} // namespace quorvalen
