// The PREVIEW requests through the dispatcher: which load wins when an MP3
// decode is overtaken, what the frontend hears after loads, failed decodes and
// transport changes, which requests are refused without a word, and how each
// settings field is read.
#include "support/AudioFixtures.h"
#include "support/DispatchHarness.h"
#include "support/Json.h"
#include "support/ParamNames.h"
#include "support/PoolBlocker.h"
#include "support/TestLog.h"
#include "engine/WarpStretcher.h"

#include <sys/stat.h>
#include <cmath>
#include <vector>

namespace quorvalen
{
namespace
{
using Requests = std::vector<std::pair<const char*, juce::var>>;

using test::keysOf;

// The fixture gives each test a small library of two WAVs and two MP3s, a way to keep decodes
// waiting in the pool, and a load helper that takes the answering state out of the queue. The
// tests then send their own requests and look only at the messages that come after.
class PreviewWorld : public test::DispatchHarness
{
protected:
    // Tones are written at this rate and their lengths follow from it, so a sample count divided
    // by 44100 gives the duration a state must report.
    static constexpr double rateHz = 44100.0;
    // Long enough to outlast any settle: a state is never about a preview that ended.
    static constexpr int settleMs = 400;

    void SetUp() override
    {
        DispatchHarness::SetUp();
        // A fatal failure here, or inside addItem below, makes GoogleTest skip the test body, so
        // no test runs against a partly built library.
        ASSERT_TRUE (sources.createDirectory());
        // The harness engine has no graph, which is where the formats are registered.
        engine.getFormatManager().registerBasicFormats();

        // The four lengths, 750, 500, 1000 and 1500 ms, lie at least 250 ms apart. That is far
        // more than the 60 ms tolerance used below, so the duration in a state also tells which
        // item was loaded.
        addItem ("w", writeTone ("w.wav", 0.75, 0.05f));
        addItem ("w2", writeTone ("w2.wav", 0.5, 0.11f));
        addItem ("a", encode (writeTone ("a-source.wav", 1.0, 0.07f), "a.mp3"));
        addItem ("b", encode (writeTone ("b-source.wav", 1.5, 0.03f), "b.mp3"));
        // Adding the items above must not count as an edit later on: tests assert that the project
        // is neither dirty nor undoable after a load, which holds only if they start from a clean
        // project with no undo history.
        project.markClean();
        project.clearUndoHistory();
    }

    void TearDown() override
    {
        // The event is signalled first so that a blocker still waiting in the pool can end.
        // Otherwise removeAllJobs could spend its whole five seconds on it.
        release.signal();
        pool.removeAllJobs (true, 5000);
        // The files go last, once the pool has been emptied, so that no decode is still reading or
        // writing among them.
        sources.deleteRecursively();
    }

    // Writes a 16-bit stereo sine. The step is in radians per sample, so 0.05 at 44100 Hz is a
    // tone of about 351 Hz. The right channel has twice the frequency and half the level, which
    // keeps the two channels distinct.
    juce::File writeTone (const char* name, double seconds, float step)
    {
        // Rounding guards against a product that falls just under a whole number. 0.75 s gives
        // 33075 samples, which is exactly 750 ms.
        const auto samples = (int) std::lround (seconds * rateHz);
        juce::AudioBuffer<float> tone (2, samples);
        for (int i = 0; i < samples; ++i)
        {
            tone.setSample (0, i, 0.5f * std::sin (step * (float) i));
            tone.setSample (1, i, 0.25f * std::sin (2.0f * step * (float) i));
        }
        const auto file = sources.getChildFile (name);
        test::writeWav (file, tone, rateHz, 16);
        return file;
    }

    // Returns the target path even when encoding failed. The failure is kept in mp3Problem
    // instead, so tests that use only WAVs still run on a machine that cannot encode.
    juce::File encode (const juce::File& wav, const char* name)
    {
        const auto mp3 = sources.getChildFile (name);
        if (const auto problem = test::encodeMp3WithLame (wav, mp3); problem.isNotEmpty())
            mp3Problem = problem;
        return mp3;
    }

    // The record claims 1000 ms whatever the file's real length. Item w is expected to report 750
    // ms, so a state that copied its duration from the library record would fail the tests.
    void addItem (const char* itemId, const juce::File& file)
    {
        LibraryItemRecord record;
        record.itemId = itemId;
        record.filePath = file.getFullPathName();
        record.fileName = file.getFileName();
        record.durationMs = 1000.0;
        record.sampleRateHz = 44100;
        record.channelCount = 2;
        record.kind = "source";
        record.sourceInMs = 0.0;
        record.sourceDurationMs = 0.0;
        // This returns from addItem only. SetUp goes on with its next line, and GoogleTest then
        // skips the test body because a fatal failure was recorded.
        ASSERT_TRUE (project.upsertLibraryItem (record));
    }

    juce::File sourceOf (const juce::String& itemId) const { return juce::File (project.getLibraryItemFilePath (itemId)); }

    /** What the preview reads for an item: an MP3's decoded copy, else the file. */
    juce::File playbackFileOf (const juce::String& itemId) const
    {
        const auto source = sourceOf (itemId);
        // The cache path is worked out from the source and not checked for existence, so it can be
        // compared with a file that may or may not have been decoded yet.
        return source.hasFileExtension ("mp3") ? decodedCache.cachePathFor (source) : source;
    }

    // Must be called before the load it is meant to hold back, since a job that has already
    // started is not stopped by it.
    void holdPool()
    {
        // The event stays signalled once set, so it is reset before the blocker is queued.
        // Otherwise the blocker would find it signalled and end at once.
        release.reset();
        // The second argument hands the blocker to the pool, which deletes it when it has
        // finished.
        pool.addJob (new test::PoolBlocker (release), true);
    }

    // Signalling without a held pool does no harm, so this also serves tests that never called
    // holdPool, and load relies on that.
    std::vector<test::WsTestClient::Message> sentOnceReleased (int settle = settleMs)
    {
        release.signal();
        return sentOnceSettled (settle);
    }

    /** Loads and takes the state it is answered with. */
    juce::var load (const juce::var& payload)
    {
        dispatch ("PREVIEW_LOAD", payload);
        // If nothing has come by then, the loop below makes up to 25 further tries with a 400 ms
        // settle each, and stops as soon as a message is there.
        auto sent = sentOnceReleased();
        // The state follows the load after a short delay, which a busy machine stretches.
        for (int tries = 0; sent.empty() && tries < 25; ++tries)
            sent = sentOnceSettled (settleMs);
        // EXPECT is used because the ASSERT macros need a function that returns void. After a
        // failure the caller still goes on, with a void var if no state arrived.
        EXPECT_EQ (sent.size(), 1u);
        EXPECT_TRUE (preview.isLoaded()) << (sent.empty() ? std::string() : sent.front().text);
        return sent.empty() ? juce::var() : sent.front().payload;
    }

    test::TestLog log;
    // Lies beside the harness folder and not inside it. The initialiser may read folder because
    // base class members are constructed before those of this class.
    juce::File sources = folder.getSiblingFile (folder.getFileName() + "-sources");
    // Stays empty while both encodes succeed. If both fail, the later message replaces the earlier
    // one.
    juce::String mp3Problem;
    // True makes it a manual-reset event: one signal releases whoever waits, now or later, until
    // holdPool resets it.
    juce::WaitableEvent release { true };
};

//==============================================================================
enum class FirstDecode
{
    heldBack,   // the pool is held until every request is in
    finished    // done, its result not yet back on the message thread
};

// One row is a first load, the requests that overtake it, and what must be loaded when everything
// has settled. The requests in between are sent in order without letting the message loop run.
struct OvertakenLoadCase
{
    const char* name;
    const char* firstItem;
    FirstDecode firstDecode;
    Requests then;
    const char* loadedItem;          // nullptr: nothing loaded at the end
    // Compared within 60 ms, and 0 when nothing is to be loaded.
    double loadedDurationMs;
};

class PreviewOvertakenLoads : public PreviewWorld, public testing::WithParamInterface<OvertakenLoadCase> {};

// The first load is caught in one of two places: before its decode starts, or after it ended but
// before its result was delivered. Either way the later request must win, and exactly one state
// may reach the frontend.
TEST_P (PreviewOvertakenLoads, OnlyTheLatestRequestIsLoadedAndReported)
{
    // Checked before the row is read, so the one row made of WAVs alone is skipped as well when
    // MP3 encoding is not possible.
    if (mp3Problem.isNotEmpty())
        GTEST_SKIP() << mp3Problem.toStdString();
    const auto& row = GetParam();

    // The hold has to come before the dispatch, or the pool could start the decode before the
    // overtaking request is in.
    if (row.firstDecode == FirstDecode::heldBack)
        holdPool();
    dispatch ("PREVIEW_LOAD", test::jsonObject ({ { "libraryItemId", row.firstItem } }));
    if (row.firstDecode == FirstDecode::finished)
        while (pool.getNumJobs() > 0)
            juce::Thread::sleep (5);  // the message loop does not run: the result waits
    // No messages are handled between these calls, so a finished decode finds the newer request
    // already in place when its result is delivered.
    for (const auto& [type, payload] : row.then)
        dispatch (type, payload);
    const auto sent = sentOnceReleased();

    // One state, about what the latest request left: an overtaken load is
    // neither loaded nor reported, and its delayed state is not sent either.
    ASSERT_EQ (sent.size(), 1u);
    const auto& state = sent[0].payload;
    EXPECT_EQ (sent[0].type, "PREVIEW_STATE");
    // The state after an unload carries no libraryItemId key, so the default makes the lookup give
    // an empty text to compare with.
    EXPECT_EQ (state.getProperty ("libraryItemId", "").toString(), row.loadedItem != nullptr ? row.loadedItem : "");
    EXPECT_EQ ((bool) state["isLoaded"], row.loadedItem != nullptr);
    EXPECT_FALSE ((bool) state["isPlaying"]);
    // MP3 audio is stored in whole frames of 1152 samples, about 26 ms at 44100 Hz, so a decoded
    // copy may be somewhat longer than its tone. For item b, anything from 1440 to 1560 ms passes.
    EXPECT_NEAR ((double) state["durationMs"], row.loadedDurationMs, 60.0);
    // The number must be the player's current one; a state still carrying the overtaken load's
    // generation would fail here.
    EXPECT_EQ ((juce::int64) state["generation"], preview.getGeneration());

    if (row.loadedItem != nullptr)
        EXPECT_EQ (preview.getFile(), playbackFileOf (row.loadedItem));
    else
        EXPECT_FALSE (preview.isLoaded());

    // An MP3 load overtaken before its decode began is never decoded, and one
    // decoded meanwhile is neither loaded nor noted on its item; a decoded
    // copy that is loaded is noted, without an edit.
    if (sourceOf (row.firstItem).hasFileExtension ("mp3"))
    {
        // The decoded copy in the cache is the trace of a decode. It must be absent when the pool
        // was held and present when the decode had finished, although it was never loaded.
        EXPECT_EQ (decodedCache.cachePathFor (sourceOf (row.firstItem)).existsAsFile(), row.firstDecode == FirstDecode::finished);
        EXPECT_TRUE (project.getLibraryItemPlaybackFilePath (row.firstItem).isEmpty());
    }
    if (row.loadedItem != nullptr && sourceOf (row.loadedItem).hasFileExtension ("mp3"))
    {
        // Only the load that won records its decoded copy on the item, as the full path of the
        // file in the cache.
        EXPECT_EQ (project.getLibraryItemPlaybackFilePath (row.loadedItem), playbackFileOf (row.loadedItem).getFullPathName());
    }
    // Recording that path changes the project, yet it must neither mark it as edited nor add an
    // undo step.
    EXPECT_FALSE (project.isDirty());
    EXPECT_FALSE (project.canUndo());
    if (log.isOurs())
    {
        // Being overtaken is not a failed decode, so it must not be logged as one.
        EXPECT_EQ (log.count ({ "could not decode" }), 0);
    }
}

// Another MP3, a WAV and an unload each overtake the MP3 in both decode states, which makes six
// rows. The seventh has a WAV overtake a WAV, where no decode is involved and only the delayed
// state of the first load must be dropped.
INSTANTIATE_TEST_SUITE_P (
    Cases, PreviewOvertakenLoads,
    testing::Values (
        OvertakenLoadCase { "Mp3ByAnotherMp3", "a", FirstDecode::heldBack, { { "PREVIEW_LOAD", test::jsonObject ({ { "libraryItemId", "b" } }) } }, "b", 1500.0 },
        OvertakenLoadCase { "Mp3DecodedByAnotherMp3", "a", FirstDecode::finished, { { "PREVIEW_LOAD", test::jsonObject ({ { "libraryItemId", "b" } }) } }, "b", 1500.0 },
        OvertakenLoadCase { "Mp3ByAWav", "a", FirstDecode::heldBack, { { "PREVIEW_LOAD", test::jsonObject ({ { "libraryItemId", "w" } }) } }, "w", 750.0 },
        OvertakenLoadCase { "Mp3DecodedByAWav", "a", FirstDecode::finished, { { "PREVIEW_LOAD", test::jsonObject ({ { "libraryItemId", "w" } }) } }, "w", 750.0 },
        OvertakenLoadCase { "Mp3ByAnUnload", "a", FirstDecode::heldBack, { { "PREVIEW_UNLOAD", test::jsonObject ({}) } }, nullptr, 0.0 },
        OvertakenLoadCase { "Mp3DecodedByAnUnload", "a", FirstDecode::finished, { { "PREVIEW_UNLOAD", test::jsonObject ({}) } }, nullptr, 0.0 },
        OvertakenLoadCase { "WavByAWav", "w", FirstDecode::heldBack, { { "PREVIEW_LOAD", test::jsonObject ({ { "libraryItemId", "w2" } }) } }, "w2", 500.0 }),
    test::rowName);

//==============================================================================
struct FailedDecodeCase
{
    const char* name;
    bool previewPlaying;  // a WAV is loaded and playing when the decode fails
};

class PreviewFailedDecodes : public PreviewWorld, public testing::WithParamInterface<FailedDecodeCase> {};

// Runs once with a WAV playing and once with nothing loaded. In both cases the failed decode must
// be answered, and the answer must describe the preview as it was before.
TEST_P (PreviewFailedDecodes, ReportThePreviewAsItIs)
{
    const bool playing = GetParam().previewPlaying;
    if (playing)
    {
        load (test::jsonObject ({ { "libraryItemId", "w" } }));
        dispatch ("PREVIEW_PLAY", test::jsonObject ({}));
        // Takes the answer to the play request out of the queue, so that the state counted further
        // down can only come from the failed load.
        ASSERT_EQ (sentOnceSettled (0).size(), 1u);
    }

    // The extension sends the file down the decode path, while its content is plain text. An MP3
    // frame header begins with a byte of all ones, which ASCII text cannot contain, so there is no
    // frame to find.
    const auto corrupt = sources.getChildFile ("corrupt.mp3");
    juce::String text;
    for (int i = 0; i < 200; ++i)
        text << "this is not audio " << i << "\n";
    ASSERT_TRUE (corrupt.replaceWithText (text));

    // No library item is called c. The request is taken up because it names an existing file,
    // whereas an unknown id without a path is refused, as the test of refused loads shows.
    dispatch ("PREVIEW_LOAD", test::jsonObject ({ { "libraryItemId", "c" }, { "filePath", corrupt.getFullPathName() } }));
    const auto sent = sentOnceReleased();

    // The failed decode touched nothing: what was loaded and playing still is,
    // and the state says so, under the generation the frontend already knows.
    ASSERT_EQ (sent.size(), 1u);
    const auto& state = sent[0].payload;
    EXPECT_EQ (sent[0].type, "PREVIEW_STATE");
    // The comparison covers the order of the keys as well. There is no libraryItemId, because this
    // state does not report a completed load.
    EXPECT_EQ (keysOf (state), (std::vector<std::string> { "isPlaying", "isLoaded", "durationMs", "generation" }));
    EXPECT_EQ ((bool) state["isLoaded"], playing);
    EXPECT_EQ ((bool) state["isPlaying"], playing);
    EXPECT_NEAR ((double) state["durationMs"], playing ? 750.0 : 0.0, 1e-6);
    // The WAV load above was the first and made the generation 1; with nothing ever loaded it is
    // 0. A failed decode must not raise it.
    EXPECT_EQ ((juce::int64) state["generation"], playing ? 1 : 0);
    EXPECT_EQ (preview.isPlaying(), playing);
    EXPECT_EQ (preview.getFile(), playing ? sourceOf ("w") : juce::File());
    if (log.isOurs())
    {
        // All four parts must be found together, and once only, so the failure is logged a single
        // time.
        EXPECT_EQ (log.count ({ "WARN", "[preview]", "could not decode " + corrupt.getFullPathName(), "nothing to audition" }), 1);
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, PreviewFailedDecodes,
                          testing::Values (FailedDecodeCase { "WhilePlaying", true }, FailedDecodeCase { "WhileEmpty", false }),
                          test::rowName);

//==============================================================================
using PreviewRequests = PreviewWorld;

// The WAV loaded first serves as a witness: if one of the requests were accepted, the file, the
// generation or the queue of messages would show it.
TEST_F (PreviewRequests, RefusedLoadsLeaveThePreviewAloneUnanswered)
{
    load (test::jsonObject ({ { "libraryItemId", "w" } }));
    const auto generation = preview.getGeneration();

    // A FIFO "exists" too, but opening it to read a header would wait for a writer.
    const auto fifo = sources.getChildFile ("fifo.wav");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    // The first two requests fail to find an item. The other four name the known item w with an
    // unusable path: absent, relative, a directory and a FIFO. They show that a bad path is
    // refused and not replaced by the item's own file.
    const Requests refused = {
        { "PREVIEW_LOAD", test::jsonObject ({ { "libraryItemId", "nope" } }) },
        { "PREVIEW_LOAD", test::jsonObject ({}) },
        { "PREVIEW_LOAD", test::jsonObject ({ { "libraryItemId", "w" }, { "filePath", "/no/such/file.wav" } }) },
        { "PREVIEW_LOAD", test::jsonObject ({ { "libraryItemId", "w" }, { "filePath", "relative.wav" } }) },
        { "PREVIEW_LOAD", test::jsonObject ({ { "libraryItemId", "w" }, { "filePath", sources.getFullPathName() } }) },
        { "PREVIEW_LOAD", test::jsonObject ({ { "libraryItemId", "w" }, { "filePath", fifo.getFullPathName() } }) },
    };
    for (const auto& [type, payload] : refused)
        dispatch (type, payload);

    // The long settle matters here, because the state of an accepted load comes with a delay and
    // would be missed by a shorter look.
    const auto sent = sentOnceSettled (settleMs);
    // The text after the check is evaluated only when the check fails, which means that a message
    // exists and front is valid.
    EXPECT_TRUE (sent.empty()) << sent.front().text;
    EXPECT_EQ (preview.getGeneration(), generation);
    EXPECT_EQ (preview.getFile(), sourceOf ("w"));
    if (log.isOurs())
    {
        // This line is also among the two counted next: the shorter text matches both the unknown
        // id and the request without one. The four missing files are the four bad paths.
        EXPECT_EQ (log.count ({ "WARN", "[preview]", "PREVIEW_LOAD unknown libraryItemId=nope" }), 1);
        EXPECT_EQ (log.count ({ "PREVIEW_LOAD unknown libraryItemId=" }), 2);
        EXPECT_EQ (log.count ({ "WARN", "[preview]", "PREVIEW_LOAD missing file: " }), 4);
    }
}

TEST_F (PreviewRequests, LoadsAndTransportChangesAnswerWithTheState)
{
    // The in point cuts the start off: 750 ms of file from 250 ms on leaves the 500 ms expected
    // below.
    const auto loaded = load (test::jsonObject ({ { "libraryItemId", "w" }, { "inMs", 250 } }));
    // The answer to a load names its item, while the answers to the transport requests further
    // down do not.
    EXPECT_EQ (keysOf (loaded), (std::vector<std::string> { "libraryItemId", "isPlaying", "isLoaded", "durationMs", "generation" }));
    EXPECT_EQ (loaded["libraryItemId"].toString(), "w");
    EXPECT_FALSE ((bool) loaded["isPlaying"]);
    EXPECT_TRUE ((bool) loaded["isLoaded"]);
    EXPECT_NEAR ((double) loaded["durationMs"], 500.0, 1e-6);
    EXPECT_EQ ((juce::int64) loaded["generation"], 1);

    struct Step
    {
        const char* type;
        bool isPlaying, isLoaded;
        double durationMs;
        juce::int64 generation;
    };
    // The steps build on each other and cannot be reordered. Play, pause and stop keep generation
    // 1, and the unload raises it to 2. With nothing loaded, a play does not start and a second
    // unload leaves the generation at 2, but both are still answered.
    const Step steps[] = {
        { "PREVIEW_PLAY", true, true, 500.0, 1 },     { "PREVIEW_PAUSE", false, true, 500.0, 1 },
        { "PREVIEW_PLAY", true, true, 500.0, 1 },     { "PREVIEW_STOP", false, true, 500.0, 1 },
        { "PREVIEW_UNLOAD", false, false, 0.0, 2 },   { "PREVIEW_PLAY", false, false, 0.0, 2 },
        { "PREVIEW_UNLOAD", false, false, 0.0, 2 },
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.type);
        dispatch (step.type, test::jsonObject ({}));
        // No settle time is asked for, since these answers are not delayed as the state of a load
        // is.
        const auto sent = sentOnceSettled (0);
        ASSERT_EQ (sent.size(), 1u);
        const auto& state = sent[0].payload;
        EXPECT_EQ (keysOf (state), (std::vector<std::string> { "isPlaying", "isLoaded", "durationMs", "generation" }));
        EXPECT_EQ ((bool) state["isPlaying"], step.isPlaying);
        EXPECT_EQ ((bool) state["isLoaded"], step.isLoaded);
        EXPECT_NEAR ((double) state["durationMs"], step.durationMs, 1e-6);
        EXPECT_EQ ((juce::int64) state["generation"], step.generation);
    }
}

TEST_F (PreviewRequests, PlayPausesAPlayingArrangementFirst)
{
    load (test::jsonObject ({ { "libraryItemId", "w" } }));
    // A stopped arrangement is left alone.
    dispatch ("PREVIEW_PLAY", test::jsonObject ({}));
    // The stopped transport must not be left with a pause waiting to be carried out.
    EXPECT_EQ (transport.getPendingAction(), Transport::PendingAction::none);
    EXPECT_FALSE (transport.isPlaying());

    // The transport plays only with a graph and a rate.
    dispatch ("PREVIEW_PAUSE", test::jsonObject ({}));
    // The preview is paused first, so that the second play request below starts it anew while the
    // arrangement is running.
    engine.initialiseGraph();
    engine.getOutputSource().prepareToPlay (64, 48000.0);
    dispatch ("TRANSPORT_PLAY", juce::var());
    ASSERT_TRUE (transport.isPlaying());
    dispatch ("PREVIEW_PLAY", test::jsonObject ({}));
    // No audio block is rendered in this test, so the pause is looked for as a pending action and
    // not as a transport that has stopped.
    EXPECT_EQ (transport.getPendingAction(), Transport::PendingAction::pause);
    EXPECT_TRUE (preview.isPlaying());
    // Ends what prepareToPlay began, and only after the checks, which need a prepared source.
    engine.getOutputSource().releaseResources();
}

// A preview that already holds a brake must take over a new default length at once, without the
// brake being switched again.
TEST_F (PreviewRequests, ChangedStopDefaultsReachTheStopThePreviewHolds)
{
    if (! log.isOurs())
        GTEST_SKIP() << "the stops are seen through the log";
    load (test::jsonObject ({ { "libraryItemId", "w" } }));

    dispatch ("PREVIEW_SET_BRAKE", test::jsonObject ({ { "on", true } }));
    // The request gives no length, so the brake starts with the default of 0.6 s.
    EXPECT_EQ (log.count ({ "setPreviewBrake seconds=0.600000" }), 1);

    dispatch ("BRAKE_SETTINGS_SET", test::jsonObject ({ { "seconds", 1.25 }, { "curve", 3.0 } }));
    // The settings request alone must cause this second call with the new length. The curve is
    // sent along but is not checked here.
    EXPECT_EQ (log.count ({ "setPreviewBrake seconds=1.250000" }), 1);

    // A backspin default changes no brake's length, and brings no backspin.
    dispatch ("BACKSPIN_SETTINGS_SET", test::jsonObject ({ { "seconds", 2.0 } }));
    EXPECT_EQ (log.count ({ "setPreviewBackspin" }), 0);
    EXPECT_TRUE (preview.hasBrake());
    EXPECT_FALSE (preview.hasBackspin());
    // The load helper has already taken its own state, so this shows that neither the brake switch
    // nor the two settings requests are answered.
    EXPECT_TRUE (sentOnceSettled (0).empty());
}

// A warped clip makes the report appear, and the preview's own stretcher supplies the unfilled
// blocks, so the number shows that the preview is included.
TEST_F (PreviewRequests, TheWarpReportOfAStopCountsThePreviewsUnfilledBlocks)
{
    if (! log.isOurs())
        GTEST_SKIP() << "the report is seen through the log";
    // The report speaks only while a clip is warped.
    ASSERT_TRUE (clipPlayer.addClip ("t1", "c1", sourceOf ("w2"), 0.0, 0.0, 0.0, 1.0f));
    ASSERT_TRUE (clipPlayer.setClipWarp ("c1", true, juce::String ("rhythmic"), 1.5, {}, {}));
    // Waits up to ten seconds for the clip's warp to be built, so that the clip counts as warped
    // when the transport is stopped.
    ASSERT_TRUE (clipPlayer.awaitWarpBuilds (10000));
    load (test::jsonObject ({ { "libraryItemId", "w" }, { "warpEnabled", true }, { "tempoRatio", 2.0 } }));
    // Fatal on purpose, because the next statement writes through this pointer.
    ASSERT_NE (preview.getStretcher(), nullptr);

    // Stands in for three blocks the audio thread could not fill in the preview.
    const_cast<WarpStretcher*> (preview.getStretcher())->underruns += 3;
    transport.stop();
    // The space after the 3 is part of the match, so that a count such as 30 would not pass.
    EXPECT_EQ (log.count ({ "WARN", "warp under pressure: clips=1 unfilledBlocks=3 " }), 1);

    // Only what is new since the last stop is reported.
    const_cast<WarpStretcher*> (preview.getStretcher())->underruns += 2;
    transport.stop();
    // The counter now stands at 5, of which 3 were reported by the first stop, leaving 2. A report
    // of the running total would say 5 and fail.
    EXPECT_EQ (log.count ({ "WARN", "warp under pressure: clips=1 unfilledBlocks=2 " }), 1);
}

//==============================================================================
struct FieldCase
{
    const char* name;
    juce::var load;      // the load before the requests
    Requests requests;   // none of them is answered
    // A plain function pointer, so the lambdas in the rows cannot capture anything and see only
    // the player and the project they are given.
    void (*check) (const PreviewPlayer&, const ProjectState&);
};

class PreviewFields : public PreviewWorld, public testing::WithParamInterface<FieldCase> {};

// Loads, sends the requests, confirms that none was answered, and leaves the verdict to the row's
// own check.
TEST_P (PreviewFields, AreReadLenientlyOrStrictlyAsEachRequestNeeds)
{
    load (GetParam().load);
    for (const auto& [type, payload] : GetParam().requests)
        dispatch (type, payload);

    const auto sent = sentOnceSettled (0);
    EXPECT_TRUE (sent.empty()) << sent.front().text;
    GetParam().check (preview, project);
}

// Copies of a juce::var share the object they hold, so the rows using this payload all refer to
// the same one and nothing may modify it.
const auto plainLoad = test::jsonObject ({ { "libraryItemId", "w" } });
// Gives a running stretcher at ratio 2.0, so a later change to 1.5, to the mode or to the switch
// can be told from what was loaded.
const auto warpedLoad = test::jsonObject ({ { "libraryItemId", "w" }, { "warpEnabled", true }, { "tempoRatio", 2.0 } });

// Takes var and not bool or double so that rows can send text. As a switch, juce::var reads
// "true", "yes" or a nonzero integer as on, hence "on" counts as off. The end "1e999" exceeds the
// range of a double, and such a loop must be off.
juce::var loopRequest (juce::var enabled, juce::var startMs, juce::var endMs)
{
    return test::jsonObject ({ { "enabled", enabled }, { "startMs", startMs }, { "endMs", endMs } });
}

juce::var twoPointEnvelope()
{
    juce::Array<juce::var> points { test::jsonObject ({ { "timeMs", 0.0 }, { "gain", 0.5 } }),
                                    test::jsonObject ({ { "timeMs", 400.0 }, { "gain", 1.0 } }) };
    return test::jsonObject ({ { "points", points } });
}

// The bounds are compared only for a loop that is on, so rows expecting it off pass zeros that are
// never looked at. The comparison is exact, which works because values such as 100 and 400.5 have
// exact doubles.
void expectLoop (const PreviewPlayer& preview, bool enabled, double startMs, double endMs)
{
    EXPECT_EQ (preview.getLoop().enabled, enabled);
    if (enabled)
    {
        EXPECT_EQ (preview.getLoop().startMs, startMs);
        EXPECT_EQ (preview.getLoop().endMs, endMs);
    }
}

// Seeking is strict: the number 250 moves the position, while the text "250" leaves it at 0. The
// loop, warp and switch fields are lenient and convert text. A loop start of -100 is raised to 0,
// but a region with no length after that, such as 300 to 300 or -300 to -100, turns the loop off.
INSTANTIATE_TEST_SUITE_P (
    Cases, PreviewFields,
    testing::Values (
        FieldCase { "SeekToANumber", plainLoad, { { "PREVIEW_SEEK", test::jsonObject ({ { "positionMs", 250 } }) } },
                    [] (const PreviewPlayer& p, const ProjectState&) { EXPECT_NEAR (p.getPositionMs(), 250.0, 0.1); } },
        FieldCase { "SeekWithTextIsRefused", plainLoad, { { "PREVIEW_SEEK", test::jsonObject ({ { "positionMs", "250" } }) } },
                    [] (const PreviewPlayer& p, const ProjectState&) { EXPECT_EQ (p.getPositionMs(), 0.0); } },
        FieldCase { "LoadWithoutTheWarpSwitchIgnoresWarpFields",
                    test::jsonObject ({ { "libraryItemId", "w" }, { "warpMode", "tonal" }, { "tempoRatio", 2.0 }, { "semitones", 3.0 } }),
                    {},
                    [] (const PreviewPlayer& p, const ProjectState&) { EXPECT_EQ (p.getStretcher(), nullptr); } },
        FieldCase { "LoadWithTheWarpSwitch",
                    test::jsonObject ({ { "libraryItemId", "w" }, { "warpEnabled", true }, { "warpMode", "tonal" }, { "tempoRatio", 2.0 } }),
                    {},
                    [] (const PreviewPlayer& p, const ProjectState&)
                    {
                        // Inside a lambda this returns from the lambda only, which is enough to
                        // keep the lines after it from running without a stretcher.
                        ASSERT_NE (p.getStretcher(), nullptr);
                        EXPECT_EQ (p.getWarpMode(), WarpMode::tonal);
                        EXPECT_EQ (p.getEffectiveTempoRatio(), 2.0);
                    } },
        FieldCase { "WarpChangeWithoutTheSwitchKeepsWarp", warpedLoad,
                    { { "PREVIEW_SET_WARP", test::jsonObject ({ { "tempoRatio", 1.5 } }) } },
                    [] (const PreviewPlayer& p, const ProjectState&)
                    {
                        // A missing switch means different things: in a load it leaves warp off,
                        // while in a change request it keeps warp as it is.
                        ASSERT_NE (p.getStretcher(), nullptr);
                        EXPECT_EQ (p.getEffectiveTempoRatio(), 1.5);
                    } },
        FieldCase { "WarpModeAloneChangesTheMode", warpedLoad,
                    { { "PREVIEW_SET_WARP", test::jsonObject ({ { "warpMode", "complex" } }) } },
                    [] (const PreviewPlayer& p, const ProjectState&)
                    {
                        // The request carries no ratio and no switch, so the mode must change
                        // while the stretcher stays.
                        ASSERT_NE (p.getStretcher(), nullptr);
                        EXPECT_EQ (p.getWarpMode(), WarpMode::complex);
                    } },
        FieldCase { "WarpSwitchedOff", warpedLoad, { { "PREVIEW_SET_WARP", test::jsonObject ({ { "warpEnabled", false } }) } },
                    [] (const PreviewPlayer& p, const ProjectState&) { EXPECT_EQ (p.getStretcher(), nullptr); } },
        FieldCase { "LoopOverARegion", plainLoad, { { "PREVIEW_SET_LOOP", loopRequest (true, 100.0, 400.0) } },
                    [] (const PreviewPlayer& p, const ProjectState&) { expectLoop (p, true, 100.0, 400.0); } },
        FieldCase { "LoopStartingAtItsEndIsOff", plainLoad, { { "PREVIEW_SET_LOOP", loopRequest (true, 300.0, 300.0) } },
                    [] (const PreviewPlayer& p, const ProjectState&) { expectLoop (p, false, 0.0, 0.0); } },
        FieldCase { "LoopStartBeforeZeroStartsAtZero", plainLoad, { { "PREVIEW_SET_LOOP", loopRequest (true, -100.0, 400.0) } },
                    [] (const PreviewPlayer& p, const ProjectState&) { expectLoop (p, true, 0.0, 400.0); } },
        FieldCase { "LoopEndingBeforeZeroIsOff", plainLoad, { { "PREVIEW_SET_LOOP", loopRequest (true, -300.0, -100.0) } },
                    [] (const PreviewPlayer& p, const ProjectState&) { expectLoop (p, false, 0.0, 0.0); } },
        // The switches and numbers of these settings convert as juce::var does.
        FieldCase { "LoopSwitchAsTextIsOn", plainLoad, { { "PREVIEW_SET_LOOP", loopRequest ("true", 0.0, 400.0) } },
                    [] (const PreviewPlayer& p, const ProjectState&) { expectLoop (p, true, 0.0, 400.0); } },
        FieldCase { "LoopSwitchAsOtherTextIsOff", plainLoad, { { "PREVIEW_SET_LOOP", loopRequest ("on", 0.0, 400.0) } },
                    [] (const PreviewPlayer& p, const ProjectState&) { expectLoop (p, false, 0.0, 0.0); } },
        FieldCase { "LoopBoundsAsText", plainLoad, { { "PREVIEW_SET_LOOP", loopRequest (1, "100", "400.5") } },
                    [] (const PreviewPlayer& p, const ProjectState&) { expectLoop (p, true, 100.0, 400.5); } },
        FieldCase { "LoopEndAsTextOfNoFiniteNumberIsOff", plainLoad,
                    { { "PREVIEW_SET_LOOP", loopRequest (true, 0.0, "1e999") } },
                    [] (const PreviewPlayer& p, const ProjectState&) { expectLoop (p, false, 0.0, 0.0); } },
        FieldCase { "LoadWithTheWarpFieldsAsText",
                    test::jsonObject ({ { "libraryItemId", "w" }, { "warpEnabled", "true" }, { "tempoRatio", "2" } }),
                    {},
                    [] (const PreviewPlayer& p, const ProjectState&)
                    {
                        // The text "true" turns warp on and the text "2" becomes 2.0, so a load
                        // reads these fields as leniently as the settings requests do.
                        ASSERT_NE (p.getStretcher(), nullptr);
                        EXPECT_EQ (p.getEffectiveTempoRatio(), 2.0);
                    } },
        FieldCase { "ReversedAsOne", plainLoad, { { "PREVIEW_SET_REVERSED", test::jsonObject ({ { "reversed", 1 } }) } },
                    [] (const PreviewPlayer& p, const ProjectState&) { EXPECT_TRUE (p.isReversed()); } },
        FieldCase { "BrakeSwitchAsTextYes", plainLoad, { { "PREVIEW_SET_BRAKE", test::jsonObject ({ { "on", "yes" } }) } },
                    [] (const PreviewPlayer& p, const ProjectState&) { EXPECT_TRUE (p.hasBrake()); } },
        FieldCase { "MetronomeSwitchAsText", plainLoad,
                    { { "PREVIEW_SET_METRONOME", test::jsonObject ({ { "enabled", "true" }, { "bpm", "120" } }) } },
                    [] (const PreviewPlayer&, const ProjectState& project) { EXPECT_TRUE (project.isClipEditorMetronomeEnabled()); } },
        FieldCase { "EnvelopeOfTwoPoints", plainLoad, { { "PREVIEW_SET_ENVELOPE", twoPointEnvelope() } },
                    [] (const PreviewPlayer& p, const ProjectState&) { EXPECT_TRUE (p.hasEnvelope()); } },
        FieldCase { "EnvelopeThatIsNoArrayRemovesIt", plainLoad,
                    { { "PREVIEW_SET_ENVELOPE", twoPointEnvelope() },
                      { "PREVIEW_SET_ENVELOPE", test::jsonObject ({ { "points", "none" } }) } },
                    [] (const PreviewPlayer& p, const ProjectState&) { EXPECT_FALSE (p.hasEnvelope()); } },
        FieldCase { "Reversed", plainLoad, { { "PREVIEW_SET_REVERSED", test::jsonObject ({ { "reversed", true } }) } },
                    [] (const PreviewPlayer& p, const ProjectState&) { EXPECT_TRUE (p.isReversed()); } },
        FieldCase { "BrakeReplacesBackspin", plainLoad,
                    { { "PREVIEW_SET_BACKSPIN", test::jsonObject ({ { "on", true } }) },
                      { "PREVIEW_SET_BRAKE", test::jsonObject ({ { "on", true } }) } },
                    [] (const PreviewPlayer& p, const ProjectState&)
                    {
                        // The backspin was switched on first and must be gone: the preview holds
                        // one kind of stop, and the later request wins.
                        EXPECT_TRUE (p.hasBrake());
                        EXPECT_FALSE (p.hasBackspin());
                    } },
        FieldCase { "BrakeOffLeavesBackspin", plainLoad,
                    { { "PREVIEW_SET_BACKSPIN", test::jsonObject ({ { "on", true } }) },
                      { "PREVIEW_SET_BRAKE", test::jsonObject ({ { "on", false } }) } },
                    [] (const PreviewPlayer& p, const ProjectState&)
                    {
                        // Switching the brake off removes only a brake, so the backspin set before
                        // it has to survive.
                        EXPECT_FALSE (p.hasBrake());
                        EXPECT_TRUE (p.hasBackspin());
                    } },
        FieldCase { "MetronomeSwitchIsKeptWithoutAnEdit", plainLoad,
                    { { "PREVIEW_SET_METRONOME", test::jsonObject ({ { "enabled", true }, { "bpm", 120 }, { "beatAnchorSec", 0.25 } }) } },
                    [] (const PreviewPlayer&, const ProjectState& project)
                    {
                        // The switch is stored in the project and not in the player, yet flipping
                        // it must not make the project count as edited.
                        EXPECT_TRUE (project.isClipEditorMetronomeEnabled());
                        EXPECT_FALSE (project.isDirty());
                    } }),
    test::rowName);

} // namespace
} // namespace quorvalen
