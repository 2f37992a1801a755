// Peaks requests: who shares a job, what each waiter hears, and what is left on disk.
#include "core/ThreadJoins.h"
#include "library/PeaksCache.h"
#include "library/PeaksRequests.h"
#include "library/WaveformPeaks.h"
#include "support/Json.h"
#include "support/AudioFixtures.h"
#include "support/ParamNames.h"
#include "support/RecordingReplies.h"
#include "support/TestLog.h"
#include "support/TemporaryFolder.h"
#include "support/PoolBlocker.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace quorvalen
{
namespace
{
using test::RecordingReplies;
using test::Sent;

// The channels differ in level and in frequency: peaks of 0.5 and 0.25, phase steps of 0.05 and
// 0.11 radians per sample. Mixing them up would therefore change the data, and neither reaches
// full scale in the 16-bit files written from them.
juce::AudioBuffer<float> makeStereoTone (int lengthSamples, double rateHz)
{
    juce::AudioBuffer<float> signal (2, lengthSamples);
    for (int i = 0; i < lengthSamples; ++i)
    {
        signal.setSample (0, i, (float) (0.5 * std::sin (0.05 * i)));
        signal.setSample (1, i, (float) (0.25 * std::sin (0.11 * i)));
    }
    return signal;
}

using test::keysOf;

// The kind decides what a waiter hears. A clip gets WAVEFORM_READY or WAVEFORM_FAILED with its id
// under "clipId"; an editor gets CLIP_EDITOR_PEAKS_READY with its id under "libraryItemId", and
// nothing on failure.
PeaksWaiter clip (const char* id)
{
    return { PeaksWaiterKind::clip, id };
}

PeaksWaiter editor (const char* id)
{
    return { PeaksWaiterKind::editor, id };
}

// Most tests here block the pool's single thread, queue requests behind the blocker, count the
// jobs while none of them can run, then release the thread and compare the replies with what was
// asked.
class PeaksRequests : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (folder.createDirectory());
        formats.registerBasicFormats();
    }

    void TearDown() override
    {
        // Jobs read their sources from the folder and write cache entries into it, so they are
        // stopped, with up to five seconds to end, before it is deleted.
        pool.removeAllJobs (true, 5000);
        folder.deleteRecursively();
    }

    juce::File writeTone (const char* name, int lengthSamples, double rateHz = 44100.0)
    {
        const auto file = folder.getChildFile (name);
        test::writeWav (file, makeStereoTone (lengthSamples, rateHz), rateHz, 16);
        return file;
    }

    void holdPool()
    {
        // The event is manual-reset and stays signalled after a release. Without this reset, the
        // blocker of a second round in the same test would not hold the thread, and the requests
        // behind it could finish before they are counted.
        release.reset();
        // The pool deletes the blocker once it has run. Until then getNumJobs() includes it, so
        // the counts in the tests are one higher than the number of peaks jobs.
        pool.addJob (new test::PoolBlocker (release), true);
    }

    /** Lets the held jobs run and waits until every one has finished. */
    std::vector<Sent> releasePoolAndCollect()
    {
        release.signal();
        // The deadline turns a stuck job into a failed expectation instead of a test run that
        // hangs. A test that never called holdPool may still call this: the signal then has no
        // blocker to wake, and the loop simply waits for the pool to empty.
        const auto deadline = juce::Time::getMillisecondCounter() + 20000;
        while (pool.getNumJobs() > 0 && juce::Time::getMillisecondCounter() < deadline)
            juce::Thread::sleep (2);
        EXPECT_EQ (pool.getNumJobs(), 0) << "peaks jobs still running after 20 s";
        return replies.take();
    }

    PeaksJobOwners owners() { return { formats, cache, registry, replies, pool }; }
    // Swaps in another format manager and cache while registry, replies and pool stay those of the
    // fixture, so faulty decoding or storing still goes through the same sharing of jobs and the
    // same recorded replies.
    PeaksJobOwners owners (juce::AudioFormatManager& formatsToUse, PeaksCache& cacheToUse)
    {
        return { formatsToUse, cacheToUse, registry, replies, pool };
    }

    juce::Array<juce::File> filesIn (const juce::File& dir) const
    {
        // Hidden entries and sub-folders count too, so a leftover temporary shows up. The search
        // is not recursive, and a folder that does not exist gives an empty list.
        return dir.findChildFiles (juce::File::findFilesAndDirectories, false);
    }

    test::TestLog log;
    juce::File folder = test::makeTemporaryFolder ("quorvalen-peaks-requests-");
    juce::AudioFormatManager formats;
    // A sub-folder of its own keeps the source files out of the listing when a test counts what
    // the cache has left on disk.
    PeaksCache cache { folder.getChildFile ("peaks") };
    PeaksRequestRegistry registry;
    RecordingReplies replies;
    juce::WaitableEvent release { true };
    JoiningThreadPool pool { 1 };  // last: its jobs end before what they use goes
};

TEST_F (PeaksRequests, CoalescesWaitersOfOneFileAndRateIntoOneJob)
{
    const auto tone = writeTone ("tone.wav", 44100);

    holdPool();
    requestWaveformPeaks (clip ("c1"), tone, 500, owners());
    requestWaveformPeaks (clip ("c2"), tone, 500, owners());
    requestWaveformPeaks (editor ("item1"), tone, 500, owners());
    requestWaveformPeaks (clip ("c1"), tone, 500, owners());  // the same waiter again
    EXPECT_EQ (pool.getNumJobs(), 2) << "the blocker and one peaks job";

    const auto sent = releasePoolAndCollect();
    ASSERT_EQ (sent.size(), 3u) << "one answer per distinct waiter";

    const std::pair<const char*, const char*> expected[] = {
        { "WAVEFORM_READY", "c1" }, { "WAVEFORM_READY", "c2" }, { "CLIP_EDITOR_PEAKS_READY", "item1" }
    };
    // The replies are expected in the order in which the waiters first asked; the repeated request
    // of c1 neither adds a reply nor moves one.
    const auto entry = cache.cacheFileFor (tone, 500);
    for (size_t i = 0; i < sent.size(); ++i)
    {
        const auto& [type, id] = expected[i];
        const bool isEditor = i == 2;
        EXPECT_EQ (sent[i].type, type);
        // The whole key list is compared, so a field added to the message fails here as well as
        // one that is missing.
        EXPECT_EQ (keysOf (sent[i].payload),
                   (std::vector<std::string> { isEditor ? "libraryItemId" : "clipId", "cachePath", "peakCount", "laneCount",
                                        "peaksPerSecond", "sampleRate" }));
        EXPECT_EQ (sent[i].payload[isEditor ? "libraryItemId" : "clipId"].toString(), id);
        EXPECT_EQ (sent[i].payload["cachePath"].toString(), entry.getFullPathName());
        // At 500 peaks per second a bucket spans 88 whole samples (44100 / 500 = 88.2, rounded
        // down). One second then fills 501 buckets and part of another, which makes 502.
        EXPECT_EQ ((int) sent[i].payload["peakCount"], 502);
        EXPECT_EQ ((int) sent[i].payload["laneCount"], 3);
        EXPECT_DOUBLE_EQ ((double) sent[i].payload["peaksPerSecond"], 44100.0 / 88);
        EXPECT_EQ ((double) sent[i].payload["sampleRate"], 44100.0);
    }

    // The named file holds what the frontend is told.
    const auto stored = cache.load (tone, 500);
    EXPECT_EQ (stored.getPeakCount(), 502);
    EXPECT_EQ (stored.laneCount, 3);

    if (log.isOurs())
    {
        // Four requests were made: the first starts the job and the other three join it. The last
        // line still says three waiters, because c1 joined twice and counts once.
        EXPECT_EQ (log.count ({ "[peaksjob]", "start file=tone.wav ppS=500" }), 1);
        EXPECT_EQ (log.count ({ "[peaksjob]", "coalesced file=tone.wav ppS=500" }), 3);
        EXPECT_EQ (log.count ({ "INFO", "done file=tone.wav peaks=502 waiters=3 (computed)" }), 1);
    }
}

// Needs a file system that tells letter case apart; on one that does not, the second writeTone
// would replace the first file.
TEST_F (PeaksRequests, KeepsFilesThatDifferOnlyInLetterCaseApart)
{
    // Different lengths, so peaks of one file sent for the other would show.
    const auto upper = writeTone ("Tone.wav", 44100);
    const auto lower = writeTone ("tone.wav", 88200);

    holdPool();
    requestWaveformPeaks (clip ("upper"), upper, 500, owners());
    requestWaveformPeaks (clip ("lower"), lower, 500, owners());
    EXPECT_EQ (pool.getNumJobs(), 3) << "the blocker and one job per file";

    const auto sent = releasePoolAndCollect();
    ASSERT_EQ (sent.size(), 2u);
    for (const auto& message : sent)
    {
        EXPECT_EQ (message.type, "WAVEFORM_READY");
        // Replies are matched by id, not by position, so this test does not depend on which file
        // is finished first.
        const bool isUpper = message.payload["clipId"].toString() == "upper";
        const auto& file = isUpper ? upper : lower;
        EXPECT_EQ (message.payload["cachePath"].toString(), cache.cacheFileFor (file, 500).getFullPathName());
        // With buckets of 88 samples, 44100 samples give 502 peaks and 88200 give 1003 (1002.3
        // rounded up).
        EXPECT_EQ ((int) message.payload["peakCount"], isUpper ? 502 : 1003);
    }
    EXPECT_NE (sent[0].payload["cachePath"], sent[1].payload["cachePath"]);
    EXPECT_EQ (filesIn (cache.getFolder()).size(), 2);
}

TEST_F (PeaksRequests, ServesASecondRequestFromTheCache)
{
    const auto tone = writeTone ("tone.wav", 44100);

    requestWaveformPeaks (clip ("c1"), tone, 500, owners());
    // Waiting here lets the first job end before the second request is made. Otherwise the editor
    // could join the running job, and the cache would not be tested.
    const auto first = releasePoolAndCollect();
    requestWaveformPeaks (editor ("item1"), tone, 500, owners());
    const auto second = releasePoolAndCollect();

    ASSERT_EQ (first.size(), 1u);
    ASSERT_EQ (second.size(), 1u);
    EXPECT_EQ (second[0].type, "CLIP_EDITOR_PEAKS_READY");
    EXPECT_EQ (second[0].payload["cachePath"], first[0].payload["cachePath"]);
    EXPECT_EQ (second[0].payload["peakCount"], first[0].payload["peakCount"]);
    EXPECT_EQ (second[0].payload["sampleRate"], first[0].payload["sampleRate"]);
    if (log.isOurs())
    {
        // Both jobs log a "done" line, but the computation starts once; the second line is marked
        // as a cache hit.
        EXPECT_EQ (log.count ({ "[waveform]", "compute start tone.wav" }), 1);
        EXPECT_EQ (log.count ({ "done file=tone.wav peaks=502 waiters=1 (computed)" }), 1);
        EXPECT_EQ (log.count ({ "done file=tone.wav peaks=502 waiters=1 (cache hit)" }), 1);
    }
}

// The faults enter at different points: missingFile through the path, storeFails through the
// cache, and the other three through the scripted WAV reader.
enum class Fault
{
    missingFile,
    readFailureMidFile,
    decoderThrows,
    storeFails,
    sourceChangesWhileComputing,
};

struct FailureCase
{
    const char* name;
    Fault fault;
    const char* error;
};

class PeaksRequestFailures : public PeaksRequests, public testing::WithParamInterface<FailureCase> {};

TEST_P (PeaksRequestFailures, AnswersFailureToEveryWaiterAndStoresNothing)
{
    const auto& c = GetParam();
    auto file = writeTone ("tone.wav", 100000, 48000.0);

    test::ScriptedWavFormat::Script script;
    switch (c.fault)
    {
        case Fault::missingFile: file = folder.getChildFile ("gone.wav"); break;
        // The file has 100000 samples, so reading begins well and breaks off with part of the
        // peaks already computed.
        case Fault::readFailureMidFile: script.failAfterSamples = 70000; break;
        case Fault::decoderThrows:
            script.beforeRead = [] (juce::int64 start, int)
            {
                // The read at sample 0 succeeds and a later one throws, so the exception arrives
                // in the middle of the work. It has to end in the same error reply as an ordinary
                // read failure.
                if (start > 0)
                    throw std::runtime_error ("decoder fault");
            };
            break;
        case Fault::sourceChangesWhileComputing:
            // Once only: the retry below finds the source settled.
            script.beforeRead = [file, touched = std::make_shared<std::atomic<bool>> (false)] (juce::int64 start, int)
            {
                // The flag is shared through a pointer, so copies of the callback see one value.
                // exchange returns false the first time and true afterwards, so the modification
                // time moves during the first job's opening read and stays put in the retry.
                if (start == 0 && ! touched->exchange (true))
                    file.setLastModificationTime (file.getLastModificationTime() + juce::RelativeTime::seconds (5));
            };
            break;
        case Fault::storeFails: break;
    }
    juce::AudioFormatManager scripted;
    // The manager takes ownership of the format. No other format is registered in it, so these
    // requests cannot reach a reader that ignores the script.
    scripted.registerFormat (new test::ScriptedWavFormat (script), true);

    // A cache whose folder is a file cannot store anything, root or not.
    const auto blocked = folder.getChildFile ("blocked");
    ASSERT_TRUE (blocked.replaceWithText ("a file where the cache folder should be"));
    PeaksCache unwritable { blocked };
    auto& usedCache = c.fault == Fault::storeFails ? unwritable : cache;

    holdPool();
    requestWaveformPeaks (clip ("c1"), file, 500, owners (scripted, usedCache));
    requestWaveformPeaks (editor ("item1"), file, 500, owners (scripted, usedCache));
    const auto sent = releasePoolAndCollect();

    // The clip hears its failure; the editor has no failure message and hears nothing.
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0].type, "WAVEFORM_FAILED");
    EXPECT_EQ (keysOf (sent[0].payload), (std::vector<std::string> { "clipId", "error" }));
    EXPECT_EQ (sent[0].payload["clipId"].toString(), "c1");
    EXPECT_EQ (sent[0].payload["error"].toString(), c.error);

    // For storeFails the fixture's cache is not used at all; there the check that matters is the
    // next one, that the plain file still stands where the cache folder would go.
    EXPECT_TRUE (filesIn (cache.getFolder()).isEmpty()) << "no entry and no temporary";
    EXPECT_TRUE (blocked.existsAsFile());

    // The key is free again: the next request starts a job of its own.
    // The editor waiter went with the failed job too.
    holdPool();
    requestWaveformPeaks (clip ("c1"), file, 500, owners (scripted, usedCache));
    requestWaveformPeaks (editor ("item1"), file, 500, owners (scripted, usedCache));
    // The blocker and one new job. Had the failed job's key stayed registered, both requests would
    // have joined it and only the blocker would be counted.
    EXPECT_EQ (pool.getNumJobs(), 2);
    const auto retried = releasePoolAndCollect();
    const bool settles = c.fault == Fault::sourceChangesWhileComputing;
    // Four of the faults are still in place and fail the clip again. The changed source is now
    // steady, so clip and editor both get their peaks.
    ASSERT_EQ (retried.size(), settles ? 2u : 1u);
    EXPECT_EQ (retried[0].type, settles ? "WAVEFORM_READY" : "WAVEFORM_FAILED")
        << "a source that has stopped changing gets its peaks";
    if (settles)
    {
        EXPECT_EQ (retried[1].type, "CLIP_EDITOR_PEAKS_READY");
    }
}

// peaksNotSavedError is expected just where the peaks were computed and could not be stored; the
// faults that prevent a result share peaksNotProducedError.
INSTANTIATE_TEST_SUITE_P (
    Faults, PeaksRequestFailures,
    testing::Values (FailureCase { "MissingFile", Fault::missingFile, peaksNotProducedError },
                     FailureCase { "ReadFailureMidFile", Fault::readFailureMidFile, peaksNotProducedError },
                     FailureCase { "DecoderThrows", Fault::decoderThrows, peaksNotProducedError },
                     FailureCase { "StoreFails", Fault::storeFails, peaksNotSavedError },
                     FailureCase { "SourceChangesWhileComputing", Fault::sourceChangesWhileComputing, peaksNotProducedError }),
    test::rowName);

struct EffectiveRateCase
{
    const char* name;
    double sampleRateHz;
    int peaksPerSecond;
    double expected;
};

class EffectivePeaksPerSecond : public testing::TestWithParam<EffectiveRateCase> {};

TEST_P (EffectivePeaksPerSecond, IsTheRateOfTheWholeSampleBuckets)
{
    WaveformPeaks peaks;
    peaks.sampleRateHz = GetParam().sampleRateHz;
    peaks.peaksPerSecond = GetParam().peaksPerSecond;
    EXPECT_DOUBLE_EQ (effectivePeaksPerSecond (peaks), GetParam().expected);
}

// The rate follows from the whole samples in a bucket: 48000 / 500 is exactly 96, so 500 is kept,
// while 44100 / 20000 = 2.2 becomes 2 and gives 22050. A bucket holds at least one sample, so
// 20000 at 8000 Hz falls to 8000. With no known sample rate the requested rate is returned
// unchanged, and a requested rate of 0 gives 0.
INSTANTIATE_TEST_SUITE_P (
    Rates, EffectivePeaksPerSecond,
    testing::Values (EffectiveRateCase { "Cd500", 44100.0, 500, 44100.0 / 88 },
                     EffectiveRateCase { "Dvd500IsExact", 48000.0, 500, 500.0 },
                     EffectiveRateCase { "Editor20000", 44100.0, 20000, 44100.0 / 2 },
                     EffectiveRateCase { "AboveTheSampleRate", 8000.0, 20000, 8000.0 },
                     EffectiveRateCase { "UnknownSampleRate", 0.0, 500, 500.0 },
                     EffectiveRateCase { "NoRate", 44100.0, 0, 0.0 }),
    test::rowName);

} // namespace
} // namespace quorvalen
