// "STEM_SEPARATE" end to end: the real executable, the stand-in models
// (stem_models.py) and the frontend's messages over the WebSocket.
#include "stems/StemModels.h"
#include "stems/StemRecords.h"
#include "stems/StemSource.h"
#include "support/AudioFixtures.h"
#include "support/BackendProcess.h"
#include "support/BridgeExchange.h"
#include "support/Json.h"
#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>

#include <chrono>

#include <sys/stat.h>

namespace quorvalen::test
{
namespace
{
using Message = WsTestClient::Message;

constexpr int replyTimeoutMs = 15000;
/** A separation of ten seconds under the sanitizers, on a loaded machine. */
constexpr int separationTimeoutMs = 240000;
constexpr int defaultStrideSamples = 257985;  // overlap 0.25
constexpr int fastStrideSamples = 309582;     // overlap 0.1
/** Stems written as 24-bit from floats: the expectation in float64 of the
    same arithmetic differs by rounding only. */
constexpr double sampleTolerance = 2.0e-4;
/** "About 100 ms" on an idle machine, and seconds beside another sanitized
    test run: generous here. That the cancel ends a model run in its middle is
    OnnxStemSeparation's to show, and how long it takes StemSeparationBench's. */
constexpr double cancelBoundMs = 15000.0;
/** Seconds per segment, loaded in a few. */
constexpr int slowModelSteps = 8000;

/** Everything one job sent, up to its "STEM_READY" or "STEM_FAILED". */
struct StemJobMessages
{
    std::vector<juce::var> progress, partials;
    std::vector<Message> others;  // the project's and the history's, in order
    std::optional<juce::var> ready, failed;

    juce::String failureCode() const { return failed ? (*failed)["code"].toString() : juce::String ("(none)"); }
};

/** Ten seconds of a different noise per channel with an offset, 16-bit:
    a stem read from the wrong channel, or normalising left undone, shows. */
juce::AudioBuffer<float> noiseSignal (int samples)
{
    juce::Random random (44);
    juce::AudioBuffer<float> signal (2, samples);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < samples; ++i)
            signal.setSample (c, i, 0.1f + 0.3f * (random.nextFloat() - 0.5f) * (c == 0 ? 1.0f : 0.5f));
    return signal;
}

double largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumSamples() != b.getNumSamples() || a.getNumChannels() != 2 || b.getNumChannels() != 2)
        return 1.0e9;
    double worst = 0;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            worst = std::max (worst, (double) std::abs (a.getSample (c, i) - b.getSample (c, i)));
    return worst;
}

/** The keys of a message's object, in their order. */
juce::String keysOf (const juce::var& object)
{
    juce::StringArray names;
    if (auto* dynamic = object.getDynamicObject())
        for (const auto& property : dynamic->getProperties())
            names.add (property.name.toString());
    return names.joinIntoString (",");
}

bool runtimeIsMapped (pid_t pid)
{
    return juce::File ("/proc/" + juce::String (pid) + "/maps").loadFileAsString().contains ("libonnxruntime");
}

class StemSeparationOverBridge : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (standInModels().getChildFile ("slow.onnx").existsAsFile()); }

    void start (BackendOptions options = {})
    {
        options.environment["LSAN_OPTIONS"] = onnxruntimeLeakOptions();
        backend = std::make_unique<BackendProcess> (std::move (options));
        ASSERT_TRUE (backend->waitUntilRunning());
        ASSERT_TRUE (client.connect (backend->port()));
        ASSERT_TRUE (client.send ("AUTH", jsonObject ({ { "token", "test-token" } })));
        ASSERT_TRUE (client.waitFor ("ENGINE_AUDIO_STATUS", replyTimeoutMs).has_value());
    }

    void addItem (const juce::String& itemId, const juce::File& file,
                  std::initializer_list<std::pair<const char*, juce::var>> extraFields = {})
    {
        auto payload = jsonObject ({ { "itemId", itemId }, { "filePath", file.getFullPathName() }, { "fileName", file.getFileName() } });
        for (const auto& [key, value] : extraFields)
            payload.getDynamicObject()->setProperty (key, value);
        ASSERT_TRUE (exchangeUntilPong (client, "LIBRARY_ADD", payload, ++fence, replyTimeoutMs, [] (const Message&) { return false; }));
    }

    /** A clip of the item on a new track, its window `inMs` … `inMs + durationMs`. */
    void addClip (const juce::String& clipId, const juce::String& itemId, double inMs, double durationMs)
    {
        client.send ("TRACK_ADD", jsonObject ({ { "trackId", "t1" } }));
        client.send ("CLIP_ADD", jsonObject ({ { "trackId", "t1" }, { "clipId", clipId }, { "libraryItemId", itemId },
                                              { "positionMs", 0.0 }, { "inMs", inMs }, { "durationMs", durationMs } }));
        ASSERT_TRUE (client.waitFor ("CLIP_ADDED", replyTimeoutMs).has_value());
        // Up to a fence's answer: what the edits sent is not taken for the separation's.
        ASSERT_TRUE (exchangeUntilPong (client, "PING", jsonObject ({ { "id", -1 } }), ++fence, replyTimeoutMs,
                                        [] (const Message&) { return false; }));
    }

    juce::var separation (const juce::String& jobId, const juce::String& itemId, const juce::File& models,
                          juce::Array<juce::var> stems, const juce::String& quality = {}, const juce::String& clipId = {})
    {
        auto payload = jsonObject ({ { "jobId", jobId }, { "sourceItemId", itemId }, { "modelDir", models.getFullPathName() },
                                     { "sourceName", "Song" }, { "stems", stems } });
        if (quality.isNotEmpty())
            payload.getDynamicObject()->setProperty ("quality", quality);
        if (clipId.isNotEmpty())
            payload.getDynamicObject()->setProperty ("clipId", clipId);
        return payload;
    }

    StemJobMessages collect (const juce::String& jobId, int timeoutMs = separationTimeoutMs,
                             const std::function<void (const Message&)>& onMessage = {})
    {
        StemJobMessages job;
        while (auto message = client.nextMessage (timeoutMs))
        {
            if (onMessage)
                onMessage (*message);
            const bool ours = message->payload["jobId"].toString() == jobId;
            if (message->type == "STEM_PROGRESS" && ours)
                job.progress.push_back (message->payload);
            else if (message->type == "STEM_PARTIAL" && ours)
                job.partials.push_back (message->payload);
            else if (isProjectOrHistoryMessage (*message))
                job.others.push_back (*message);
            if ((message->type == "STEM_READY" || message->type == "STEM_FAILED") && ours)
            {
                (message->type == "STEM_READY" ? job.ready : job.failed) = message->payload;
                break;
            }
        }
        return job;
    }

    /** A model folder whose vocal model is `standIn` of the stand-ins, or these bytes. */
    juce::File modelsWithVocals (const juce::String& standIn, const juce::String& bytes = {})
    {
        if (standIn.startsWith ("slow-"))
            slowStandInModel (standIn.fromFirstOccurrenceOf ("-", false, false).getIntValue());
        const auto models = folder.folder.getChildFile ("models-" + standIn + juce::String (bytes.length()));
        models.createDirectory();
        const auto vocals = models.getChildFile ("htdemucs_ft_vocals.onnx");
        if (bytes.isNotEmpty())
            vocals.replaceWithText (bytes);
        else
            standInModels().getChildFile (standIn).copyFileTo (vocals);
        return models;
    }

    ScopedTemporaryFolder folder { "stem-bridge-" };
    std::unique_ptr<BackendProcess> backend;
    WsTestClient client;
    int fence = 0;
};

//==============================================================================
enum class SourceKind
{
    wav44k,     // a 16-bit WAV at 44.1 kHz, the item separated whole
    clipWindow, // the same, separated in a clip's window
    wav48k,     // converted to 44.1 kHz first
    mp3,        // read through the decoded-audio cache's copy
};

struct SeparationCase
{
    const char* name;
    SourceKind source;
    std::vector<const char*> stems;  // as sent, in canonical order
    const char* quality;
    int strideSamples;
    int passes;
};

class StemSeparationResults : public StemSeparationOverBridge, public testing::WithParamInterface<SeparationCase>
{
protected:
    /** The source file the item names, and the 16- or 24-bit 44.1 kHz WAV
        whose separation the stems must equal. */
    std::pair<juce::File, juce::File> makeSource (SourceKind kind)
    {
        const auto expectedInput = folder.folder.getChildFile ("expected-input.wav");
        if (kind == SourceKind::wav48k)
        {
            const auto source = folder.folder.getChildFile ("song48.wav");
            writeWav (source, noiseSignal (480000), 48000, 16);
            // The conversion is the backend's own (its tests judge it); what
            // is judged here is what the pipeline makes of its output.
            writeWav (expectedInput, readSourceAudio (source.getFullPathName(), {}, {}, {}), 44100, 24);
            return { source, expectedInput };
        }
        const auto wav = folder.folder.getChildFile ("song.wav");
        writeWav (wav, noiseSignal (441000), 44100, 16);
        if (kind == SourceKind::mp3)
        {
            const auto mp3 = folder.folder.getChildFile ("song.mp3");
            const auto encoded = encodeMp3WithLame (wav, mp3);
            if (encoded.isNotEmpty())
                return {};
            const auto run = runProgram ({ findProgram ("lame").getFullPathName(), "--decode", "--quiet", mp3.getFullPathName(),
                                           expectedInput.getFullPathName() },
                                         60000);
            EXPECT_TRUE (run.succeeded()) << run.output;
            return { mp3, expectedInput };
        }
        if (kind == SourceKind::clipWindow)
        {
            const auto whole = readAudioFile (wav);
            juce::AudioBuffer<float> window (2, clipLengthSamples);
            for (int c = 0; c < 2; ++c)
                window.copyFrom (c, 0, whole, c, clipInSamples, clipLengthSamples);
            writeWav (expectedInput, window, 44100, 16);
            return { wav, expectedInput };
        }
        return { wav, wav };
    }

    static constexpr int clipInSamples = 44100;        // 1 s
    static constexpr int clipLengthSamples = 352800;   // 8 s
};

TEST_P (StemSeparationResults, WritesTheStemsTheModelsGiveAndLeavesTheLibraryToTheFrontend)
{
    const auto& param = GetParam();
    const auto [source, expectedInput] = makeSource (param.source);
    if (source == juce::File())
        GTEST_SKIP() << "lame is not installed";
    start();
    EXPECT_FALSE (runtimeIsMapped (backend->pid())) << "onnxruntime was loaded before any separation";
    addItem ("song", source);
    juce::String clipId;
    if (param.source == SourceKind::clipWindow)
    {
        clipId = "c1";
        addClip (clipId, "song", clipInSamples * 1000.0 / 44100, clipLengthSamples * 1000.0 / 44100);
    }

    juce::Array<juce::var> stems;
    for (const auto* stem : param.stems)
        stems.add (stem);
    client.send ("STEM_SEPARATE", separation ("job-1", "song", standInModels(), stems, param.quality, clipId));
    const auto job = collect ("job-1");
    ASSERT_TRUE (job.ready.has_value()) << job.failureCode() << ": " << (job.failed ? (*job.failed)["error"].toString() : "")
                                        << "\n" << backend->logText();
    EXPECT_TRUE (runtimeIsMapped (backend->pid()));

    // Progress: "prepare" from 0, never back, "write" at 100 last; each
    // stem's partial after its own separation's progress.
    ASSERT_FALSE (job.progress.empty());
    EXPECT_EQ (job.progress.front()["stage"].toString(), "prepare");
    EXPECT_EQ ((double) job.progress.front()["percent"], 0.0);
    EXPECT_EQ (job.progress.back()["stage"].toString(), "write");
    EXPECT_EQ ((double) job.progress.back()["percent"], 100.0);
    for (size_t i = 1; i < job.progress.size(); ++i)
        EXPECT_GE ((double) job.progress[i]["percent"], (double) job.progress[i - 1]["percent"]) << "event " << i;
    ASSERT_EQ (job.partials.size(), param.stems.size());
    for (size_t i = 0; i < param.stems.size(); ++i)
        EXPECT_EQ (job.partials[i]["stem"].toString(), param.stems[i]);

    // The files: 24-bit 44.1 kHz stereo, what numpy makes of the same input.
    const auto* readyStems = (*job.ready)["stems"].getArray();
    ASSERT_TRUE (readyStems != nullptr && readyStems->size() == (int) param.stems.size());
    const bool allFour = param.stems.size() == 4;
    EXPECT_EQ (keysOf (*job.ready), clipId.isEmpty() ? "jobId,sourceName,stems" : "jobId,clipId,sourceName,stems");
    for (int i = 0; i < readyStems->size(); ++i)
    {
        const auto& entry = readyStems->getReference (i);
        const juce::String stem = entry["stem"].toString();
        SCOPED_TRACE (stem.toStdString());
        EXPECT_EQ (keysOf (entry), "stem,filePath,sampleRate,durationMs,channelCount");
        EXPECT_EQ (entry["filePath"].toString(), job.partials[(size_t) i]["filePath"].toString());
        EXPECT_EQ ((double) entry["sampleRate"], 44100.0);
        EXPECT_EQ ((int) entry["channelCount"], 2);
        const juce::File file (entry["filePath"].toString());
        EXPECT_TRUE (file.getFileName().startsWith ("Song - " + stem + " - ") && file.hasFileExtension ("wav")) << file.getFileName();
        unsigned int bits = 0;
        const auto written = readAudioFile (file, &bits);
        EXPECT_EQ (bits, 24u);
        const auto expected = expectedStem (expectedInput, folder.folder, stem == "other" && allFour ? "residual" : stem,
                                            param.strideSamples, param.passes);
        EXPECT_LT (largestDifference (written, expected), sampleTolerance);
        EXPECT_NEAR ((double) entry["durationMs"], expected.getNumSamples() * 1000.0 / 44100, 1e-6);
    }

    // The separation edits no document: the frontend adds the stems, each
    // once, as items of kind "stem" derived from their source.
    for (const auto& message : job.others)
    {
        // The source's tempo analysis may end meanwhile, in an undo step of its own.
        if (message.type == "EDIT_UNDO_STATE")
            EXPECT_EQ (message.payload["undoLabel"].toString(), "Apply detected tempo") << "the separation opened an undo step";
        EXPECT_FALSE (message.type == "PROJECT_STATE" && juce::JSON::toString (message.payload).contains ("\"stem\""))
            << "the separation added its stems to the library";
    }
    for (int i = 0; i < readyStems->size(); ++i)
    {
        const auto& entry = readyStems->getReference (i);
        addItem ("stem-" + entry["stem"].toString(), juce::File (entry["filePath"].toString()),
                 { { "kind", "stem" }, { "sourceItemId", "song" } });
    }
    const auto saved = exchangeUntilPong (client, "PROJECT_SAVE_AS",
                                          jsonObject ({ { "filePath", folder.folder.getChildFile ("project/Song.json").getFullPathName() } }),
                                          ++fence, replyTimeoutMs, [] (const Message& m) { return m.type == "PROJECT_STATE"; });
    ASSERT_TRUE (saved.has_value() && ! saved->empty());
    const auto* library = saved->back().payload["library"].getArray();
    ASSERT_NE (library, nullptr);
    int stemItems = 0;
    for (const auto& item : *library)
        stemItems += item["kind"].toString() == "stem" ? 1 : 0;
    EXPECT_EQ (stemItems, readyStems->size());
    EXPECT_EQ (backend->stop(), 0) << backend->stderrText();
}

INSTANTIATE_TEST_SUITE_P (
    Sources, StemSeparationResults,
    testing::Values (SeparationCase { "LibraryItemAllFourWithOtherAsTheRest", SourceKind::wav44k, { "vocals", "drums", "bass", "other" },
                                      "", defaultStrideSamples, 1 },
                     SeparationCase { "ClipWindowBestQuality", SourceKind::clipWindow, { "vocals", "bass" }, "best",
                                      defaultStrideSamples, 4 },
                     SeparationCase { "SourceAt48kHzFastQuality", SourceKind::wav48k, { "drums" }, "fast", fastStrideSamples, 1 },
                     SeparationCase { "Mp3Source", SourceKind::mp3, { "vocals", "other" }, "", defaultStrideSamples, 1 }),
    rowName);

//==============================================================================
enum class Fault
{
    corruptSource,
    noModels,
    unreadableModel,
    noRuntimeLibrary,
    wrongOutputShape,
    notANumberOutput,
    stemsFolderBlocked,
    hugeClipInPoint,
};

struct FailureCase
{
    const char* name;
    Fault fault;
    const char* code;
    const char* errorStart;
};

class StemSeparationFailures : public StemSeparationOverBridge, public testing::WithParamInterface<FailureCase>
{
};

TEST_P (StemSeparationFailures, EndsWithTheCodeOfWhatWentWrongAndTheNextSeparationRuns)
{
    const auto& param = GetParam();
    const auto source = folder.folder.getChildFile ("song.wav");
    writeWav (source, noiseSignal (44100), 44100, 16);
    auto models = standInModels();
    BackendOptions options;
    switch (param.fault)
    {
        case Fault::corruptSource: source.replaceWithText ("RIFF, but no audio in it"); break;
        case Fault::noModels: models = folder.folder.getChildFile ("empty-models"); models.createDirectory(); break;
        case Fault::unreadableModel: models = modelsWithVocals ("random", "these bytes are no model"); break;
        case Fault::noRuntimeLibrary:
            options.environment["QUORVALEN_ONNXRUNTIME_LIBRARY"] = folder.folder.getChildFile ("libonnxruntime.so.1").getFullPathName().toStdString();
            break;
        case Fault::wrongOutputShape: models = modelsWithVocals ("wrong_shape.onnx"); break;
        case Fault::notANumberOutput: models = modelsWithVocals ("nan_sample.onnx"); break;
        case Fault::hugeClipInPoint: break;
        case Fault::stemsFolderBlocked:
            // A file where the unsaved project's "stems" folder goes.
            options.beforeStart = [] (const juce::File& root)
            {
                const auto unsaved = root.getChildFile ("cache/Quorvalen/unsaved");
                unsaved.createDirectory();
                unsaved.getChildFile ("stems").replaceWithText ("in the way");
            };
            break;
    }
    start (std::move (options));
    addItem ("song", source);
    // A client's number far past any file: the window is cut from it without
    // a conversion out of range, and is empty.
    const juce::String clipId = param.fault == Fault::hugeClipInPoint ? "c1" : "";
    if (clipId.isNotEmpty())
        addClip (clipId, "song", 1.0e308, 500.0);

    client.send ("STEM_SEPARATE", separation ("job-1", "song", models, { "vocals" }, {}, clipId));
    const auto job = collect ("job-1");
    ASSERT_TRUE (job.failed.has_value()) << "the separation did not fail";
    EXPECT_EQ (job.failureCode(), param.code);
    EXPECT_TRUE ((*job.failed)["error"].toString().startsWith (param.errorStart)) << (*job.failed)["error"].toString();
    EXPECT_TRUE (job.partials.empty());

    // The failed job let go of the lane: the next request is not refused as busy.
    client.send ("STEM_SEPARATE", separation ("job-2", "song", models, { "vocals" }, {}, clipId));
    const auto next = collect ("job-2");
    ASSERT_TRUE (next.failed.has_value());
    EXPECT_EQ (next.failureCode(), param.code);
    EXPECT_EQ (backend->stop(), 0) << backend->stderrText();
}

INSTANTIATE_TEST_SUITE_P (
    Faults, StemSeparationFailures,
    testing::Values (FailureCase { "CorruptSource", Fault::corruptSource, "decode", "Could not read source audio: " },
                     FailureCase { "NoModelInTheFolder", Fault::noModels, "model", "Missing model weight: " },
                     FailureCase { "ModelOfRandomBytes", Fault::unreadableModel, "model", "Could not load the model " },
                     FailureCase { "NoRuntimeLibrary", Fault::noRuntimeLibrary, "model",
                                   "The onnxruntime library the stem separation needs could not be loaded" },
                     FailureCase { "ModelGivingTheWrongShape", Fault::wrongOutputShape, "inference", "" },
                     FailureCase { "ModelGivingNotANumber", Fault::notANumberOutput, "inference",
                                   "The model htdemucs_ft_vocals.onnx gave values that are not numbers" },
                     FailureCase { "ClipInPointFarPastTheEnd", Fault::hugeClipInPoint, "decode", "Selected source window is empty." },
                     FailureCase { "StemsFolderCannotBeMade", Fault::stemsFolderBlocked, "io",
                                   "Could not create stems output directory: " }),
    rowName);

//==============================================================================
TEST_F (StemSeparationOverBridge, ABackendThatSeparatedExitsWithoutASanitizerReportRunAfterRun)
{
    // onnxruntime's own threads running into its exit handlers showed in some
    // runs only: several backends, each with its intra-op threads, separate and exit.
    const auto source = folder.folder.getChildFile ("song.wav");
    writeWav (source, noiseSignal (88200), 44100, 16);
    constexpr int runs = 3;
    for (int run = 0; run < runs; ++run)
    {
        SCOPED_TRACE ("run " + std::to_string (run));
        BackendOptions options;
        options.environment["LSAN_OPTIONS"] = onnxruntimeLeakOptions();
        BackendProcess separating (std::move (options));
        ASSERT_TRUE (separating.waitUntilRunning());
        WsTestClient runClient;
        ASSERT_TRUE (runClient.connect (separating.port()));
        ASSERT_TRUE (runClient.send ("AUTH", jsonObject ({ { "token", "test-token" } })));
        ASSERT_TRUE (runClient.waitFor ("ENGINE_AUDIO_STATUS", replyTimeoutMs).has_value());
        ASSERT_TRUE (runClient.send ("LIBRARY_ADD", jsonObject ({ { "itemId", "song" }, { "filePath", source.getFullPathName() },
                                                                  { "fileName", source.getFileName() } })));
        ASSERT_TRUE (runClient.send ("STEM_SEPARATE", separation ("job-" + juce::String (run), "song", standInModels(),
                                                                  { "vocals", "drums" }, "fast")));
        const auto ready = runClient.waitFor ("STEM_READY", separationTimeoutMs);
        ASSERT_TRUE (ready.has_value()) << separating.logText();

        EXPECT_EQ (separating.stop(), 0) << separating.stderrText();
        EXPECT_EQ (separating.stderrText().find ("Sanitizer"), std::string::npos) << separating.stderrText();
    }
}

//==============================================================================
TEST_F (StemSeparationOverBridge, RunsOneSeparationAtATimeAndACancelEndsItWithinAModelRun)
{
    const auto source = folder.folder.getChildFile ("song.wav");
    writeWav (source, noiseSignal (441000), 44100, 16);
    const auto slowModels = modelsWithVocals ("slow-" + juce::String (slowModelSteps) + ".onnx");
    start();
    addItem ("song", source);

    client.send ("STEM_SEPARATE", separation ("slow-job", "song", slowModels, { "vocals" }));
    // Its model is loaded and running once "separate" follows "load-model"
    // (loading the slow model takes seconds, and no cancel ends a load).
    bool loading = false, running = false;
    while (auto message = client.nextMessage (separationTimeoutMs))
    {
        if (message->type != "STEM_PROGRESS")
            continue;
        loading = loading || message->payload["stage"].toString() == "load-model";
        if (running = loading && message->payload["stage"].toString() == "separate"; running)
            break;
    }
    ASSERT_TRUE (running) << backend->logText();

    // A second one is refused while the first runs; a cancel of another job is ignored.
    client.send ("STEM_SEPARATE", separation ("second-job", "song", standInModels(), { "drums" }));
    const auto refused = collect ("second-job", replyTimeoutMs);
    ASSERT_TRUE (refused.failed.has_value());
    EXPECT_EQ (refused.failureCode(), "invalid");
    EXPECT_EQ ((*refused.failed)["error"].toString(), "A stem separation is already in progress.");
    const auto ignored = exchangeUntilPong (client, "STEM_SEPARATE_CANCEL", jsonObject ({ { "jobId", "second-job" } }), ++fence,
                                            replyTimeoutMs, [] (const Message& m) { return m.type == "STEM_FAILED"; });
    ASSERT_TRUE (ignored.has_value());
    EXPECT_TRUE (ignored->empty()) << "a cancel naming another job ended the separation";

    const auto cancelledAt = std::chrono::steady_clock::now();
    client.send ("STEM_SEPARATE_CANCEL", jsonObject ({ { "jobId", "slow-job" } }));
    const auto cancelled = collect ("slow-job", replyTimeoutMs);
    const double cancelMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - cancelledAt).count();
    ASSERT_TRUE (cancelled.failed.has_value()) << backend->logText();
    EXPECT_EQ (cancelled.failureCode(), "cancelled");
    EXPECT_EQ ((*cancelled.failed)["error"].toString(), "Cancelled");
    EXPECT_LT (cancelMs, cancelBoundMs);
    std::cout << "cancelled " << cancelMs << " ms after the request\n";

    // Nothing half-written stays in the job's folder.
    const auto stems = backend->root().getChildFile ("cache/Quorvalen/unsaved/stems");
    for (const auto& file : stems.findChildFiles (juce::File::findFiles, true, "*"))
        ADD_FAILURE() << file.getFullPathName() << " was left behind";

    // The lane is free again at once.
    client.send ("STEM_SEPARATE", separation ("after-cancel", "song", standInModels(), { "drums" }));
    const auto after = collect ("after-cancel");
    EXPECT_TRUE (after.ready.has_value()) << after.failureCode();
    EXPECT_EQ (backend->stop(), 0) << backend->stderrText();
}

//==============================================================================
TEST_F (StemSeparationOverBridge, BestQualityWithBothRoformerPacksGivesThePacksStems)
{
    // Left 200 Hz and 8 kHz, right 150 Hz and 3 kHz. The vocal stand-in keeps
    // half of everything; the rhythm stand-in, fed the other half, keeps its
    // left channel as drums and its bins below about 1 kHz as bass. "best"
    // asks four shifted passes of the HTDemucs vocal model, which the vocal
    // pack does not make; the model folder is empty, so no stem may come
    // from HTDemucs at all.
    constexpr int samples = 3 * 44100;
    const auto tone = [] (double hz, double amplitude, int i) { return amplitude * std::sin (2 * juce::MathConstants<double>::pi * hz * i / 44100.0); };
    const auto low = [&] (int c, int i) { return c == 0 ? tone (200, 0.3, i) : tone (150, 0.25, i); };
    const auto high = [&] (int c, int i) { return c == 0 ? tone (8000, 0.2, i) : tone (3000, 0.2, i); };
    juce::AudioBuffer<float> signal (2, samples);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < samples; ++i)
            signal.setSample (c, i, (float) (low (c, i) + high (c, i)));
    const auto source = folder.folder.getChildFile ("tones.wav");
    writeWav (source, signal, 44100, 24);
    const auto emptyModels = folder.folder.getChildFile ("no-htdemucs");
    emptyModels.createDirectory();
    start();
    addItem ("song", source);

    auto payload = separation ("packs", "song", emptyModels, { "vocals", "drums", "bass", "other" }, "best");
    payload.getDynamicObject()->setProperty ("roformerModelPath", standInModels().getChildFile ("roformer_vocal_half.onnx").getFullPathName());
    payload.getDynamicObject()->setProperty ("rhythmModelPath", standInModels().getChildFile ("roformer_rhythm.onnx").getFullPathName());
    client.send ("STEM_SEPARATE", payload);
    const auto job = collect ("packs");
    ASSERT_TRUE (job.ready.has_value()) << job.failureCode() << ": " << (job.failed ? (*job.failed)["error"].toString() : "")
                                        << "\n" << backend->logText();
    bool drumsAndBass = false;
    for (const auto& p : job.progress)
        drumsAndBass = drumsAndBass || p["detail"].toString() == "drums+bass";
    EXPECT_TRUE (drumsAndBass);

    const std::function<double (int, int)> expected[] = {
        [&] (int c, int i) { return 0.5 * (low (c, i) + high (c, i)); },
        [&] (int c, int i) { return c == 0 ? 0.5 * (low (0, i) + high (0, i)) : 0.0; },
        [&] (int c, int i) { return 0.5 * low (c, i); },
        [&] (int c, int i) { return c == 0 ? -0.5 * low (0, i) : 0.5 * high (1, i); },
    };
    const auto* readyStems = (*job.ready)["stems"].getArray();
    ASSERT_TRUE (readyStems != nullptr && readyStems->size() == 4);
    for (int s = 0; s < 4; ++s)
    {
        const auto& entry = readyStems->getReference (s);
        SCOPED_TRACE (entry["stem"].toString().toStdString());
        EXPECT_EQ (entry["stem"].toString(), canonicalStemNames[s]);
        const auto written = readAudioFile (juce::File (entry["filePath"].toString()));
        ASSERT_EQ (written.getNumSamples(), samples);
        double worst = 0;  // away from the ends, where a mask that is not 1 changes the cut's splatter too
        for (int c = 0; c < 2; ++c)
            for (int i = 4096; i < samples - 4096; ++i)
                worst = std::max (worst, std::abs (written.getSample (c, i) - expected[s] (c, i)));
        EXPECT_LT (worst, 3.0e-3);
    }
    EXPECT_TRUE (juce::String (backend->logText()).contains ("drums/bass via BS-RoFormer rhythm pack (vocal-removed input)"));
    EXPECT_EQ (backend->stop(), 0) << backend->stderrText();
}

//==============================================================================
/** A separation the project changes under: the vocals come from a quick
    model, the drums from a slow one, and the change is made once the drums'
    model runs, after the vocals were written. */
class StemSeparationUnderProjectChanges : public StemSeparationOverBridge
{
protected:
    void SetUp() override
    {
        StemSeparationOverBridge::SetUp();
        writeWav (source, noiseSignal (441000), 44100, 16);
        const auto slowModel = slowStandInModel (slowModelSteps);
        models.createDirectory();
        standInModels().getChildFile ("htdemucs_ft_vocals.onnx").copyFileTo (models.getChildFile ("htdemucs_ft_vocals.onnx"));
        slowModel.copyFileTo (models.getChildFile ("htdemucs_ft_drums.onnx"));
        start();
        addItem ("a1", source);
    }

    /** Separates the item, sends the requests of `change` once the drums'
        model runs, and collects the job to its end (their answers among the
        project's messages). */
    StemJobMessages separateAndChange (const std::function<void()>& change)
    {
        client.send ("STEM_SEPARATE", separation ("job-a", "a1", models, { "vocals", "drums" }));
        bool loadingDrums = false, changed = false;
        auto job = collect ("job-a", separationTimeoutMs, [&] (const Message& message)
        {
            if (changed || message.type != "STEM_PROGRESS" || message.payload["detail"].toString() != "drums")
                return;
            loadingDrums = loadingDrums || message.payload["stage"].toString() == "load-model";
            if (loadingDrums && message.payload["stage"].toString() == "separate")
            {
                changed = true;
                change();
            }
        });
        EXPECT_TRUE (changed) << "the job ended before the drums' model ran";
        return job;
    }

    /** The answers of a type the project's messages of the job held, in order. */
    static std::vector<juce::var> answersOf (const StemJobMessages& job, const juce::String& type)
    {
        std::vector<juce::var> answers;
        for (const auto& message : job.others)
            if (message.type == type)
                answers.push_back (message.payload);
        return answers;
    }

    juce::var projectFile (const juce::File& file) { return jsonObject ({ { "filePath", file.getFullPathName() } }); }

    juce::File unsavedStems() const { return backend->root().getChildFile ("cache/Quorvalen/unsaved/stems"); }

    static juce::Array<juce::File> filesBelow (const juce::File& folder, const juce::String& pattern = "*")
    {
        return folder.findChildFiles (juce::File::findFiles, true, pattern, juce::File::FollowSymlinks::no);
    }

    /** Every stem the job reported is on disk where it said. */
    static void expectReportedFilesWhereTheySaid (const StemJobMessages& job)
    {
        for (const auto& partial : job.partials)
            EXPECT_TRUE (juce::File (partial["filePath"].toString()).existsAsFile()) << partial["filePath"].toString().toStdString();
        if (const auto* stems = job.ready ? (*job.ready)["stems"].getArray() : nullptr)
            for (const auto& stem : *stems)
                EXPECT_TRUE (juce::File (stem["filePath"].toString()).existsAsFile()) << stem["filePath"].toString().toStdString();
    }

    const juce::File source = folder.folder.getChildFile ("a1.wav");
    const juce::File models = folder.folder.getChildFile ("models-slow-drums");
};

TEST_F (StemSeparationUnderProjectChanges, OtherProjectsOpenedMeanwhileNeitherTakeNorLoseTheStems)
{
    // The unsaved project's separation runs while another project opens, is
    // saved, a new one replaces it and the other opens again.
    const auto other = folder.folder.getChildFile ("b/B.json");
    other.getParentDirectory().createDirectory();
    ASSERT_TRUE (other.replaceWithText (R"({"schemaVersion": 1, "project": {"$type": "PROJECT", "name": "B"}})"));
    const auto job = separateAndChange ([&]
    {
        client.send ("PROJECT_LOAD", projectFile (other));
        client.send ("PROJECT_SAVE", {});
        client.send ("PROJECT_NEW", {});
        client.send ("PROJECT_LOAD", projectFile (other));
    });

    ASSERT_TRUE (job.ready.has_value()) << job.failureCode() << ": " << (job.failed ? (*job.failed)["error"].toString() : "")
                                        << "\n" << backend->logText();
    ASSERT_EQ (job.partials.size(), 2u);
    const auto* stems = (*job.ready)["stems"].getArray();
    ASSERT_TRUE (stems != nullptr && stems->size() == 2);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ ((*stems)[i]["filePath"].toString(), job.partials[(size_t) i]["filePath"].toString());
    expectReportedFilesWhereTheySaid (job);
    const auto saves = answersOf (job, "PROJECT_SAVED");
    ASSERT_EQ (saves.size(), 1u);
    EXPECT_TRUE ((bool) saves[0]["ok"]);
    EXPECT_GE (answersOf (job, "PROJECT_STATE").size(), 3u) << "the changes were not all made while the job ran";

    // Neither project got the stems: the library is the frontend's to fill.
    for (const auto& message : job.others)
        EXPECT_FALSE (message.type == "PROJECT_STATE" && juce::JSON::toString (message.payload).contains ("\"stem\""))
            << "a project opened meanwhile took the stems";
    EXPECT_FALSE (other.loadFileAsString().contains ("\"stem\""));
    EXPECT_EQ (backend->stop(), 0) << backend->stderrText();
}

TEST_F (StemSeparationUnderProjectChanges, AFirstSaveMeanwhileLeavesTheJobsFolderAndItsStemsFollowTheProject)
{
    const auto saved = folder.folder.getChildFile ("saved/A.json");
    const auto job = separateAndChange ([&] { client.send ("PROJECT_SAVE_AS", projectFile (saved)); });

    ASSERT_TRUE (job.ready.has_value()) << job.failureCode() << ": " << (job.failed ? (*job.failed)["error"].toString() : "")
                                        << "\n" << backend->logText();
    const auto saves = answersOf (job, "PROJECT_SAVED");
    ASSERT_EQ (saves.size(), 1u) << "the save was not made while the job ran";
    EXPECT_TRUE ((bool) saves[0]["ok"]);
    const auto projectStems = saved.getParentDirectory().getChildFile ("stems");
    const auto* stems = (*job.ready)["stems"].getArray();
    ASSERT_TRUE (stems != nullptr && stems->size() == 2);
    for (const auto& stem : *stems)
    {
        const juce::File file (stem["filePath"].toString());
        EXPECT_TRUE (file.isAChildOf (projectStems)) << file.getFullPathName();
        EXPECT_TRUE (file.existsAsFile()) << file.getFullPathName();
        EXPECT_EQ (readAudioFile (file).getNumSamples(), 441000);
    }
    // Nothing stays behind: no stem in the temporary folder, no temporary anywhere.
    EXPECT_TRUE (filesBelow (unsavedStems()).isEmpty()) << filesBelow (unsavedStems())[0].getFullPathName();
    EXPECT_TRUE (filesBelow (saved.getParentDirectory(), "*.tmp").isEmpty());
    EXPECT_EQ (filesBelow (projectStems).size(), 2);
    EXPECT_EQ (backend->stop(), 0) << backend->stderrText();
}

TEST_F (StemSeparationUnderProjectChanges, ANewProjectMeanwhileKeepsWhatWasReportedAndACancelReportsTheWrittenStem)
{
    const auto job = separateAndChange ([&]
    {
        client.send ("PROJECT_NEW", {});
        client.send ("STEM_SEPARATE_CANCEL", jsonObject ({ { "jobId", "job-a" } }));
    });

    ASSERT_TRUE (job.failed.has_value()) << backend->logText();
    EXPECT_EQ (job.failureCode(), "cancelled") << (*job.failed)["error"].toString();
    // The vocals were written before the cancel: reported once, and kept.
    ASSERT_EQ (job.partials.size(), 1u);
    EXPECT_EQ (job.partials[0]["stem"].toString(), "vocals");
    expectReportedFilesWhereTheySaid (job);
    const auto left = filesBelow (unsavedStems());
    ASSERT_EQ (left.size(), 1) << "a drums file or a temporary was left";
    EXPECT_EQ (left[0].getFullPathName(), job.partials[0]["filePath"].toString());
    EXPECT_EQ (backend->stop(), 0) << backend->stderrText();
}

//==============================================================================
enum class ShutDownMoment
{
    modelRunning,    // the slow vocal model is running
    fifoModelOpened, // the drums model, swapped for a FIFO after the run checked it, is being opened
};

struct ShutDownCase
{
    const char* name;
    ShutDownMoment moment;
};

class StemSeparationShutDown : public StemSeparationOverBridge, public testing::WithParamInterface<ShutDownCase>
{
protected:
    /** The slow vocal model and the stand-in drums model, in a folder of their own. */
    juce::File slowVocalsAndDrums()
    {
        const auto models = modelsWithVocals ("slow-" + juce::String (slowModelSteps) + ".onnx");
        standInModels().getChildFile ("htdemucs_ft_drums.onnx").copyFileTo (models.getChildFile ("htdemucs_ft_drums.onnx"));
        return models;
    }

    /** Waits for a progress event of the stage and detail. */
    bool waitForProgress (const juce::String& stage, const juce::String& detail)
    {
        while (auto message = client.nextMessage (separationTimeoutMs))
        {
            if (message->type == "STEM_FAILED" || message->type == "STEM_READY")
                return false;
            if (message->type == "STEM_PROGRESS" && message->payload["stage"].toString() == stage
                && message->payload["detail"].toString() == detail)
                return true;
        }
        return false;
    }

    /** Starts the backend and job "job" on a 10 s song, vocals then drums,
        and returns once the slow vocals model runs; the models' folder. */
    juce::File startASeparationRunningTheVocalsModel()
    {
        const auto source = folder.folder.getChildFile ("song.wav");
        writeWav (source, noiseSignal (441000), 44100, 16);
        const auto models = slowVocalsAndDrums();
        start();
        addItem ("song", source);

        client.send ("STEM_SEPARATE", separation ("job", "song", models, { "vocals", "drums" }));
        // The slow model is loaded and running once "separate" follows "load-model".
        EXPECT_TRUE (waitForProgress ("load-model", "vocals")) << backend->logText();
        EXPECT_TRUE (waitForProgress ("separate", "vocals")) << backend->logText();
        return models;
    }

    /** Replaces the file by a FIFO no one writes: a blocking open of it never returns. */
    static void swapForFifo (const juce::File& file)
    {
        ASSERT_TRUE (file.deleteFile());
        ASSERT_EQ (::mkfifo (file.getFullPathName().toRawUTF8(), 0600), 0);
    }
};

TEST_P (StemSeparationShutDown, ASignalDuringASeparationEndsTheProcessWithCodeZero)
{
    const auto models = startASeparationRunningTheVocalsModel();
    if (HasFailure())  // the model never ran
        return;
    if (GetParam().moment == ShutDownMoment::fifoModelOpened)
    {
        swapForFifo (models.getChildFile ("htdemucs_ft_drums.onnx"));
        ASSERT_TRUE (waitForProgress ("load-model", "drums")) << backend->logText();
    }
    const auto status = backend->stop (60000);
    ASSERT_TRUE (status.has_value()) << "the backend did not end\n" << backend->threadStacks();
    EXPECT_EQ (*status, 0) << backend->stderrText();
}

INSTANTIATE_TEST_SUITE_P (Cases, StemSeparationShutDown,
                          testing::Values (ShutDownCase { "WhileAModelRuns", ShutDownMoment::modelRunning },
                                           ShutDownCase { "WhileAModelSwappedForAFifoIsOpened", ShutDownMoment::fifoModelOpened }),
                          test::rowName);

TEST_F (StemSeparationShutDown, AModelSwappedForAFifoAfterTheCheckFailsTheJobAndLeavesTheLaneFree)
{
    const auto models = startASeparationRunningTheVocalsModel();
    if (HasFailure())  // the model never ran
        return;
    const auto drums = models.getChildFile ("htdemucs_ft_drums.onnx");
    swapForFifo (drums);
    const auto failed = collect ("job");
    ASSERT_TRUE (failed.failed.has_value()) << backend->logText();
    EXPECT_EQ (failed.failureCode(), "model");
    EXPECT_EQ ((*failed.failed)["error"].toString(), "The model " + drums.getFullPathName() + " is not a regular file.");

    client.send ("STEM_SEPARATE", separation ("after", "song", standInModels(), { "drums" }));
    const auto after = collect ("after");
    EXPECT_TRUE (after.ready.has_value()) << after.failureCode();
    EXPECT_EQ (backend->stop(), 0) << backend->stderrText();
}

} // namespace
} // namespace quorvalen::test
