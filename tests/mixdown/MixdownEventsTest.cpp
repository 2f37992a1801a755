// The mixdown events as a client reads them: exact JSON text, so key order,
// absent keys and nulls all show.
#include "core/JsonWriter.h"
#include "mixdown/LoudnessAnalyser.h"
#include "mixdown/MixdownEvents.h"
#include "support/ParamNames.h"
#include "support/RecordingReplies.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorvalen
{
namespace
{
/** The one broadcast a call made, as "TYPE {json}". */
template <typename Send>
std::string sentText (Send&& send)
{
    // A recorder of its own for each call, so a test that calls this twice, as the failure test
    // does, never sees the first call's broadcast in the second's text.
    test::RecordingReplies replies;
    send (replies);
    const auto sent = replies.take();
    // Zero or several broadcasts come back as a sentence instead of an assertion. It can't equal
    // an expected "TYPE {json}" text, so the caller's comparison fails and prints the count.
    if (sent.size() != 1)
        return "expected one broadcast, got " + std::to_string (sent.size());
    return sent[0].type.toStdString() + " " + toJson (sent[0].payload, JsonLayout::oneLine);
}

struct ProgressCase
{
    const char* name;
    double percent;
    const char* expected;
};

class MixdownProgressEvent : public testing::TestWithParam<ProgressCase> {};

TEST_P (MixdownProgressEvent, SendsPercentWithinZeroToHundred)
{
    const auto& row = GetParam();
    EXPECT_EQ (sentText ([&] (Replies& r) { sendMixdownProgress (r, row.percent, "render"); }), row.expected);
}

INSTANTIATE_TEST_SUITE_P (
    Percents, MixdownProgressEvent,
    testing::Values (ProgressCase { "Above", 120.0, R"(MIXDOWN_PROGRESS {"percent": 100.0, "stage": "render"})" },
                     ProgressCase { "Below", -5.0, R"(MIXDOWN_PROGRESS {"percent": 0.0, "stage": "render"})" },
                     ProgressCase { "Within", 45.5, R"(MIXDOWN_PROGRESS {"percent": 45.5, "stage": "render"})" }),
    test::rowName);

struct DoneCase
{
    const char* name;
    // False passes a null measurement, which must leave the whole "loudness" object out;
    // `measured` and `applied` then don't show in the text.
    bool withLoudness;
    LoudnessMeasurement measured;
    AppliedLoudness applied;
    // An empty text must leave the "warning" key out altogether, not send it as "".
    const char* warning;
    const char* expected;
};

class MixdownDoneEvent : public testing::TestWithParam<DoneCase> {};

TEST_P (MixdownDoneEvent, CarriesOnlyTheKeysThatApply)
{
    const auto& row = GetParam();
    const auto text = sentText ([&] (Replies& r) {
        // The pointer refers to the test parameter itself, which outlives the call, so no copy is
        // needed.
        sendMixdownDone (r, juce::File ("/tmp/out/song.wav"), 1500.0, row.withLoudness ? &row.measured : nullptr,
                         row.applied, row.warning);
    });
    EXPECT_EQ (text, row.expected);
}

// JSON has no number for infinity, so such a level has to reach the client as null.
constexpr double minusInfinity = -std::numeric_limits<double>::infinity();

// The silent row gives a finite 0.0 as its integrated loudness and still expects null, so null
// there can't depend on the value being infinite. The last row feeds the largest 64-bit clipped
// count and expects 2147483647, the largest 32-bit one. Its other fractions, such as -14.25 and
// 1.25, are exact in binary, so the text holds no rounding.
INSTANTIATE_TEST_SUITE_P (
    Payloads, MixdownDoneEvent,
    testing::Values (
        DoneCase { "LoudnessOffNoWarning", false, {}, {}, "",
                   R"(MIXDOWN_DONE {"filePath": "/tmp/out/song.wav", "durationMs": 1500.0})" },
        DoneCase { "WarningOnly", false, {}, {}, "Metadata could not be applied; the audio was exported without tags.",
                   R"(MIXDOWN_DONE {"filePath": "/tmp/out/song.wav", "durationMs": 1500.0, )"
                   R"("warning": "Metadata could not be applied; the audio was exported without tags."})" },
        DoneCase { "SilentMeasurementIsNull", true, { 0.0, minusInfinity, true, false, 0 }, {}, "",
                   R"(MIXDOWN_DONE {"filePath": "/tmp/out/song.wav", "durationMs": 1500.0, "loudness": )"
                   R"({"integratedLufs": null, "truePeakDbtp": null, "silent": true, "unmeasurable": false, )"
                   R"("gatedBlockCount": 0, "appliedGainDb": 0.0, "limitedByTruePeak": false, )"
                   R"("pass2ClippedSamples": 0, "pass2PostGainPeak": 0.0}})" },
        DoneCase { "NormalisedClippedCountClamped", true, { -14.25, -1.5, false, false, 37 },
                   { 3.5, true, std::numeric_limits<juce::int64>::max(), 1.25 }, "",
                   R"(MIXDOWN_DONE {"filePath": "/tmp/out/song.wav", "durationMs": 1500.0, "loudness": )"
                   R"({"integratedLufs": -14.25, "truePeakDbtp": -1.5, "silent": false, "unmeasurable": false, )"
                   R"("gatedBlockCount": 37, "appliedGainDb": 3.5, "limitedByTruePeak": true, )"
                   R"("pass2ClippedSamples": 2147483647, "pass2PostGainPeak": 1.25}})" }),
    test::rowName);

struct CodeCase
{
    const char* name;
    // A plain int rather than the enum, so that rows can hold values such as 9 and -1, which must
    // fall back to "invalid".
    int value;
    const char* expected;
};

class MixdownFailureCodeName : public testing::TestWithParam<CodeCase> {};

TEST_P (MixdownFailureCodeName, GoesOutAsItsWireText)
{
    const auto& row = GetParam();
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ (mixdownFailureCodeName (static_cast<MixdownFailureCode> (row.value)), row.expected);
}

INSTANTIATE_TEST_SUITE_P (Codes, MixdownFailureCodeName,
                          testing::Values (CodeCase { "Cancelled", 0, "cancelled" }, CodeCase { "Io", 1, "io" },
                                           CodeCase { "Decode", 2, "decode" }, CodeCase { "Encode", 3, "encode" },
                                           CodeCase { "Rejected", 4, "invalid" }, CodeCase { "Beyond", 9, "invalid" },
                                           CodeCase { "Negative", -1, "invalid" }),
                          test::rowName);

TEST (MixdownFailedEvent, RejectionAndReportedFailureCarryCodeAndText)
{
    // Set up before the calls, so that the line logged by the failure report is there to count at
    // the end.
    test::TestLog log;
    EXPECT_EQ (sentText ([] (Replies& r) { sendMixdownRejected (r, "MIXDOWN_START requires outputPath."); }),
               R"(MIXDOWN_FAILED {"code": "invalid", "error": "MIXDOWN_START requires outputPath."})");
    EXPECT_EQ (sentText ([] (Replies& r) { reportMixdownFailure (r, MixdownFailureCode::io, "Disk gone"); }),
               R"(MIXDOWN_FAILED {"code": "io", "error": "Disk gone"})");
    // Exactly one line: a failure logged twice fails here as surely as one not logged.
    EXPECT_EQ (log.count ({ "WARN", "mixdown", "fail code=io msg=Disk gone" }), 1);
}

TEST (MixdownRequest, DefaultsToSixteenBitWavWithoutLoudness)
{
    const MixdownRequest request;
    EXPECT_EQ (request.sampleRate, 44100);
    EXPECT_EQ (request.format, MixdownFormat::wav);
    EXPECT_EQ (request.bitDepth, 16);
    EXPECT_TRUE (request.dither);
    EXPECT_EQ (request.loudnessMode, LoudnessMode::off);
    EXPECT_EQ (request.targetLufs, -14.0);
    EXPECT_EQ (request.ceilingDbtp, -1.0);
    EXPECT_EQ (request.bitrateKbps, 192);
    EXPECT_TRUE (request.metadata.isEmpty());
    // A single filled field is enough to make the metadata non-empty, even one as minor as the
    // comment.
    ExportMetadata onlyComment;
    onlyComment.comment = "c";
    EXPECT_FALSE (onlyComment.isEmpty());
}
} // namespace
} // namespace quorvalen
