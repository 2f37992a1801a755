#include "stems/OnnxStemSeparator.h"

#include "stems/StemModels.h"
#include "support/AudioFixtures.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvalen
{
namespace
{
constexpr double twoPi = 2 * juce::MathConstants<double>::pi;
// Three seconds are 132300 samples, less than a chunk of either pack, so each pass logs chunks=1.
constexpr int sourceSamples = 3 * 44100;

/** One tone per band and channel: left 200 Hz and 8 kHz, right 150 Hz and
    3 kHz. The rhythm stand-in keeps the left channel as drums and the bins
    below about 1 kHz as bass; the vocal stand-in ("half") keeps half of all. */
double lowTone (int channel, int i)
{
    return channel == 0 ? 0.3 * std::sin (twoPi * 200 * i / 44100.0) : 0.25 * std::sin (twoPi * 150 * i / 44100.0);
}

double highTone (int channel, int i)
{
    return channel == 0 ? 0.2 * std::sin (twoPi * 8000 * i / 44100.0) : 0.2 * std::sin (twoPi * 3000 * i / 44100.0);
}

struct ProgressEvent
{
    juce::String stage;
    double percent;
    juce::String detail;
};

class RoformerPipeline : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (test::standInModels().getChildFile ("roformer_rhythm.onnx").existsAsFile());
        juce::AudioBuffer<float> signal (2, sourceSamples);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < sourceSamples; ++i)
                signal.setSample (c, i, (float) (lowTone (c, i) + highTone (c, i)));
        test::writeWav (source, signal, 44100, 32);
        // The folder exists but stays empty, so a stem that was not served by a pack would have no
        // model to fall back on.
        emptyModels.createDirectory();
    }

    // An empty list asks for all four stems, as the first test relies on.
    StemSeparationRequest request (std::vector<juce::String> stems)
    {
        StemSeparationRequest r;
        r.jobId = "job-r";
        r.sourceName = "song";
        r.sourcePath = source.getFullPathName();
        r.modelDir = emptyModels.getFullPathName();  // no HTDemucs model: the packs must serve every stem
        r.roformerModelPath = test::standInModels().getChildFile ("roformer_vocal_half.onnx").getFullPathName();
        r.rhythmModelPath = test::standInModels().getChildFile ("roformer_rhythm.onnx").getFullPathName();
        r.outputDir = output.getFullPathName();
        r.runId = "run";
        r.stems = std::move (stems);
        return r;
    }

    // Events and partial results are appended to the fixture's members and not cleared, so a
    // second call in one test would add to the first one's. The cancel check answers false
    // throughout.
    std::vector<StemResultFile> separate (const StemSeparationRequest& r)
    {
        OnnxStemSeparator separator ({});
        return separator.separate (r, [this] (const juce::String& stage, double percent, const juce::String& detail)
                                   { progress.push_back ({ stage, percent, detail }); },
                                   [this] (const StemResultFile& result) { partials.push_back (result.stem); }, [] { return false; });
    }

    /** Largest difference from `expected` away from the ends, where a mask
        that is not 1 also changes the splatter of the cut. */
    static double stemError (const StemResultFile& result, const std::function<double (int channel, int i)>& expected)
    {
        const auto stem = test::readAudioFile (juce::File (result.filePath));
        // A wrong length gives an error larger than any tolerance, which fails the caller's check
        // and avoids reading past the end of the stem.
        if (stem.getNumSamples() != sourceSamples)
            return 1e9;
        double worst = 0;
        for (int c = 0; c < 2; ++c)
            for (int i = 4096; i < sourceSamples - 4096; ++i)
                worst = std::max (worst, std::abs (stem.getSample (c, i) - expected (c, i)));
        return worst;
    }

    // Equal neighbours are allowed; only a drop in percent counts as going back.
    bool neverGoesBack() const
    {
        for (size_t i = 1; i < progress.size(); ++i)
            if (progress[i].percent < progress[i - 1].percent)
                return false;
        return true;
    }

    int count (const juce::String& stage, const juce::String& detail) const
    {
        return (int) std::count_if (progress.begin(), progress.end(), [&] (const auto& e) { return e.stage == stage && e.detail == detail; });
    }

    // Must stay the first member: the paths below are initialised from its folder, and members are
    // built in order of declaration.
    test::ScopedTemporaryFolder scratch { "roformer-pipeline-" };
    juce::File source = scratch.folder.getChildFile ("source.wav");
    juce::File emptyModels = scratch.folder.getChildFile ("models");
    juce::File output = scratch.folder.getChildFile ("stems");
    std::vector<ProgressEvent> progress;
    std::vector<juce::String> partials;
};

TEST_F (RoformerPipeline, BothPacksGiveAllFourStemsWithTheRhythmPackOnTheMixtureWithoutTheVocals)
{
    test::TestLog log;
    ASSERT_TRUE (log.isOurs());
    const auto results = separate (request ({}));
    ASSERT_EQ (results.size(), 4u);
    EXPECT_EQ (partials, (std::vector<juce::String> { "vocals", "drums", "bass", "other" }));
    // vocals: half of everything; the rhythm pack sees the other half.
    EXPECT_LT (stemError (results[0], [] (int c, int i) { return 0.5 * (lowTone (c, i) + highTone (c, i)); }), 2e-3);
    // The vocals take half of the mixture, so the rhythm pack gets 0.5 (low + high). Its drums are
    // all of that on the left and nothing on the right; its bass is 0.5 low on both. What is left
    // for other is, on the left, low + high - 0.5 (low + high) - 0.5 (low + high) - 0.5 low = -0.5
    // low, and on the right 0.5 high.
    EXPECT_LT (stemError (results[1], [] (int c, int i) { return c == 0 ? 0.5 * (lowTone (0, i) + highTone (0, i)) : 0.0; }), 2e-3);
    EXPECT_LT (stemError (results[2], [] (int c, int i) { return 0.5 * lowTone (c, i); }), 2e-3);
    // other: what the three leave of the mixture.
    EXPECT_LT (stemError (results[3], [] (int c, int i) { return c == 0 ? -0.5 * lowTone (0, i) : 0.5 * highTone (1, i); }), 3e-3);

    EXPECT_TRUE (neverGoesBack());
    EXPECT_EQ (progress.back().stage, "write");
    EXPECT_GT (count ("separate", "drums+bass"), 1);
    EXPECT_EQ (count ("load-model", "drums+bass"), 1);
    EXPECT_EQ (log.count ({ "vocals via Mel-Band RoFormer pack" }), 1);
    EXPECT_EQ (log.count ({ "drums/bass via BS-RoFormer rhythm pack (vocal-removed input)" }), 1);
    // The vocals were requested, so their own pass supplies what is subtracted and no internal one
    // is needed.
    EXPECT_EQ (log.count ({ "pre-removing vocals" }), 0);
    EXPECT_EQ (log.count ({ "roformer-profile job=job-r model=vocals chunks=1" }), 1);
    EXPECT_EQ (log.count ({ "roformer-profile job=job-r model=rhythm chunks=1" }), 1);
}

TEST_F (RoformerPipeline, VocalFinishingRunsBesideTheRhythmPassAndIsReportedFirst)
{
    auto r = request ({ "vocals", "drums" });
    r.dereverb = true;
    r.vocalCleanup = { true, CleanupStrength::light, false };
    r.drumCleanup = { true, CleanupStrength::medium, false };
    test::TestLog log;
    ASSERT_TRUE (log.isOurs());
    const auto results = separate (r);
    ASSERT_EQ (results.size(), 2u);
    EXPECT_EQ (partials, (std::vector<juce::String> { "vocals", "drums" }));
    EXPECT_TRUE (juce::File (results[0].filePath).existsAsFile());
    EXPECT_TRUE (neverGoesBack());
    EXPECT_EQ (count ("cleanup", "vocals"), 1);  // deferred: no progress of its own
    EXPECT_GE (count ("cleanup", "drums"), 2);
    EXPECT_EQ (log.count ({ "applied vocal cleanup strength=light (clean-model: de-bleed skipped)" }), 1);
    EXPECT_EQ (log.count ({ "applied drum cleanup strength=medium (clean-model)" }), 1);
    // Both fragments must be on the same log line, so this counts the cleanups of the vocals alone
    // and shows that the deferred work ran once.
    EXPECT_EQ (log.count ({ "operation=cleanup", "stem=vocals" }), 1);
    EXPECT_EQ (log.count ({ "operation=write-wav", "stem=vocals" }), 1);
}

TEST_F (RoformerPipeline, BassAloneRunsAnInternalVocalPassFirst)
{
    test::TestLog log;
    ASSERT_TRUE (log.isOurs());
    const auto results = separate (request ({ "bass" }));
    ASSERT_EQ (results.size(), 1u);
    // The factor 0.5 is the proof that the vocals were removed first: the rhythm pack on the
    // untouched mixture would give the whole low tone.
    EXPECT_LT (stemError (results[0], [] (int c, int i) { return 0.5 * lowTone (c, i); }), 2e-3);
    EXPECT_EQ (log.count ({ "pre-removing vocals for rhythm (internal vocal pass)" }), 1);
    EXPECT_EQ (count ("load-model", "vocals"), 1);
    EXPECT_EQ (count ("load-model", "bass"), 1);
    // The internal pass reports in the first 40 % of the separation.
    const auto firstRhythmLoad = std::find_if (progress.begin(), progress.end(),
                                               [] (const auto& e) { return e.stage == "load-model" && e.detail == "bass"; });
    // Ends the test before the iterator is dereferenced if no such event was reported.
    ASSERT_NE (firstRhythmLoad, progress.end());
    // The separation covers 96 points starting at 2 %, so the rhythm model loads at 2 + 38.4 =
    // 40.4 %.
    EXPECT_NEAR (firstRhythmLoad->percent, 2 + 0.4 * 96, 1e-6);
    EXPECT_TRUE (neverGoesBack());
}
} // namespace
} // namespace quorvalen
