#include "stems/OnnxStemSeparator.h"

#include "stems/HtdemucsSegments.h"
#include "stems/StemModels.h"
#include "stems/StemWavWriter.h"
#include "support/AudioFixtures.h"
#include "support/ParamNames.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvalen
{
namespace
{
// Holds copies of the arguments of one progress call, so they can be examined after the separation
// has returned.
struct ProgressEvent
{
    juce::String stage;
    double percent;
    juce::String detail;
};

/** What one separation reported. */
struct Reports
{
    std::vector<ProgressEvent> progress;
    std::vector<StemResultFile> partials;
    std::vector<juce::String> sequence;  // "progress <stage> <percent>" and "partial <stem>", in the order reported

    // The callback captures this, so the Reports must stay alive and in place for as long as a
    // separator may call it. Nothing here is locked: progress and partial calls must not overlap.
    StemProgressCallback progressCallback()
    {
        return [this] (const juce::String& stage, double percent, const juce::String& detail)
        {
            progress.push_back ({ stage, percent, detail });
            // The text form matters: the GPU test that holds stems back searches the sequence for
            // exactly "progress write 100".
            sequence.push_back ("progress " + stage + " " + juce::String (percent));
        };
    }
    StemPartialCallback partialCallback()
    {
        return [this] (const StemResultFile& result)
        {
            partials.push_back (result);
            sequence.push_back ("partial " + result.stem);
        };
    }
    /** The separate events of one detail, in order. */
    std::vector<double> separatePercents (const juce::String& detail) const
    {
        std::vector<double> percents;
        for (const auto& e : progress)
            if (e.stage == "separate" && e.detail == detail)
                percents.push_back (e.percent);
        return percents;
    }
    // Compares each event with the one before it. Equal neighbours are allowed, so 40, 40, 41
    // passes and 40, 39 fails; an empty or single-event list passes too.
    bool neverGoesBack() const
    {
        for (size_t i = 1; i < progress.size(); ++i)
            if (progress[i].percent < progress[i - 1].percent)
                return false;
        return true;
    }
    bool hasStage (const juce::String& stage) const
    {
        return std::any_of (progress.begin(), progress.end(), [&] (const auto& e) { return e.stage == stage; });
    }
};

// Gives the largest absolute sample difference over the first two channels. Buffers of different
// length, or with fewer than two channels, give 1.0e9 instead, which fails a tolerance check and
// keeps the loops from reading outside either buffer.
double largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumSamples() != b.getNumSamples() || a.getNumChannels() < 2 || b.getNumChannels() < 2)
        return 1.0e9;
    double worst = 0;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            worst = std::max (worst, (double) std::abs (a.getSample (c, i) - b.getSample (c, i)));
    return worst;
}

class OnnxStemSeparation : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (test::standInModels().getChildFile ("slow.onnx").existsAsFile());
        // Ten seconds, so every model runs two segments; a different noise per
        // channel and an offset, so normalising and its undoing show.
        juce::Random random (44);
        // 441000 samples at 44100 Hz are the 10000 ms that the tests expect as each stem's
        // duration. The fixed seed makes the signal the same in every test.
        juce::AudioBuffer<float> signal (2, 441000);
        // nextFloat lies in 0 to 1, so the left channel spans about -0.05 to 0.25 and the right,
        // at half the width, about 0.025 to 0.175. Both are centred on 0.1, not on zero.
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < signal.getNumSamples(); ++i)
                signal.setSample (c, i, 0.1f + 0.3f * (random.nextFloat() - 0.5f) * (c == 0 ? 1.0f : 0.5f));
        test::writeWav (source, signal, 44100, 16);
    }

    // Builds the request the tests start from. Passes, overlap, packs, clean-up and GPU use keep
    // their defaults, so a test sets just the fields it is about.
    StemSeparationRequest request (std::vector<juce::String> stems, const juce::File& models = test::standInModels())
    {
        StemSeparationRequest r;
        r.jobId = "job-1";
        // The colon is deliberate input: the stem's file name is expected to start with "Song take
        // 2", without it.
        r.sourceName = "Song: take 2";
        r.sourcePath = source.getFullPathName();
        r.modelDir = models.getFullPathName();
        r.outputDir = output.getFullPathName();
        r.runId = "3c1e6a52-8f0a-4b61-9d5e-2f1b7c9d0e11";
        r.stems = std::move (stems);
        return r;
    }

    /** A model folder holding only `file` of the stand-ins (or these bytes) as the vocal model. */
    juce::File modelsWithVocals (const juce::String& file, const juce::MemoryBlock& bytes = {})
    {
        // The folder is named after the file argument, so two different models in one test get
        // separate folders. When bytes are given, the argument serves only as this label.
        const auto models = scratch.folder.getChildFile ("models-" + file);
        models.createDirectory();
        const auto vocals = htdemucsModelPath (models.getFullPathName(), "vocals");
        if (bytes.getSize() > 0)
            vocals.replaceWithData (bytes.getData(), bytes.getSize());
        else
            test::standInModels().getChildFile (file).copyFileTo (vocals);
        return models;
    }

    // Runs the separation and returns the StemSeparationError it throws, so a test can check code
    // and text together. An exception that this catch does not match goes on to googletest and
    // fails the test there.
    static StemSeparationError failureOf (const std::function<void()>& separation)
    {
        try
        {
            separation();
        }
        catch (const StemSeparationError& e)
        {
            return e;
        }
        // This line is what fails the test when nothing was thrown. The error returned below only
        // lets the caller go on, and its code, invalid, is one that a case may itself expect.
        ADD_FAILURE() << "the separation did not fail";
        return StemSeparationError (StemFailureCode::invalid, "");
    }

    // Counts files and folders directly inside the output folder, so a leftover temporary counts
    // as much as a stem. A folder that was never created gives 0.
    int filesLeftInOutput() const
    {
        return output.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*");
    }

    // Must stay declared before source and output: members are initialised in declaration order,
    // and both paths are built from this folder.
    test::ScopedTemporaryFolder scratch { "stem-separation-" };
    juce::File source = scratch.folder.getChildFile ("source.wav");
    juce::File output = scratch.folder.getChildFile ("stems");
};

// Asks for all four stems at once. Three models are then enough, because "other" is what remains
// of the mixture once the other stems are taken out, and it is compared with a residual, not with
// a model's output.
TEST_F (OnnxStemSeparation, GivesTheModelsStemsAndTheRestOfTheMixtureAsOther)
{
    OnnxStemSeparator separator ({});
    Reports reports;
    // This check answers false throughout. Other tests pass an empty function in its place, so the
    // separator has to work with both.
    const auto results = separator.separate (request ({ "vocals", "drums", "bass", "other" }), reports.progressCallback(),
                                             reports.partialCallback(), [] { return false; });

    ASSERT_EQ (results.size(), 4u);
    EXPECT_EQ (reports.partials.size(), 4u);
    EXPECT_TRUE (reports.neverGoesBack());
    EXPECT_EQ (reports.progress.front().stage, "prepare");
    EXPECT_EQ (reports.progress.back().stage, "write");
    EXPECT_EQ (reports.progress.back().percent, 100);
    for (size_t i = 0; i < results.size(); ++i)
    {
        // With every stem requested, the results must come back in the order of
        // canonicalStemNames, so the index alone says which stem is due.
        const juce::String stem = canonicalStemNames[i];
        EXPECT_EQ (results[i].stem, stem);
        EXPECT_EQ (juce::File (results[i].filePath).getFileName(), "Song take 2 - " + stem + " - 3c1e6a52-8f0a-4b61-9d5e-2f1b7c9d0e11.wav");
        EXPECT_DOUBLE_EQ (results[i].durationMs, 10000);
        unsigned int bits = 0;
        const auto written = test::readAudioFile (results[i].filePath, &bits);
        EXPECT_EQ (bits, 24u);
        // The request names neither overlap nor passes, so the reference spells out the defaults,
        // 0.25 and one pass. A change to those defaults has to be followed here.
        const auto expected = test::expectedStem (source, scratch.folder, stem == "other" ? "residual" : stem,
                                                  segmentStrideSamples (0.25), 1);
        // The tolerance is about 168 steps of a 24-bit sample (2.0e-5 times 2 to the 23rd), which
        // leaves room for rounding in the arithmetic and in the file.
        EXPECT_LT (largestDifference (written, expected), 2.0e-5) << stem;
    }
    EXPECT_EQ (separator.loadedModelCount(), 3u);  // "other" needed none

    // The models stay loaded: the next run reports no loading.
    Reports again;
    separator.separate (request ({ "bass" }), again.progressCallback(), again.partialCallback(), {});
    EXPECT_FALSE (again.hasStage ("load-model"));
    EXPECT_TRUE (reports.hasStage ("load-model"));
}

// The reference is built with the same overlap and pass count as the request, so a wrong shift or
// a wrong average shows as a sample difference. The event count checks the work done as well: two
// segments times four passes make eight events, and two further "separate" events for the vocals
// bring it to ten.
TEST_F (OnnxStemSeparation, AveragesFourShiftedPassesOfTheVocalModel)
{
    OnnxStemSeparator separator ({});
    auto r = request ({ "vocals" });
    r.passes = 4;
    r.overlap = 0.1;
    Reports reports;
    const auto results = separator.separate (r, reports.progressCallback(), reports.partialCallback(), {});
    ASSERT_EQ (results.size(), 1u);
    const auto expected = test::expectedStem (source, scratch.folder, "vocals", segmentStrideSamples (0.1), 4);
    EXPECT_LT (largestDifference (test::readAudioFile (results[0].filePath), expected), 2.0e-5);
    // Two segments per pass, four passes.
    EXPECT_EQ (std::count_if (reports.progress.begin(), reports.progress.end(),
                              [] (const auto& e) { return e.stage == "separate" && e.detail == "vocals"; }),
               1 + 1 + 8);
}

/** Cases that count the process's threads: each runs in a process of its own
    (tests/CMakeLists.txt), where no earlier case left onnxruntime threads. */
class OnnxRuntimeThreads : public OnnxStemSeparation
{
protected:
    // On Linux, /proc/self/task holds one directory per thread of the process, so this counts
    // threads started by any library, not just those the separator knows of.
    static int threadCount() { return juce::File ("/proc/self/task").getNumberOfChildFiles (juce::File::findDirectories); }
};

TEST_F (OnnxRuntimeThreads, NoneOutliveTheReleasedSeparatorSoNoneRunsDuringExit)
{
    // Taken before the holder exists, so threads started by making the separator, its environment
    // or its sessions all show as a difference from this number.
    const int before = threadCount();
    StemSeparatorHolder holder ([] { return std::make_unique<OnnxStemSeparator> (OnnxStemSeparatorSettings {}); });
    Reports reports;
    holder.get().separate (request ({ "bass" }), reports.progressCallback(), reports.partialCallback(), {});
    // Held to three CPUs or fewer, a session runs its model on the calling
    // thread alone: nothing to keep, and still nothing may be left behind.
    if (ortIntraOpThreadCount() > 1)
        EXPECT_GT (threadCount(), before) << "the loaded model keeps its intra-op threads";

    holder.release();
    EXPECT_FALSE (holder.isMade());
    EXPECT_EQ (threadCount(), before) << "an onnxruntime thread outlives every session and environment";
}

struct BadModelCase
{
    const char* name;
    StemFailureCode code;
    // Only the start of the message is compared, because the full text can go on with a path
    // inside the temporary folder. The closing slash in some rows checks that this path is
    // absolute.
    const char* messageStart;
};

class BadModels : public OnnxStemSeparation, public testing::WithParamInterface<BadModelCase> {};

// Except for the random bytes, the source path points at a file that does not exist. A separator
// that opened the source before checking its models would fail with another error, so the expected
// code and message also prove the order of the checks.
TEST_P (BadModels, FailWithTheirCodeBeforeWritingAnything)
{
    const auto& c = GetParam();
    const juce::String name = c.name;
    auto r = request ({ "vocals" });
    // The folder holds a vocal model only, and "other" is asked for alone. There are then no other
    // stems to subtract, so it needs a model of its own, which is missing.
    if (name == "Missing")
        r = request ({ "other" }, modelsWithVocals ("htdemucs_ft_vocals.onnx"));
    else if (name == "RelativeFolder")
        r.modelDir = "models";
    else if (name == "Folder")
    {
        r.modelDir = scratch.folder.getChildFile ("folder-models").getFullPathName();
        // Puts a directory where the model file belongs. It must be reported just like a missing
        // file, so a check that the path merely exists is not enough.
        htdemucsModelPath (r.modelDir, "vocals").createDirectory();
    }
    else if (name == "RandomBytes")
    {
        // A file of this kind is present, so it passes the check for missing weights and fails
        // only when it is loaded. The run must get that far, which is why this case keeps the real
        // source.
        juce::MemoryBlock bytes (4096);
        juce::Random (7).fillBitsRandomly (bytes.getData(), bytes.getSize());
        r.modelDir = modelsWithVocals ("random", bytes).getFullPathName();
    }
    if (name != "RandomBytes")
        r.sourcePath = scratch.folder.getChildFile ("never-read.wav").getFullPathName();

    OnnxStemSeparator separator ({});
    Reports reports;
    const auto error = failureOf ([&] { separator.separate (r, reports.progressCallback(), reports.partialCallback(), {}); });
    EXPECT_EQ (error.getCode(), c.code) << error.what();
    EXPECT_TRUE (juce::String (error.what()).startsWith (c.messageStart)) << error.what();
    EXPECT_TRUE (reports.partials.empty());
    EXPECT_EQ (filesLeftInOutput(), 0);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, BadModels,
    testing::Values (BadModelCase { "Missing", StemFailureCode::model, "Missing model weight: /" },
                     BadModelCase { "Folder", StemFailureCode::model, "Missing model weight: /" },
                     BadModelCase { "RelativeFolder", StemFailureCode::invalid, "The model folder must be an absolute path" },
                     BadModelCase { "RandomBytes", StemFailureCode::model, "Could not load the model /" }),
    test::rowName);

TEST_F (OnnxStemSeparation, MissingModelStopsBeforeTheSourceIsRead)
{
    OnnxStemSeparator separator ({});
    Reports reports;
    auto r = request ({ "other" }, modelsWithVocals ("htdemucs_ft_vocals.onnx"));
    const auto error = failureOf ([&] { separator.separate (r, reports.progressCallback(), reports.partialCallback(), {}); });
    EXPECT_EQ (juce::String (error.what()), "Missing model weight: " + htdemucsModelPath (r.modelDir, "other").getFullPathName());
    // Exactly one event, "prepare" at 0, shows that the models are looked for after the run has
    // announced itself but before the decode reports anything.
    ASSERT_EQ (reports.progress.size(), 1u);
    EXPECT_EQ (reports.progress[0].stage, "prepare");
    EXPECT_EQ (reports.progress[0].percent, 0);
}

TEST_F (OnnxStemSeparation, AModelOfTheWrongShapeIsAnInferenceFailure)
{
    OnnxStemSeparator separator ({});
    Reports reports;
    EXPECT_THROW (separator.separate (request ({ "vocals" }, modelsWithVocals ("wrong_shape.onnx")), reports.progressCallback(),
                                      reports.partialCallback(), {}),
                  OrtError);
    EXPECT_EQ (filesLeftInOutput(), 0);
}

TEST_F (OnnxStemSeparation, ACancelEndsARunningModelPromptly)
{
    OnnxStemSeparator separator ({});
    // Tells the two callers of the cancel check apart: the thread that runs separate, and the
    // watcher that polls while the model is busy.
    const auto jobThread = std::this_thread::get_id();
    std::atomic<int> watcherChecks { 0 };
    // Serves as flag and time stamp in one: 0 means not cancelled yet, anything else is the moment
    // of the cancel.
    std::atomic<std::int64_t> cancelledAtNs { 0 };
    // The watcher's third look is some 100 ms into the slow model's run.
    const StemCancelCheck isCancelled = [&]
    {
        // Once the stamp is set, every caller on any thread gets true, so the job thread also sees
        // the cancel that the watcher raised.
        if (cancelledAtNs != 0)
            return true;
        // The thread test comes first, so calls from the job thread do not raise the counter.
        // Comparing with exactly 3 lets one call alone set the stamp.
        if (std::this_thread::get_id() != jobThread && ++watcherChecks == 3)
        {
            cancelledAtNs = std::chrono::steady_clock::now().time_since_epoch().count();
            return true;
        }
        return false;
    };
    Reports reports;
    const auto error = failureOf ([&] {
        separator.separate (request ({ "vocals" }, modelsWithVocals ("slow.onnx")), reports.progressCallback(),
                            reports.partialCallback(), isCancelled);
    });
    const auto endedNs = std::chrono::steady_clock::now().time_since_epoch().count();
    EXPECT_EQ (error.getCode(), StemFailureCode::cancelled);
    EXPECT_STREQ (error.what(), "Cancelled");
    // Without this, a cancel that never came from the watcher would leave the stamp at 0, and the
    // time below would be measured from the clock's own start.
    ASSERT_NE (cancelledAtNs.load(), 0);
    // A run of the slow model lasts over ten seconds on an idle machine, and
    // longer on a busy one; a cancel takes the watcher's ~50 ms plus the node
    // in progress. Generous for sanitizers beside another test run: how long
    // a cancel really takes is StemSeparationBench's CancelLatency.
    EXPECT_LT ((endedNs - cancelledAtNs) / 1.0e6, 5000.0);
    EXPECT_EQ (filesLeftInOutput(), 0);
}

struct GpuCase
{
    const char* name;
    bool defaultProvider;  // onnxruntime's own answer; else one made to fail
};

class GpuUnavailable : public OnnxStemSeparation, public testing::WithParamInterface<GpuCase> {};

// Here the GPU provider cannot be added at all, so the run falls back before it has done any work.
// Each of the two runs must give its stem once and say "gpu-fallback" in its first event, even the
// second, which no longer tries the GPU.
TEST_P (GpuUnavailable, SeparatesOnTheCpuAndSaysSo)
{
    OnnxStemSeparatorSettings settings;
    // Replaces the provider step with one that makes an error status and throws it. The other case
    // leaves the default step in place, and so relies on an onnxruntime without that provider.
    if (! GetParam().defaultProvider)
        settings.appendGpuProvider = [] (const OrtApi& api, OrtSessionOptions&)
        { throwOnOrtError (api.CreateStatus (ORT_EP_FAIL, "no GPU provider for the test")); };
    OnnxStemSeparator separator (settings);
    auto r = request ({ "drums" });
    r.useGpu = true;
    for (int run = 0; run < 2; ++run)  // the second finds the GPU already given up on
    {
        Reports reports;
        const auto results = separator.separate (r, reports.progressCallback(), reports.partialCallback(), {});
        ASSERT_EQ (results.size(), 1u);
        EXPECT_EQ (reports.partials.size(), 1u);
        EXPECT_EQ (reports.progress.front().detail, "gpu-fallback");
        // The fallback is mentioned once: the event after it has no detail.
        EXPECT_EQ (reports.progress[1].detail, "");
        EXPECT_TRUE (separator.isGpuQuarantined());
    }
    EXPECT_EQ (separator.loadedModelCount(), 1u);  // the CPU options were kept, and their model
}

INSTANTIATE_TEST_SUITE_P (Cases, GpuUnavailable,
                          testing::Values (GpuCase { "OnnxruntimeHasNoDirectMl", true }, GpuCase { "ProviderFails", false }),
                          test::rowName);

/** A separator whose GPU attempts fail after some progress, as a lost device does. */
class FailingGpuSeparator : public OnnxStemSeparator
{
public:
    FailingGpuSeparator (OnnxStemSeparatorSettings settings, juce::String failureToUse)
        : OnnxStemSeparator (std::move (settings)), failure (std::move (failureToUse)) {}

    int gpuAttempts = 0;

protected:
    // Requests without the GPU go to the real separation, so a retry on the CPU gives real stems.
    // A GPU request reports progress up to 40 and one stem, then throws. Both tests throw the same
    // error code, so the text in failure is what decides between a retry and a plain failure.
    std::vector<StemResultFile> runSeparation (const StemSeparationRequest& request, const StemProgressCallback& progress,
                                               const StemPartialCallback& partial, const StemCancelCheck& isCancelled,
                                               bool afterGpuFallback) override
    {
        if (! request.useGpu)
            return OnnxStemSeparator::runSeparation (request, progress, partial, isCancelled, afterGpuFallback);
        ++gpuAttempts;
        progress ("prepare", 0, "");
        progress ("separate", 40, "drums");
        // The path names a file that is never written, so a test can tell this attempt's stem from
        // the one the retry writes.
        partial ({ "drums", "/nowhere/drums.wav", 44100, 1, 2 });
        throw OrtError (ORT_RUNTIME_EXCEPTION, failure.toStdString());
    }

private:
    juce::String failure;
};

// The failed attempt gives events 0 and 1, at 0 and 40 percent, and the fallback comes as event 2,
// still at 40. The CPU run starts over, yet its progress must not drop below that, and the stem
// the lost attempt announced must not reach the caller.
TEST_F (OnnxStemSeparation, ALostGpuDeviceIsRetriedOnTheCpuAboveTheProgressReached)
{
    OnnxStemSeparatorSettings settings;
    // Adding no provider without throwing counts as success, so the request is still a GPU one
    // when it reaches runSeparation.
    settings.appendGpuProvider = [] (const OrtApi&, OrtSessionOptions&) {};
    FailingGpuSeparator separator (settings, "MLOperatorAuthorImpl: DXGI_ERROR_DEVICE_REMOVED 887A0005");
    auto r = request ({ "drums" });
    r.useGpu = true;
    Reports reports;
    const auto results = separator.separate (r, reports.progressCallback(), reports.partialCallback(), {});
    ASSERT_EQ (results.size(), 1u);
    ASSERT_EQ (reports.partials.size(), 1u);
    EXPECT_EQ (reports.partials[0].filePath, results[0].filePath);  // not the failed attempt's
    EXPECT_TRUE (reports.neverGoesBack());
    EXPECT_EQ (reports.progress[2].detail, "gpu-fallback");
    EXPECT_EQ (reports.progress[2].percent, 40);
    EXPECT_TRUE (separator.isGpuQuarantined());
    EXPECT_EQ (separator.gpuAttempts, 1);
}

TEST_F (OnnxStemSeparation, AnyOtherGpuFailureIsNotRetriedAndWhatTheAttemptWroteIsReported)
{
    OnnxStemSeparatorSettings settings;
    settings.appendGpuProvider = [] (const OrtApi&, OrtSessionOptions&) {};
    FailingGpuSeparator separator (settings, "Invalid input name: mix");
    auto r = request ({ "drums" });
    r.useGpu = true;
    Reports reports;
    EXPECT_THROW (separator.separate (r, reports.progressCallback(), reports.partialCallback(), {}), OrtError);
    // The job ends with this failure: the stem the attempt wrote stays, so it is reported.
    ASSERT_EQ (reports.partials.size(), 1u);
    EXPECT_EQ (reports.partials[0].stem, "drums");
    // An ordinary error says nothing about the device, so later requests may still use the GPU.
    EXPECT_FALSE (separator.isGpuQuarantined());
}

//==============================================================================
struct WrittenBeforeACancelCase
{
    const char* name;
    bool gpuAttempt;  // a run whose stems are held back until it succeeds
};

class StemsWrittenBeforeACancel : public OnnxStemSeparation, public testing::WithParamInterface<WrittenBeforeACancelCase>
{
};

// The progress callback holds the separation at the first drums event until the vocals file is
// there, and only then raises the cancel. On the CPU and in a GPU attempt alike, the finished
// vocals must be reported exactly once although the run fails; a GPU attempt has to hand over the
// stem it was holding back.
TEST_P (StemsWrittenBeforeACancel, AreReportedOnceBeforeTheFailure)
{
    OnnxStemSeparatorSettings settings;
    if (GetParam().gpuAttempt)
        settings.appendGpuProvider = [] (const OrtApi&, OrtSessionOptions&) {};
    OnnxStemSeparator separator (settings);
    auto r = request ({ "vocals", "drums" });
    r.useGpu = GetParam().gpuAttempt;
    // Built with stemFileName from the request's own name and run id, so it is the path that the
    // separator is expected to write to.
    const auto vocalsFile = output.getChildFile (stemFileName (r.sourceName, "vocals", r.runId));

    // The cancel comes once the vocals are on disk and before the drums'
    // model runs: the vocals are written, but nothing after them is.
    std::atomic<bool> cancelled { false };
    Reports reports;
    const auto record = reports.progressCallback();
    const StemProgressCallback progress = [&] (const juce::String& stage, double percent, const juce::String& detail)
    {
        record (stage, percent, detail);
        // Acts on the first drums event only. Once the flag is set, later events are recorded and
        // nothing more.
        if (stage != "separate" || detail != "drums" || cancelled)
            return;
        // Two minutes is a limit for a run in which the vocals never appear. The cancel is then
        // raised anyway, and the check below that the file exists fails instead of the test
        // hanging.
        const auto deadline = juce::Time::getMillisecondCounter() + 120000;
        while (! vocalsFile.existsAsFile() && juce::Time::getMillisecondCounter() < deadline)
            juce::Thread::sleep (5);
        cancelled = true;
    };
    const auto error = failureOf ([&] {
        separator.separate (r, progress, reports.partialCallback(), [&] { return cancelled.load(); });
    });

    EXPECT_EQ (error.getCode(), StemFailureCode::cancelled);
    ASSERT_TRUE (vocalsFile.existsAsFile());
    ASSERT_EQ (reports.partials.size(), 1u);
    EXPECT_EQ (reports.partials[0].stem, "vocals");
    EXPECT_EQ (reports.partials[0].filePath, vocalsFile.getFullPathName());
    EXPECT_EQ (filesLeftInOutput(), 1) << "a drums file or a temporary was left";
}

INSTANTIATE_TEST_SUITE_P (Runs, StemsWrittenBeforeACancel,
                          testing::Values (WrittenBeforeACancelCase { "OnTheCpu", false },
                                           WrittenBeforeACancelCase { "InAGpuAttempt", true }),
                          test::rowName);

TEST_F (OnnxStemSeparation, BandsFollowEachStemsWeight)
{
    // "best": the HTDemucs vocal model runs four passes, drums one; no clean-up.
    OnnxStemSeparator separator ({});
    auto r = request ({ "vocals", "drums" });
    r.passes = 4;
    Reports reports;
    separator.separate (r, reports.progressCallback(), reports.partialCallback(), {});
    const auto vocals = reports.separatePercents ("vocals"), drums = reports.separatePercents ("drums");
    ASSERT_FALSE (vocals.empty());
    ASSERT_FALSE (drums.empty());
    EXPECT_DOUBLE_EQ (vocals.front(), 2.0);
    // Model runs share the 96 points between 2 and 98 by their number of passes. Four passes for
    // the vocals and one for the drums give 96 * 4 / 5 = 76.8, so the vocals end at 2 + 76.8 =
    // 78.8; the drums start there and take the remaining 19.2 up to 98.
    EXPECT_NEAR (vocals.back(), 78.8, 1.0e-9);
    EXPECT_NEAR (drums.front(), 78.8, 1.0e-9);
    EXPECT_NEAR (drums.back(), 98.0, 1.0e-9);
    EXPECT_EQ (reports.progress.back().stage, "write");
    EXPECT_EQ (reports.progress.back().percent, 100);
    EXPECT_FALSE (reports.hasStage ("cleanup"));
}

TEST_F (OnnxStemSeparation, EveryStemHasItsCleanupTimingLineAlsoWithoutACleanup)
{
    // With all four on HTDemucs and no clean-up, "other" is written beside bass.
    test::TestLog log;
    ASSERT_TRUE (log.isOurs());
    OnnxStemSeparator separator ({});
    Reports reports;
    separator.separate (request ({ "vocals", "drums", "bass", "other" }), reports.progressCallback(), reports.partialCallback(), {});
    for (const juce::String stem : canonicalStemNames)
        EXPECT_EQ (log.count ({ "step job=job-1 operation=cleanup", "stem=" + stem }), 1) << stem;
    // The timing line in the log and the progress stage are separate things: a stem without a
    // clean-up still gets the line, but no "cleanup" event.
    EXPECT_FALSE (reports.hasStage ("cleanup"));
}

TEST_F (OnnxStemSeparation, AGpuRunHoldsItsStemsBackUntilItHasWrittenThemAll)
{
    // The provider adds nothing: the "GPU" run works on the CPU and succeeds.
    OnnxStemSeparatorSettings settings;
    settings.appendGpuProvider = [] (const OrtApi&, OrtSessionOptions&) {};
    OnnxStemSeparator separator (settings);
    auto r = request ({ "vocals", "drums", "other" });
    r.useGpu = true;
    Reports reports;
    const auto results = separator.separate (r, reports.progressCallback(), reports.partialCallback(), {});
    ASSERT_EQ (results.size(), 3u);
    EXPECT_FALSE (separator.isGpuQuarantined());
    // Makes sure the run did pass as a GPU one. After a fallback, the order checked below would
    // say nothing about holding stems back.
    EXPECT_NE (reports.progress.front().detail, "gpu-fallback");
    const auto written = std::find (reports.sequence.begin(), reports.sequence.end(), "progress write 100");
    ASSERT_NE (written, reports.sequence.end());
    // Compares everything after the final write event at once, so a stem reported too early, a
    // missing or repeated one, a wrong order or a later progress event all fail here.
    EXPECT_EQ (std::vector<juce::String> (written + 1, reports.sequence.end()),
               (std::vector<juce::String> { "partial vocals", "partial drums", "partial other" }));
    for (size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ (reports.partials[i].filePath, results[i].filePath);
}

TEST_F (OnnxStemSeparation, TheSourceLengthIsBoundedByWhatTheChosenEnginesHold)
{
    // Ten seconds of source; HTDemucs alone may take 14, the packs hold more
    // per frame and take less.
    OnnxStemSeparatorSettings settings;
    // This is 617400 samples, and the source has 441000, so HTDemucs alone accepts it. With both
    // packs the same setting allows 8 seconds, or 352800 samples, and the same source is refused.
    settings.maxSourceSamples = 14 * 44100;
    OnnxStemSeparator separator (settings);
    Reports plain;
    EXPECT_EQ (separator.separate (request ({ "drums" }), plain.progressCallback(), plain.partialCallback(), {}).size(), 1u);

    auto r = request ({ "vocals", "drums" });
    r.roformerModelPath = test::standInModels().getChildFile ("roformer_vocal_half.onnx").getFullPathName();
    r.rhythmModelPath = test::standInModels().getChildFile ("roformer_rhythm.onnx").getFullPathName();
    Reports packs;
    const auto error = failureOf ([&] { separator.separate (r, packs.progressCallback(), packs.partialCallback(), {}); });
    EXPECT_EQ (error.getCode(), StemFailureCode::decode);
    EXPECT_TRUE (juce::String (error.what()).contains ("0 min 10 s long")) << error.what();
    EXPECT_TRUE (juce::String (error.what()).contains ("at most 0 min 8 s")) << error.what();
    // Refused before anything was decoded or loaded.
    ASSERT_EQ (packs.progress.size(), 1u);
    EXPECT_EQ (packs.progress[0].stage, "prepare");
    EXPECT_TRUE (packs.partials.empty());
}

// Puts the bad values into one engine per row: the HTDemucs vocal model, the vocal pack or the
// rhythm pack. The stems are chosen so that this engine has to run.
struct NonFiniteCase
{
    const char* name;
    const char* vocalModel;   // in the model folder as the HTDemucs vocal model; empty: the scaled one
    const char* vocalPack;    // empty: none
    const char* rhythmPack;   // empty: none
    std::vector<juce::String> stems;
};

class NonFiniteOutput : public OnnxStemSeparation, public testing::WithParamInterface<NonFiniteCase> {};

// The output has to be checked before a stem is written, not just before it is reported: neither a
// partial nor a file may remain.
TEST_P (NonFiniteOutput, FailsAsAnInferenceFailureWithoutAStem)
{
    const auto& c = GetParam();
    auto r = request (c.stems, juce::String (c.vocalModel).isNotEmpty() ? modelsWithVocals (c.vocalModel) : test::standInModels());
    if (juce::String (c.vocalPack).isNotEmpty())
        r.roformerModelPath = test::standInModels().getChildFile (c.vocalPack).getFullPathName();
    if (juce::String (c.rhythmPack).isNotEmpty())
        r.rhythmModelPath = test::standInModels().getChildFile (c.rhythmPack).getFullPathName();
    OnnxStemSeparator separator ({});
    Reports reports;
    const auto error = failureOf ([&] { separator.separate (r, reports.progressCallback(), reports.partialCallback(), {}); });
    EXPECT_EQ (error.getCode(), StemFailureCode::inference) << error.what();
    EXPECT_TRUE (juce::String (error.what()).contains ("not numbers")) << error.what();
    EXPECT_TRUE (reports.partials.empty());
    EXPECT_EQ (filesLeftInOutput(), 0);
}

// NaN and infinity have rows of their own because a test for NaN alone, such as comparing a value
// with itself, lets infinity through.
INSTANTIATE_TEST_SUITE_P (
    Cases, NonFiniteOutput,
    testing::Values (NonFiniteCase { "HtdemucsNaN", "nan_sample.onnx", "", "", { "vocals" } },
                     NonFiniteCase { "HtdemucsInfinity", "inf_sample.onnx", "", "", { "vocals" } },
                     NonFiniteCase { "VocalPackNaN", "", "roformer_vocal_nan.onnx", "", { "vocals" } },
                     NonFiniteCase { "RhythmPackInfinity", "", "", "roformer_rhythm_inf.onnx", { "bass" } }),
    test::rowName);

/** Where a cancel arrives, named by the progress event that raises it. */
struct CancelCase
{
    const char* name;
    std::vector<juce::String> stems;
    bool packs;            // both RoFormer packs
    bool cleanUp;          // every stem's clean-up (and the vocals' dereverb)
    const char* atStage;   // the progress event whose report raises the cancel; empty: the second cancel check
    const char* atDetail;
};

class CancelBetweenModelRuns : public OnnxStemSeparation, public testing::WithParamInterface<CancelCase> {};

TEST_P (CancelBetweenModelRuns, EndsTheRunAsCancelledWithNoStemAfterIt)
{
    const auto& c = GetParam();
    auto r = request (c.stems);
    if (c.packs)
    {
        r.roformerModelPath = test::standInModels().getChildFile ("roformer_vocal_half.onnx").getFullPathName();
        r.rhythmModelPath = test::standInModels().getChildFile ("roformer_rhythm.onnx").getFullPathName();
    }
    if (c.cleanUp)
    {
        r.vocalCleanup.enabled = r.drumCleanup.enabled = r.bassCleanup.enabled = r.otherCleanup.enabled = true;
        r.dereverb = true;
    }
    // Both are atomic because the cancel check may also be called from the separator's watcher
    // thread, while the progress callback sets the flag.
    std::atomic<bool> cancelled { false };
    std::atomic<int> checks { 0 };
    const juce::String atStage = c.atStage;
    // The counter goes up on each call, but it decides only in the row without a stage: the first
    // check gives false and the second true. The other rows wait for the flag.
    const StemCancelCheck isCancelled = [&] { return (++checks >= 2 && atStage.isEmpty()) || cancelled.load(); };
    Reports reports;
    const auto report = reports.progressCallback();
    const StemProgressCallback progress = [&] (const juce::String& stage, double percent, const juce::String& detail)
    {
        // Recorded before the flag is raised, so the event that caused the cancel is itself in the
        // list. The callback then returns normally, and the separation learns of the cancel at its
        // next check.
        report (stage, percent, detail);
        if (stage == atStage && detail == c.atDetail)
            cancelled = true;
    };
    OnnxStemSeparator separator ({});
    const auto error = failureOf ([&] { separator.separate (r, progress, reports.partialCallback(), isCancelled); });
    EXPECT_EQ (error.getCode(), StemFailureCode::cancelled) << error.what();
    EXPECT_STREQ (error.what(), "Cancelled");
    EXPECT_NE (reports.progress.back().stage, "write");
    if (atStage.isEmpty())
    {
        // The decode's first piece saw it: nothing after "prepare" 0.
        ASSERT_EQ (reports.progress.size(), 1u);
        EXPECT_EQ (reports.progress[0].stage, "prepare");
    }
    else
    {
        // The stem being cleaned up when the cancel came is neither written nor reported.
        ASSERT_TRUE (cancelled.load()) << "the separation never reported " << c.atStage << " " << c.atDetail;
        // Stems finished before the cancel may have been reported, such as the vocals when the
        // drums are being cleaned up. Only the stem named by the row must be absent.
        for (const auto& written : reports.partials)
            EXPECT_NE (written.stem, c.atDetail);
        // Looks on disk as well, since a file could be written without being reported. For the
        // drums the pattern is "* - drums - *", which matches a name such as "Song take 2 - drums
        // - " followed by the run id.
        EXPECT_TRUE (output.findChildFiles (juce::File::findFiles, false, "* - " + juce::String (c.atDetail) + " - *").isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P (
    Cases, CancelBetweenModelRuns,
    testing::Values (CancelCase { "DuringTheDecode", { "drums" }, false, false, "", "" },
                     CancelCase { "DuringADrumCleanup", { "vocals", "drums" }, false, true, "cleanup", "drums" },
                     CancelCase { "DuringTheVocalCleanup", { "vocals", "drums" }, false, true, "cleanup", "vocals" },
                     CancelCase { "DuringTheVocalFinishingBesideTheRhythmPass", { "vocals", "drums", "bass", "other" }, true, true,
                                  "cleanup", "vocals" },
                     CancelCase { "DuringTheOtherCleanupOfTheRest", { "vocals", "drums", "bass", "other" }, false, true, "cleanup",
                                  "other" }),
    test::rowName);
} // namespace
} // namespace quorvalen
