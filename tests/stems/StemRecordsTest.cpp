/*
 * Calls the builders of the stem messages directly with plain values and reads the returned JSON
 * back by key, so no backend or model is involved. Optional fields are checked for being absent,
 * not merely empty, and failure codes for the names they are sent under. The last test covers how
 * a request's stem list decides which stems are wanted.
 */
#include "stems/StemRecords.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
TEST (StemMessages, ClampThePercentAndLeaveOutAnEmptyDetailAndClipId)
{
    struct Case { double percent, sent; const char* detail; };
    // 140 is sent as 100 and -3 as 0, while 42.5 lies inside the range and passes through
    // unrounded.
    for (const auto& c : { Case { 140, 100, "" }, Case { -3, 0, "vocals" }, Case { 42.5, 42.5, "gpu-fallback" } })
    {
        const auto payload = buildStemProgressPayload ("j1", "", "separate", c.percent, c.detail);
        EXPECT_DOUBLE_EQ ((double) payload["percent"], c.sent);
        EXPECT_FALSE (payload.hasProperty ("clipId"));
        EXPECT_EQ (payload.hasProperty ("detail"), juce::String (c.detail).isNotEmpty());
    }
}

TEST (StemMessages, CarryTheClipIdOnlyWhenTheJobHasOne)
{
    const StemResultFile result { "bass", "/s/a - bass.wav", 44100, 1500, 2 };
    const std::vector<juce::var> withoutClip = {
        buildStemPartialPayload ("j", "", "Song", result), buildStemReadyPayload ("j", "", "Song", { result }),
        buildStemFailedPayload ("j", "", StemFailureCode::io, "x"), buildStemProgressPayload ("j", "", "write", 100, "") };
    for (const auto& payload : withoutClip)
        EXPECT_FALSE (payload.hasProperty ("clipId")) << juce::JSON::toString (payload, true);

    const auto ready = buildStemReadyPayload ("j", "c7", "Song", { result, result });
    EXPECT_EQ (ready["clipId"].toString(), "c7");
    ASSERT_EQ (ready["stems"].size(), 2);
    EXPECT_EQ (ready["stems"][0]["stem"].toString(), "bass");
    // A count sent as a double would still convert to 2, so the type itself is checked.
    EXPECT_TRUE (ready["stems"][1]["channelCount"].isInt());
    EXPECT_DOUBLE_EQ ((double) ready["stems"][1]["durationMs"], 1500);
}

TEST (StemMessages, NameEveryFailureCode)
{
    EXPECT_EQ (buildStemFailedPayload ("j", "c", StemFailureCode::cancelled, "Cancelled")["code"].toString(), "cancelled");
    // 17 has no code of its own and must still give a name, the same "invalid" as 5.
    const std::pair<int, const char*> names[] = { { 0, "cancelled" }, { 1, "model" }, { 2, "decode" }, { 3, "inference" },
                                                  { 4, "io" }, { 5, "invalid" }, { 17, "invalid" } };
    for (const auto& [value, name] : names)
        EXPECT_STREQ (stemFailureCodeName ((StemFailureCode) value), name) << value;
}

TEST (StemRequest, WantsEveryStemWhenItNamesNone)
{
    StemSeparationRequest request;
    EXPECT_TRUE (isStemRequested (request, "other"));
    request.stems = { "vocals", "bass" };
    EXPECT_TRUE (isStemRequested (request, "bass"));
    EXPECT_FALSE (isStemRequested (request, "drums"));
    // Names match by case, so a capital makes it a stem the list does not hold.
    EXPECT_FALSE (isStemRequested (request, "Vocals"));
}
} // namespace
} // namespace quorvalen
