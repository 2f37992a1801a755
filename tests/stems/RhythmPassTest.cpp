/*
 * Exercises startRhythmPassAsync, which splits drums and bass off with the rhythm engine while a
 * vocal task may still be finishing. The pass's callbacks and the vocal task's report both write
 * into one PassRecord, so a single event list shows how the two interleave. The tests cover no
 * vocal task, one that ends early, one that ends late, and a failure on either side, which must
 * cancel the other side and be what the call throws.
 */
#include "stems/RhythmPass.h"

#include "stems/StemModels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quorvalen
{
namespace
{
// Handed to the engine as its GPU set-up. It throws instead of adding a provider, so the results
// do not depend on the machine's graphics hardware.
void noGpu (const OrtApi&, OrtSessionOptions&)
{
    throw OrtError (ORT_FAIL, "no GPU in the tests");
}

juce::String model (const char* name)
{
    return test::standInModels().getChildFile (name).getFullPathName();
}

juce::AudioBuffer<float> input (int samples)
{
    juce::AudioBuffer<float> buffer (2, samples);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample (c, i, (float) std::sin (0.01 * i + c));
    return buffer;
}

/** Waits for `condition` (polled) up to a generous deadline; false when it never held. */
template <typename Condition>
bool waitFor (Condition condition)
{
    // The limit only turns a hang into a failed check; a steady clock keeps it unaffected by
    // changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (120);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

/** What the pass reported, and on which thread. */
struct PassRecord
{
    // Taken when the record is built, so a test must build it on the thread that then starts the
    // pass.
    std::thread::id caller = std::this_thread::get_id();
    juce::StringArray events;  // "load:1", "progress:0.50", "vocals"
    bool allOnCaller = true;
    std::atomic<bool> rhythmProgressDone { false };
    std::atomic<int> rhythmCompleteReports { 0 };  // progress 1.0 replayed on the caller

    // The event list has no lock and relies on the pass reporting on the calling thread. One call
    // from elsewhere leaves allOnCaller false for good, because later calls are only and-ed into
    // it.
    void note (const juce::String& event)
    {
        allOnCaller = allOnCaller && std::this_thread::get_id() == caller;
        events.add (event);
    }

    RhythmPassCallbacks callbacks (const VocalFinishTask& task)
    {
        // The event is added before the counter rises, so a thread that sees a count of 2 knows
        // that both reports are listed. The cancel check is the vocal task's own, which is how a
        // failed vocal write can stop the engine.
        return { [this] (double f) { note ("progress:" + juce::String (f, 2)); if (f >= 1.0) { rhythmProgressDone = true; ++rhythmCompleteReports; } },
                 [this] (bool loading) { note ("load:" + juce::String ((int) loading)); },
                 task.makeCancelCheck() };
    }
};

StemResultFile vocalResult()
{
    return { "vocals", "/tmp/v.wav", 44100, 1000, 2 };
}

TEST (RhythmPass, WithoutAVocalTaskTheEngineRunsOnTheCallingThread)
{
    PassRecord record;
    VocalFinishTask vocals ({}, [&] (const StemResultFile&) { record.note ("vocals"); });
    RhythmRoformerSeparator engine (noGpu);
    const auto stems = startRhythmPassAsync (engine, model ("roformer_rhythm.onnx"), input (50000), false, 0.25, {}, vocals,
                                             record.callbacks (vocals));
    EXPECT_EQ (stems.drums.getNumSamples(), 50000);
    // 50000 samples fit in one chunk, which reports 1/1; the pass then reports completion once
    // more, hence 1.00 twice.
    EXPECT_EQ (record.events, (juce::StringArray { "load:1", "load:0", "progress:1.00", "progress:1.00" }));
    EXPECT_TRUE (record.allOnCaller);
}

TEST (RhythmPass, AVocalStemFinishedMeanwhileIsReportedBeforeTheRhythmEnds)
{
    PassRecord record;
    VocalFinishTask vocals ({}, [&] (const StemResultFile& r) { record.note (r.stem); });
    vocals.launch ([] (const StemCancelCheck&) { return vocalResult(); });
    RhythmRoformerSeparator engine (noGpu);
    // Two chunks of the slow stand-in: seconds of work after the vocals are done.
    const auto stems = startRhythmPassAsync (engine, model ("roformer_rhythm_slow.onnx"), input (400000), false, 0.25, {}, vocals,
                                             record.callbacks (vocals));
    // Rhythm chunks start 264600 samples apart at an overlap of 0.25, so 400000 samples need two:
    // the reports are 1/2, 2/2 and the closing 1.00.
    EXPECT_EQ (stems.bass.getNumSamples(), 400000);
    // The vocals come in between the rhythm's reports, before its first chunk
    // is done; the rhythm's own reports keep their order.
    const int vocalsAt = record.events.indexOf ("vocals");
    // indexOf gives -1 for a missing event, which would pass the next comparison, so presence is
    // checked first.
    EXPECT_GE (vocalsAt, 0);
    EXPECT_LT (vocalsAt, record.events.indexOf ("progress:0.50"));
    auto rhythmOnly = record.events;
    rhythmOnly.removeString ("vocals");
    EXPECT_EQ (rhythmOnly, (juce::StringArray { "load:1", "load:0", "progress:0.50", "progress:1.00", "progress:1.00" }));
    EXPECT_TRUE (record.allOnCaller);
    EXPECT_FALSE (vocals.isPending());
}

TEST (RhythmPass, AVocalStemStillRunningIsWaitedForAfterTheLastProgress)
{
    PassRecord record;
    VocalFinishTask vocals ({}, [&] (const StemResultFile& r) { record.note (r.stem); });
    // The vocal task ends only once the job's thread has replayed the
    // rhythm's last report (the pass reports completion twice): it is still
    // running when the rhythm task ends.
    vocals.launch ([&] (const StemCancelCheck&) {
        // If the wait times out, the expectation fails but the task still returns, so the pass is
        // not left hanging.
        EXPECT_TRUE (waitFor ([&] { return record.rhythmCompleteReports.load() >= 2; }));
        return vocalResult();
    });
    RhythmRoformerSeparator engine (noGpu);
    startRhythmPassAsync (engine, model ("roformer_rhythm.onnx"), input (50000), false, 0.25, {}, vocals, record.callbacks (vocals));
    EXPECT_EQ (record.events, (juce::StringArray { "load:1", "load:0", "progress:1.00", "progress:1.00", "vocals" }));
    EXPECT_TRUE (record.allOnCaller);
}

TEST (RhythmPass, AFailingRhythmModelStopsTheVocalTaskAndIsWhatIsThrown)
{
    PassRecord record;
    std::atomic<bool> vocalSawCancel { false };
    {
        // The inner scope destroys the task before the flag is read. The flag and the record live
        // outside it because the task's lambdas refer to them.
        VocalFinishTask vocals ({}, [&] (const StemResultFile& r) { record.note (r.stem); });
        vocals.launch ([&] (const StemCancelCheck& isCancelled) -> StemResultFile {
            vocalSawCancel = waitFor ([&] { return isCancelled(); });
            throw StemSeparationError (StemFailureCode::cancelled, "Cancelled");
        });
        RhythmRoformerSeparator engine (noGpu);
        try
        {
            startRhythmPassAsync (engine, model ("no_such_rhythm.onnx"), input (50000), false, 0.25, {}, vocals, record.callbacks (vocals));
            ADD_FAILURE() << "no failure";
        }
        catch (const StemSeparationError& e)
        {
            // The stopped vocal task throws a cancelled error of its own; the code seen here must
            // still be that of the missing model.
            EXPECT_EQ (e.getCode(), StemFailureCode::model);
        }
    }  // the vocal task has ended here
    EXPECT_TRUE (vocalSawCancel);
    // Loading starts but does not finish, so there is no load:0, and the cancelled vocals are not
    // reported.
    EXPECT_EQ (record.events, (juce::StringArray { "load:1" }));
}

TEST (RhythmPass, AFailingVocalWriteStopsTheRhythmTaskAndIsWhatIsThrown)
{
    PassRecord record;
    VocalFinishTask vocals ({}, [&] (const StemResultFile& r) { record.note (r.stem); });
    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void.
    vocals.launch ([] (const StemCancelCheck&) -> StemResultFile { throw StemSeparationError (StemFailureCode::io, "disk full"); });
    RhythmRoformerSeparator engine (noGpu);
    try
    {
        // Ten chunks of the slow stand-in: far longer than the cancel takes.
        startRhythmPassAsync (engine, model ("roformer_rhythm_slow.onnx"), input (3200000), false, 0.0, {}, vocals, record.callbacks (vocals));
        ADD_FAILURE() << "no failure";
    }
    catch (const StemSeparationError& e)
    {
        EXPECT_EQ (e.getCode(), StemFailureCode::io);
        EXPECT_STREQ (e.what(), "disk full");
    }
    // Without overlap the hop is a whole chunk of 352800 samples, and 3200000 / 352800 rounds up
    // to ten. A report of 1.0 would mean that the engine had run through all of them.
    EXPECT_FALSE (record.rhythmProgressDone);
    EXPECT_TRUE (vocals.makeCancelCheck()());
}
} // namespace
} // namespace quorvalen
