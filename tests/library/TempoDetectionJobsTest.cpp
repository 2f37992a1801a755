// Background tempo detection of library items: one job per item, its result
// (no tempo for silence) as "LIBRARY_ITEM_ANALYSIS", a hand-set tempo winning
// over it, re-analysis from the source, and jobs that stop for a removed item
// or a shut-down.
#include "library/TempoJobRegistry.h"
#include "library/TempoWorld.h"
#include "library/tempo/TempoEstimate.h"
#include "support/ParamNames.h"
#include "support/TestLog.h"

#include <cmath>

namespace quorvalen
{
namespace
{
// Runs background tempo detection end to end and judges it by the messages sent, the properties
// left on the library item, the undo history and the job log. The usual path is to write an audio
// file, register it as an item, occupy the pool with holdPool(), start a detection, change
// something while the job waits, then signal release and collect the messages. The tests share the
// project, the pool and the tempoJobs registry from the base fixture. holdPool() must come before
// the start, or the job could finish before the change under test, and release must be signalled
// before the results are collected.
class TempoDetection : public test::TempoWorld
{
protected:
    /** Waits (pumping messages) until the log holds the line that many times. */
    bool waitForLogLine (std::initializer_list<juce::String> texts, int times = 1, int timeoutMs = 20000)
    {
        // The wait is bounded, so a line that never comes fails the caller's assertion instead of
        // hanging the run.
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (juce::Time::getMillisecondCounter() < deadline)
        {
            // At least, not exactly: a further matching line logged between two looks must still
            // end the wait. The look comes before the pumping, so a line already there returns at
            // once.
            if (log.count (texts) >= times)
                return true;
            // Pumping rather than sleeping lets callbacks posted to the message thread run while
            // the test waits on that same thread.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }
        return false;
    }

    /** The one announcement a detection that found no tempo sends: zero
        tempo, no beats, the file it analysed; the item keeps no tempo and
        is no longer in flight. */
    void expectNoTempoAnnounced (const juce::String& itemId, const juce::String& analysedFile)
    {
        const auto analysis = ofType (sentOnceSettled (50), "LIBRARY_ITEM_ANALYSIS");
        // Guards the index below. A fatal failure here leaves only this helper; the calling test
        // carries on with its own checks.
        ASSERT_EQ (analysis.size(), 1u);
        const auto& payload = analysis[0].payload;
        // The comparison is order-sensitive. A found tempo also carries "lowConfidence" and
        // "musicalBeats", which must be absent here.
        EXPECT_EQ (keysOf (payload), juce::StringArray ({ "itemId", "bpm", "beatAnchorSec", "beats", "variableTempo", "playbackFilePath" }));
        EXPECT_EQ ((double) payload["bpm"], 0.0);
        EXPECT_EQ (payload["beats"].size(), 0);
        EXPECT_EQ (payload["playbackFilePath"].toString(), analysedFile);
        // The zero exists only in the message. A stored 0 would make hasProperty true and the item
        // would look as if it had a tempo.
        EXPECT_FALSE (project.findLibraryItem (itemId).hasProperty ("bpm"));
        EXPECT_FALSE (tempoJobs.isInFlight (itemId));
    }

    // Counts job log lines. Tests ask isOurs() before relying on a count and leave those checks
    // out when it is false.
    test::TestLog log;
};

TEST_F (TempoDetection, RunsOneJobPerItemAndAnnouncesItsTempo)
{
    const auto file = writeClicks ("clicks.wav", 120.0, 8.0);
    addItem ("song", file);
    // Clears what adding the item left behind, so the dirty and undo checks further down speak of
    // the detection alone.
    project.markClean();
    project.clearUndoHistory();

    // With the pool held the first job cannot finish between the two starts. Otherwise the second
    // could be turned away because the item already has a tempo, not because a job is in flight.
    holdPool();
    startTempoDetection (file.getFullPathName(), owners());
    startTempoDetection (file.getFullPathName(), owners());
    EXPECT_TRUE (tempoJobs.isInFlight ("song"));
    release.signal();
    const auto sent = sentOnceSettled (50);

    const auto analysis = ofType (sent, "LIBRARY_ITEM_ANALYSIS");
    ASSERT_EQ (analysis.size(), 1u);
    const auto& payload = analysis[0].payload;
    EXPECT_EQ (keysOf (payload), juce::StringArray ({ "itemId", "bpm", "beatAnchorSec", "beats", "variableTempo", "lowConfidence",
                                                       "musicalBeats", "playbackFilePath" }));
    EXPECT_EQ (payload["itemId"].toString(), "song");
    EXPECT_NEAR ((double) payload["bpm"], 120.0, 0.5);
    // At 120 BPM a beat falls every 0.5 s, so 8 s hold about 16. Asking for more than 8 tolerates
    // beats missed at the edges but not a grid at half the tempo.
    EXPECT_GT (payload["beats"].size(), 8);
    EXPECT_EQ (payload["playbackFilePath"].toString(), file.getFullPathName()) << "a WAV source is analysed as it is";

    // The tight tolerance demands that the stored and the announced tempo are the same number, not
    // merely both close to 120.
    EXPECT_NEAR ((double) project.findLibraryItem ("song")["bpm"], (double) payload["bpm"], 1e-9);
    EXPECT_FALSE (tempoJobs.isInFlight ("song"));
    EXPECT_FALSE (project.isDirty()) << "a detected tempo is an analysis result";
    EXPECT_FALSE (project.canUndo()) << "with no clip waiting and nothing to seed, nothing undoable changed";

    // An item with a tempo now is not analysed again.
    startTempoDetection (file.getFullPathName(), owners());
    // The first job has left the pool by now, so a job counted here could only come from the third
    // start.
    EXPECT_EQ (pool.getNumJobs(), 0);
    if (log.isOurs())
    {
        // Three starts give one start line and one duplicate line: the second is refused as in
        // flight, the third because the item has its tempo, which is not logged as a duplicate.
        EXPECT_EQ (log.count ({ "[bpmjob]", "start itemId=song file=clicks.wav" }), 1);
        EXPECT_EQ (log.count ({ "[bpmjob]", "skip duplicate in-flight itemId=song" }), 1);
    }
}

TEST_F (TempoDetection, AFileWithoutAudioAnnouncesZeroTempo)
{
    const auto file = sources.getChildFile ("broken.wav");
    // The name says WAV but the content is plain text, so the failure comes from decoding and not
    // from a missing file.
    ASSERT_TRUE (file.replaceWithText ("not audio at all"));
    addItem ("broken", file);

    startTempoDetection (file.getFullPathName(), owners());
    expectNoTempoAnnounced ("broken", {});  // there was no WAV to analyse
    if (log.isOurs())
    {
        // Tells this case from silence, which also announces zero: here the job gave up before
        // there was anything to analyse.
        EXPECT_EQ (log.count ({ "[bpmjob]", "no decoded WAV to analyse for itemId=broken" }), 1);
    }
}

TEST_F (TempoDetection, ASilentFileAnnouncesNoTempo)
{
    // Eight seconds of digital silence: the analysis must not lend it the
    // beat the tracker keeps in its head, and the item stays without a tempo.
    const auto file = sources.getChildFile ("silence.wav");
    juce::AudioBuffer<float> silence (1, 44100 * 8);
    // A new AudioBuffer holds uninitialised samples; without this the file could contain noise
    // instead of silence.
    silence.clear();
    test::writeWav (file, silence, 44100.0, 16);
    addItem ("quiet", file);

    startTempoDetection (file.getFullPathName(), owners());
    // Unlike the broken file, this one could be read, so the announcement names it even though no
    // tempo was found.
    expectNoTempoAnnounced ("quiet", file.getFullPathName());
}

TEST_F (TempoDetection, ASeededProjectTempoDoesNotJoinTheUsersLastEdit)
{
    const auto file = writeClicks ("clicks.wav", 120.0, 6.0);
    addItem ("song", file);
    // The clip is what lets a detected tempo seed the project; an item with no clip placed leaves
    // the project tempo alone.
    ASSERT_TRUE (project.addClip ("t1", "c", "song", 0.0, 6000.0, 0.0, 0));
    ASSERT_TRUE (project.addMarker ("m", 1000.0));
    project.clearUndoHistory();

    holdPool();
    startTempoDetection (file.getFullPathName(), owners());
    // The move is made while the job waits, so it is the newest undo step when the seed arrives. A
    // seed written without a step of its own would be merged into it.
    dispatch ("PROJECT_MARKER_MOVE", test::jsonObject ({ { "markerId", "m" }, { "positionMs", 2000.0 } }));
    release.signal();
    const auto sent = sentOnceSettled (50);

    const auto seeded = ofType (sent, "PROJECT_BPM_APPLIED");
    ASSERT_EQ (seeded.size(), 1u);
    EXPECT_NEAR (project.getBpm(), 120.0, 0.5);
    const auto undoStates = ofType (sent, "EDIT_UNDO_STATE");
    ASSERT_EQ (undoStates.size(), 2u) << "the move's and the seed's";
    // The messages are in sending order, so index 1 is the state after the seed, and its label
    // must be the seed's own.
    EXPECT_EQ (undoStates[1].payload["undoLabel"].toString(), detectedTempoUndoLabel);

    // Undoing the seed leaves the user's move; undoing the move leaves the tempo alone.
    ASSERT_TRUE (project.undo());
    EXPECT_EQ (project.getBpm(), defaultProjectBpm);
    // Had the seed joined the move's step, the undo above would also have put the marker back at
    // 1000 ms.
    EXPECT_TRUE (project.hasMarkerNear (2000.0, 0.001));
    EXPECT_EQ (project.getUndoLabel(), "Move marker");
}

TEST_F (TempoDetection, ATempoSetByHandMeanwhileWins)
{
    const auto file = writeClicks ("clicks.wav", 120.0, 6.0);
    addItem ("song", file);

    holdPool();
    startTempoDetection (file.getFullPathName(), owners());
    // The clicks are at 120 BPM, so 90 shows without doubt which of the two tempos was kept.
    dispatch ("LIBRARY_ITEM_SET_MANUAL_TEMPO", test::jsonObject ({ { "itemId", "song" }, { "bpm", 90 }, { "beatAnchorSec", 0.25 } }));
    release.signal();
    const auto analysis = ofType (sentOnceSettled (50), "LIBRARY_ITEM_ANALYSIS");

    ASSERT_EQ (analysis.size(), 1u) << "only the hand-set tempo is announced";
    EXPECT_TRUE ((bool) analysis[0].payload["manual"]);
    const auto item = project.findLibraryItem ("song");
    // Exact comparison is right here: the value is stored as it was sent, not measured.
    EXPECT_EQ ((double) item["bpm"], 90.0);
    EXPECT_EQ ((double) item["beatAnchorSec"], 0.25);
    EXPECT_EQ (item["playbackFilePath"].toString(), file.getFullPathName()) << "the analysed WAV is still noted";
    // Discarding the result must still end the job in the registry, or the item could not be
    // analysed again.
    EXPECT_FALSE (tempoJobs.isInFlight ("song"));
    if (log.isOurs())
    {
        EXPECT_EQ (log.count ({ "discarded detected bpm for itemId=song", "tempo was set by hand while detecting" }), 1);
    }
}

/** Clicks whose tempo rises steadily from 90 to 130 BPM. */
juce::AudioBuffer<float> acceleratingClicks (double seconds)
{
    constexpr double rate = 44100.0;
    std::vector<float> x ((size_t) (seconds * rate), 0.0f);
    test::ClickNoise noise (7);
    // The header has no step because the gap to the next click depends on the current time.
    for (double t = 0.1; t < seconds;)
    {
        test::addClick (x, (long) std::lround (t * rate), 0.8f, rate * 0.004, noise);
        // The tempo is linear in time: the gap is 60/90 = 0.667 s at the start, 60/110 = 0.545 s
        // halfway and close to 60/130 = 0.462 s at the end.
        t += 60.0 / (90.0 + 40.0 * t / seconds);
    }
    juce::AudioBuffer<float> buffer (1, (int) x.size());
    buffer.copyFrom (0, 0, x.data(), (int) x.size());
    return buffer;
}

TEST_F (TempoDetection, MarksAWanderingTempoAsTheAnalysisFoundIt)
{
    const auto file = sources.getChildFile ("accelerating.wav");
    test::writeWav (file, acceleratingClicks (24.0), 44100.0, 16);
    addItem ("live", file, 24000.0);

    // The same analysis is run directly to learn what the job should report, since the confidence
    // flag cannot be known from the clicks alone.
    const auto expected = estimateTempo (file, engine.getFormatManager());
    ASSERT_GT (expected.bpm, 0.0);
    ASSERT_TRUE (expected.variableTempo) << "a 90 to 130 BPM ramp wanders by far more than 5 %";

    startTempoDetection (file.getFullPathName(), owners());
    const auto analysis = ofType (sentOnceSettled (50), "LIBRARY_ITEM_ANALYSIS");

    ASSERT_EQ (analysis.size(), 1u);
    EXPECT_TRUE ((bool) analysis[0].payload["variableTempo"]);
    EXPECT_EQ ((bool) analysis[0].payload["lowConfidence"], expected.lowConfidence);
    const auto item = project.findLibraryItem ("live");
    EXPECT_TRUE ((bool) item["variableTempo"]);
    // The message carries the flag either way, but the item holds the property only when it is
    // true, so its mere presence is compared.
    EXPECT_EQ (item.hasProperty ("lowConfidence"), expected.lowConfidence);
}

TEST_F (TempoDetection, RemovingTheItemCancelsItsDetection)
{
    const auto file = writeClicks ("clicks.wav", 120.0, 6.0);
    addItem ("song", file);

    holdPool();
    startTempoDetection (file.getFullPathName(), owners());
    // The cancel comes while the job is still queued and before the item goes, so the job finds
    // the request as soon as it runs.
    cancelTempoDetection ("song", tempoJobs);
    ASSERT_TRUE (project.removeLibraryItem ("song"));
    release.signal();
    const auto sent = sentOnceSettled (50);

    EXPECT_TRUE (ofType (sent, "LIBRARY_ITEM_ANALYSIS").empty());
    // A cancelled job has to sign off as well, even though its item no longer exists.
    EXPECT_FALSE (tempoJobs.isInFlight ("song"));
    EXPECT_FALSE (tempoJobs.isCancelled ("song")) << "a later job for the id starts clean";
    if (log.isOurs())
    {
        EXPECT_EQ (log.count ({ "[bpmjob]", "detection stopped for itemId=song" }), 1);
    }
}

/** Shut-down removes the pool's jobs while an analysis runs: the analysis
    must end at its next check, not run to its end and report to objects
    about to go. */
TEST_F (TempoDetection, AShutDownStopsARunningAnalysisWithoutAReport)
{
    if (! log.isOurs())
        GTEST_SKIP() << "needs the log to see the job start";
    // Two minutes of audio make the analysis long enough to be still running when the stop
    // arrives.
    const auto file = writeClicks ("long.wav", 120.0, 120.0);
    addItem ("long", file, 120000.0);

    // A stop that lands between the job's start and the analysis (a busy
    // machine can hold the job there) is caught by the job's own check before
    // any analysis: that take shows nothing here and is repeated.
    const auto analysisStops = [this] { return log.count ({ "[bpm]", "analysis stopped (", "long.wav", "stop requested" }); };
    double stoppedAfterMs = 0.0;
    int takes = 0;
    for (; takes < 3 && analysisStops() == 0; ++takes)
    {
        // A repeated take works only because the stopped job cleared its in-flight mark; otherwise
        // this start would be skipped as a duplicate and the wait below would time out.
        startTempoDetection (file.getFullPathName(), owners());
        // Start lines from earlier takes stay in the log, so the third take, with takes at 2, has
        // to wait for the third line.
        ASSERT_TRUE (waitForLogLine ({ "[bpmjob]", "start itemId=long" }, takes + 1));
        const auto before = juce::Time::getMillisecondCounterHiRes();
        // Asks running jobs to exit and waits up to 20 s for them; false would mean a job ignored
        // the request.
        EXPECT_TRUE (pool.removeAllJobs (true, 20000));
        stoppedAfterMs = juce::Time::getMillisecondCounterHiRes() - before;
    }
    const auto sent = sentOnceSettled (50);

    EXPECT_TRUE (ofType (sent, "LIBRARY_ITEM_ANALYSIS").empty());
    // The loop's increment has run by now, so takes equals the number of jobs started: one success
    // at the first try gives 1. Each must have logged its stop.
    EXPECT_EQ (log.count ({ "[bpmjob]", "detection stopped for itemId=long" }), takes);
    EXPECT_EQ (analysisStops(), 1) << "ended at a check, not at its end";
    EXPECT_EQ (log.count ({ "[bpm]", "estimated long.wav" }), 0);
    EXPECT_FALSE (tempoJobs.isInFlight ("long"));
    // The delay is printed for information and decides nothing, as it depends on the machine.
    std::cout << "analysis stopped " << stoppedAfterMs << " ms after the exit request" << std::endl;
}

TEST_F (TempoDetection, AForcedReanalysisDecodesTheSourceAfresh)
{
    // An AIFF source whose decoded copy went bad (silence): analysing the
    // copy again would find nothing.
    const auto source = sources.getChildFile ("clicks.aiff");
    {
        const auto samples = test::clickTrack (120.0, 8.0, 44100.0);
        juce::AudioBuffer<float> buffer (1, (int) samples.size());
        buffer.copyFrom (0, 0, samples.data(), (int) samples.size());
        // A FileOutputStream appends to an existing file, so any old one must go first.
        source.deleteFile();
        juce::AiffAudioFormat aiff;
        // The writer owns the stream once created. Leaving this block destroys both, which
        // completes the file before anything reads it.
        std::unique_ptr<juce::AudioFormatWriter> writer (aiff.createWriterFor (new juce::FileOutputStream (source), 44100.0, 1, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples()));
    }
    // The silent file is planted at the very path where the cache looks for the decoded copy of
    // this source.
    const auto copy = decodedCache.cachePathFor (source);
    ASSERT_TRUE (copy.getParentDirectory().createDirectory());
    juce::AudioBuffer<float> silence (1, 44100 * 8);
    silence.clear();
    test::writeWav (copy, silence, 44100.0, 16);

    addItem ("song", source);
    ASSERT_TRUE (project.setLibraryItemPlaybackFilePath ("song", copy.getFullPathName()));
    // An old tempo, different from the clicks' 120, makes both the clearing and the new result
    // visible.
    ASSERT_TRUE (project.setLibraryItemBpm ("song", 99.0));

    holdPool();
    // The request hands over the item's playback file when it has one.
    startTempoReanalysis ("song", copy.getFullPathName(), owners());
    EXPECT_FALSE (project.findLibraryItem ("song").hasProperty ("bpm")) << "cleared before the job runs";
    release.signal();
    const auto analysis = ofType (sentOnceSettled (50), "LIBRARY_ITEM_ANALYSIS");

    ASSERT_EQ (analysis.size(), 1u);
    // Analysing the planted silence would have given 0, so 120 can only come from the source.
    EXPECT_NEAR ((double) analysis[0].payload["bpm"], 120.0, 0.5);
    // The path stays the same because the fresh decode replaces the bad copy in place.
    EXPECT_EQ (analysis[0].payload["playbackFilePath"].toString(), copy.getFullPathName());
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (copy));
    ASSERT_NE (reader, nullptr);
    juce::AudioBuffer<float> decoded (1, (int) reader->lengthInSamples);
    reader->read (&decoded, 0, decoded.getNumSamples(), 0, true, false);
    EXPECT_GT (decoded.getMagnitude (0, 0, decoded.getNumSamples()), 0.1f) << "the copy was decoded again from the source";
}

TEST_F (TempoDetection, AReanalysisWhileADetectionRunsIsSkippedAndKeepsTheTempo)
{
    const auto file = writeClicks ("clicks.wav", 120.0, 4.0);
    addItem ("song", file);

    holdPool();
    startTempoDetection (file.getFullPathName(), owners());
    // Written straight to the project, so the running detection stays in flight while the item
    // gains a tempo that could be lost.
    ASSERT_TRUE (project.setLibraryItemBpm ("song", 99.0));
    startTempoReanalysis ("song", file.getFullPathName(), owners());
    // An accepted reanalysis clears the tempo before its job runs. The refusal must therefore come
    // before the clearing, or the item would lose its 99. The held job is never released here;
    // TearDown does that.
    EXPECT_EQ ((double) project.findLibraryItem ("song")["bpm"], 99.0);
    if (log.isOurs())
    {
        EXPECT_EQ (log.count ({ "[bpmjob]", "skip duplicate in-flight reanalysis itemId=song" }), 1);
    }
}

TEST_F (TempoDetection, ADerivedItemInheritsItsSourceTempoAtOnce)
{
    const auto file = writeClicks ("clicks.wav", 120.0, 4.0);
    addItem ("song", file);
    ASSERT_TRUE (project.setLibraryItemBpm ("song", 120.0));
    ASSERT_TRUE (project.setLibraryItemBeatAnchor ("song", 0.1));
    const auto stemFile = writeClicks ("stem.wav", 120.0, 2.0);
    // The stem is a 2 s window that starts 1000 ms into its source.
    addItem ("stem", stemFile, 2000.0, "song", 1000.0);

    startTempoDetection (stemFile.getFullPathName(), owners());
    EXPECT_EQ (pool.getNumJobs(), 0) << "a derived item is not analysed";
    const auto analysis = ofType (sentOnceSettled (0), "LIBRARY_ITEM_ANALYSIS");

    ASSERT_EQ (analysis.size(), 1u);
    EXPECT_EQ (analysis[0].payload["itemId"].toString(), "stem");
    EXPECT_EQ ((double) analysis[0].payload["bpm"], 120.0);
    // The source's anchor at 0.1 s lies before the window, which starts at 1.0 s: 0.1 - 1.0 =
    // -0.9.
    EXPECT_NEAR ((double) analysis[0].payload["beatAnchorSec"], -0.9, 1e-9) << "moved by the window start";
    EXPECT_EQ ((int) analysis[0].payload["musicalBeats"], 4) << "2 s at 120 BPM";
    // From -0.9 in steps of 0.5 s the grid passes -0.4 and reaches 0.1, the first beat inside the
    // window.
    EXPECT_NEAR ((double) analysis[0].payload["beats"][0], 0.1, 1e-9) << "the grid folded into the window";
}

} // namespace
} // namespace quorvalen
