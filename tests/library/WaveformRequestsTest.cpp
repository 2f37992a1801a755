// The WAVEFORM requests through the dispatcher: what a clip and the clip editor
// are answered, at which rate, and which file the peaks are read from.
#include "library/PeaksCache.h"
#include "library/WaveformPeaks.h"
#include "support/AudioFixtures.h"
#include "support/DispatchHarness.h"
#include "support/Json.h"
#include "support/ParamNames.h"
#include "support/TestLog.h"
#include "support/PoolBlocker.h"

#include <cmath>

namespace quorvalen
{
namespace
{
using test::keysOf;

class WaveformWorld : public test::DispatchHarness
{
protected:
    void SetUp() override
    {
        DispatchHarness::SetUp();
        ASSERT_TRUE (sources.createDirectory());
        // The harness engine has no graph, which is where the formats are registered.
        engine.getFormatManager().registerBasicFormats();

        juce::AudioBuffer<float> tone (2, toneSamples);
        for (int i = 0; i < toneSamples; ++i)
        {
            tone.setSample (0, i, 0.5f * std::sin (0.05f * (float) i));
            tone.setSample (1, i, 0.25f * std::sin (0.11f * (float) i));
        }
        test::writeWav (toneWav, tone, 44100.0, 16);

        ASSERT_TRUE (project.addTrack ("t1", 0));
        addItemWithClip ("i1", "c1", toneWav);
        project.markClean();
        project.clearUndoHistory();
    }

    void TearDown() override
    {
        pool.removeAllJobs (true, 5000);
        sources.deleteRecursively();
    }

    void addItemWithClip (const char* itemId, const char* clipId, const juce::File& file)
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
        ASSERT_TRUE (project.upsertLibraryItem (record));
        ASSERT_TRUE (project.addClip ("t1", clipId, itemId, 0.0, 1000.0, 0.0, 1));
    }

    void holdPool()
    {
        release.reset();
        pool.addJob (new test::PoolBlocker (release), true);
    }

    /** Everything sent once every queued job has finished, up to the answer of
        a PING sent then: jobs broadcast before they finish. */
    std::vector<test::WsTestClient::Message> sentAfterTheJobs()
    {
        release.signal();
        // Generous: a long file's peaks take seconds under the sanitizers on
        // a busy machine; the wait ends as soon as the jobs do.
        const auto deadline = juce::Time::getMillisecondCounter() + 120000;
        while (pool.getNumJobs() > 0 && juce::Time::getMillisecondCounter() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        EXPECT_EQ (pool.getNumJobs(), 0) << "jobs still running after 120 s";

        dispatch ("PING", test::jsonObject ({ { "id", ++fenceId } }));
        std::vector<test::WsTestClient::Message> sent;
        while (auto message = client.nextMessage (waitMs))
        {
            if (message->type == "PONG" && (int) message->payload.getProperty ("id", 0) == fenceId)
                return sent;
            sent.push_back (*message);
        }
        ADD_FAILURE() << "no PONG";
        return sent;
    }

    static constexpr int toneSamples = 44100;
    test::TestLog log;
    juce::File sources = folder.getSiblingFile (folder.getFileName() + "-sources");
    juce::File toneWav = sources.getChildFile ("tone.wav");
    juce::WaitableEvent release { true };
    int fenceId = 0;
};

using WaveformRequests = WaveformWorld;

TEST_F (WaveformRequests, AnswersAClipWithItsPeaksFile)
{
    dispatch ("WAVEFORM_REQUEST", test::jsonObject ({ { "clipId", "c1" } }));
    const auto sent = sentAfterTheJobs();

    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0].type, "WAVEFORM_READY");
    const auto& ready = sent[0].payload;
    EXPECT_EQ (keysOf (ready), (std::vector<std::string> { "clipId", "cachePath", "peakCount", "laneCount", "peaksPerSecond", "sampleRate" }));
    EXPECT_EQ (ready["clipId"].toString(), "c1");
    EXPECT_EQ (ready["cachePath"].toString(), peaksCache.cacheFileFor (toneWav, 500).getFullPathName());
    EXPECT_NEAR ((double) ready["peaksPerSecond"], 44100.0 / 88, 1e-9);
    EXPECT_EQ ((double) ready["sampleRate"], 44100.0);

    // The file it names holds the peaks of the clip's source, as the reply describes them.
    const auto stored = peaksCache.load (toneWav, 500);
    const auto computed = computeWaveformPeaks (toneWav, engine.getFormatManager(), 500);
    ASSERT_FALSE (computed.isEmpty());
    EXPECT_EQ ((int) ready["peakCount"], computed.getPeakCount());
    EXPECT_EQ ((int) ready["laneCount"], computed.laneCount);
    EXPECT_EQ (stored.getPeakCount(), computed.getPeakCount());
    EXPECT_EQ (stored.laneCount, computed.laneCount);
    EXPECT_EQ (stored.values, computed.values);

    // A WAV is read as it is: no copy is made or noted, and the request is no edit.
    EXPECT_TRUE (project.getLibraryItemPlaybackFilePath ("i1").isEmpty());
    EXPECT_FALSE (project.isDirty());
    EXPECT_FALSE (project.canUndo());
}

struct EditorRateCase
{
    const char* name;
    juce::var requested;  // void: the field is left out
    int servedPeaksPerSecond;
};

class WaveformEditorRates : public WaveformWorld, public testing::WithParamInterface<EditorRateCase> {};

TEST_P (WaveformEditorRates, ClampsTheEditorRate)
{
    auto payload = test::jsonObject ({ { "libraryItemId", "i1" } });
    if (! GetParam().requested.isVoid())
        payload.getDynamicObject()->setProperty ("peaksPerSecond", GetParam().requested);

    dispatch ("CLIP_EDITOR_PEAKS_REQUEST", payload);
    const auto sent = sentAfterTheJobs();

    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0].type, "CLIP_EDITOR_PEAKS_READY");
    EXPECT_EQ (keysOf (sent[0].payload),
               (std::vector<std::string> { "libraryItemId", "cachePath", "peakCount", "laneCount", "peaksPerSecond", "sampleRate" }));
    EXPECT_EQ (sent[0].payload["libraryItemId"].toString(), "i1");
    EXPECT_EQ (sent[0].payload["cachePath"].toString(),
               peaksCache.cacheFileFor (toneWav, GetParam().servedPeaksPerSecond).getFullPathName());
}

INSTANTIATE_TEST_SUITE_P (Rates, WaveformEditorRates,
                          testing::Values (EditorRateCase { "BelowTheMinimum", 100, 500 },
                                           EditorRateCase { "AboveTheMaximum", 50000, 20000 },
                                           EditorRateCase { "InRange", 1200, 1200 },
                                           EditorRateCase { "Fractional", 1200.9, 1200 },
                                           EditorRateCase { "Absent", juce::var(), 500 }),
                          test::rowName);

// Five million frames of 8 kHz stereo at the editor's top rate would be a peak
// a frame, 120 MB: the editor is told of peaks at 4,000 a second, within the
// bound, and the next request finds them in the cache under that rate.
TEST_F (WaveformRequests, AnswersTheEditorOfALongFileAtALowerRate)
{
    constexpr int frames = 5000000;
    const auto longWav = sources.getChildFile ("long.wav");
    test::writeSparseWav (longWav, 8000.0, 2, 8, (juce::uint32) frames * 2);
    addItemWithClip ("long", "c2", longWav);
    const auto request = test::jsonObject ({ { "libraryItemId", "long" }, { "peaksPerSecond", 20000 } });

    for (const auto* round : { " (computed)", " (cache hit)" })
    {
        SCOPED_TRACE (round);
        dispatch ("CLIP_EDITOR_PEAKS_REQUEST", request);
        const auto sent = sentAfterTheJobs();

        ASSERT_EQ (sent.size(), 1u);
        EXPECT_EQ (sent[0].type, "CLIP_EDITOR_PEAKS_READY");
        const auto& ready = sent[0].payload;
        EXPECT_EQ ((double) ready["peaksPerSecond"], 4000.0);
        EXPECT_EQ ((int) ready["peakCount"], frames / 2);
        EXPECT_EQ ((int) ready["laneCount"], 3);
        const juce::File entry (ready["cachePath"].toString());
        EXPECT_EQ (entry.getFullPathName(), peaksCache.cacheFileFor (longWav, 4000).getFullPathName());
        EXPECT_EQ (entry.getSize(), 28 + (juce::int64) frames / 2 * 24);
        if (log.isOurs())
            EXPECT_EQ (log.count ({ "done file=long.wav", round }), 1);
    }
}

TEST_F (WaveformRequests, TimelineAndEditorShareOneJob)
{
    holdPool();
    dispatch ("WAVEFORM_REQUEST", test::jsonObject ({ { "clipId", "c1" } }));
    dispatch ("CLIP_EDITOR_PEAKS_REQUEST", test::jsonObject ({ { "libraryItemId", "i1" }, { "peaksPerSecond", 500 } }));
    const auto sent = sentAfterTheJobs();

    ASSERT_EQ (sent.size(), 2u);
    EXPECT_EQ (sent[0].type, "WAVEFORM_READY");
    EXPECT_EQ (sent[1].type, "CLIP_EDITOR_PEAKS_READY");
    EXPECT_EQ (sent[0].payload["cachePath"], sent[1].payload["cachePath"]);
    if (log.isOurs())
    {
        EXPECT_EQ (log.count ({ "[peaksjob]", "start file=tone.wav ppS=500" }), 1);
        EXPECT_EQ (log.count ({ "[peaksjob]", "coalesced file=tone.wav ppS=500" }), 1);
        EXPECT_EQ (log.count ({ "done file=tone.wav", "waiters=2 (computed)" }), 1);
    }
}

TEST_F (WaveformRequests, IgnoresUnknownOrEmptyIds)
{
    // A clip whose item is gone and that names no file of its own has nothing to draw.
    ASSERT_TRUE (project.addClip ("t1", "orphan", "noSuchItem", 2000.0, 1000.0, 0.0, 1));

    const std::pair<const char*, juce::var> requests[] = {
        { "WAVEFORM_REQUEST", test::jsonObject ({ { "clipId", "nope" } }) },
        { "WAVEFORM_REQUEST", test::jsonObject ({ { "clipId", "" } }) },
        { "WAVEFORM_REQUEST", test::jsonObject ({}) },
        { "WAVEFORM_REQUEST", test::jsonObject ({ { "clipId", "orphan" } }) },
        { "CLIP_EDITOR_PEAKS_REQUEST", test::jsonObject ({ { "libraryItemId", "nope" } }) },
        { "CLIP_EDITOR_PEAKS_REQUEST", test::jsonObject ({ { "libraryItemId", "" } }) },
        { "CLIP_EDITOR_PEAKS_REQUEST", test::jsonObject ({ { "peaksPerSecond", 500 } }) },
    };
    for (const auto& [type, payload] : requests)
        dispatch (type, payload);

    const auto sent = sentAfterTheJobs();
    EXPECT_TRUE (sent.empty()) << sent.front().text;
    EXPECT_TRUE (peaksCache.getFolder().findChildFiles (juce::File::findFiles, false).isEmpty());
    if (log.isOurs())
    {
        EXPECT_EQ (log.count ({ "WARN", "[bridge]", "WAVEFORM_REQUEST for unknown clipId nope" }), 1);
        EXPECT_EQ (log.count ({ "WAVEFORM_REQUEST for unknown clipId" }), 1) << "only the clip that does not exist";
    }
}

TEST_F (WaveformRequests, AnswersAMissingFileWithAFailureForTheClipOnly)
{
    toneWav.deleteFile();

    dispatch ("WAVEFORM_REQUEST", test::jsonObject ({ { "clipId", "c1" } }));
    dispatch ("CLIP_EDITOR_PEAKS_REQUEST", test::jsonObject ({ { "libraryItemId", "i1" } }));
    const auto sent = sentAfterTheJobs();

    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0].type, "WAVEFORM_FAILED");
    EXPECT_EQ (sent[0].payload["clipId"].toString(), "c1");
    EXPECT_EQ (sent[0].payload["error"].toString(), "Waveform peaks could not be produced");
}

TEST_F (WaveformRequests, AnMp3ItemIsReadFromItsDecodedCopy)
{
    const auto mp3 = sources.getChildFile ("tone.mp3");
    if (const auto problem = test::encodeMp3WithLame (toneWav, mp3); problem.isNotEmpty())
        GTEST_SKIP() << problem.toStdString();
    addItemWithClip ("song", "c2", mp3);
    project.markClean();
    project.clearUndoHistory();

    // No copy yet: the MP3 itself is read, and its decode is queued.
    dispatch ("WAVEFORM_REQUEST", test::jsonObject ({ { "clipId", "c2" } }));
    const auto first = sentAfterTheJobs();
    const auto copy = decodedCache.cachePathFor (mp3);
    ASSERT_EQ (first.size(), 1u);
    EXPECT_EQ (first[0].payload["cachePath"].toString(), peaksCache.cacheFileFor (mp3, 500).getFullPathName());
    EXPECT_TRUE (copy.existsAsFile());

    // The decode's completion notes the copy on the item, from the message loop.
    const auto deadline = juce::Time::getMillisecondCounter() + 5000;
    while (project.getLibraryItemPlaybackFilePath ("song").isEmpty() && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    EXPECT_EQ (project.getLibraryItemPlaybackFilePath ("song"), copy.getFullPathName());
    EXPECT_FALSE (project.isDirty());

    // From then on the peaks are those of the copy, which holds exactly what is played.
    dispatch ("WAVEFORM_REQUEST", test::jsonObject ({ { "clipId", "c2" } }));
    const auto second = sentAfterTheJobs();
    ASSERT_EQ (second.size(), 1u);
    EXPECT_EQ (second[0].type, "WAVEFORM_READY");
    EXPECT_EQ (second[0].payload["cachePath"].toString(), peaksCache.cacheFileFor (copy, 500).getFullPathName());
    EXPECT_EQ ((int) second[0].payload["peakCount"],
               computeWaveformPeaks (copy, engine.getFormatManager(), 500).getPeakCount());
}

} // namespace
} // namespace quorvalen
