// What a "SCRATCH_BACKING_PREPARE" payload must hold to be taken, field by
// field, each case beside a valid request that differs from it in one key.
#include "scratch/ScratchBackingRequest.h"

#include <gtest/gtest.h>

#include <optional>

namespace quorvalen
{
namespace
{
// The table below fills this aggregate by position, so the order of the fields is part of every
// case. The trailing defaults let a refused case stop after its duration.
struct BackingRequestCase
{
    const char* name;
    const char* json;
    // An engaged zero is not the same as none: "ToTheLastClip" holds 0 and must be taken, while
    // std::nullopt expects a refusal.
    std::optional<int> durationSec;  // none: malformed
    BackingStartAnchor anchor = BackingStartAnchor::arrangement;
    // Compared, like the anchor, only when the request is taken; repeats count, so ["t1","t1"]
    // expects 2.
    int trackCount = 1;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// case type. Without it a failure would print the struct's raw bytes instead of the case's name.
void PrintTo (const BackingRequestCase& c, std::ostream* os)
{
    *os << c.name;
}

class ScratchBackingRequestParse : public testing::TestWithParam<BackingRequestCase>
{
};

TEST_P (ScratchBackingRequestParse, TakesOnlyWhatEveryRuleAllows)
{
    const auto& c = GetParam();
    const auto payload = juce::JSON::parse (c.json);
    // Keeps a typo in an accepted case's JSON from looking like a refusal by the parser. Refused
    // cases are exempt, since "NotAnObject" is an array on purpose.
    ASSERT_TRUE (payload.isObject() || ! c.durationSec) << "the case's JSON does not parse";
    const auto parsed = parseScratchBackingRequest (payload);
    // Fatal on a mismatch, because the lines below dereference both optionals: past this point
    // they are either both engaged or both empty.
    ASSERT_EQ (parsed.has_value(), c.durationSec.has_value());
    if (! parsed)
        return;
    // The same id that BACKING_REQUEST writes into its payloads; an accepted case spelled out by
    // hand would need it too.
    EXPECT_EQ (parsed->sessionId, "s1");
    EXPECT_EQ (parsed->durationSec, *c.durationSec);
    EXPECT_EQ (parsed->startAnchor, c.anchor);
    EXPECT_EQ (parsed->trackIds.size(), c.trackCount);
}

// Joins adjacent string literals, so the argument must itself be a literal, with no comma at its
// end. Cases that vary the version or the session write out their whole JSON instead.
#define BACKING_REQUEST(rest) \
    "{\"protocolVersion\":1,\"sessionId\":\"s1\"," rest "}"

// Fractions are cut toward zero before the duration is judged: 60.7 gives 60 and -0.5 gives 0,
// both taken, but 59.9 gives 59 and is refused, not rounded up to 60. 1e300 fits no int and
// expects a refusal too. The lambda turns each case's name into part of the test's name, so names
// must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P (
    Fields, ScratchBackingRequestParse,
    testing::Values (
        BackingRequestCase { "Valid", BACKING_REQUEST ("\"trackIds\":[\"t1\"],\"startAnchor\":\"arrangement\",\"durationSec\":60"), 60 },
        BackingRequestCase { "ToTheLastClip", BACKING_REQUEST ("\"trackIds\":[\"t1\"],\"startAnchor\":\"playhead\",\"durationSec\":0"), 0, BackingStartAnchor::playhead },
        BackingRequestCase { "HundredTwentyAsFloat", BACKING_REQUEST ("\"trackIds\":[\"t1\"],\"startAnchor\":\"arrangement\",\"durationSec\":120.0"), 120 },
        BackingRequestCase { "TruncatedDown", BACKING_REQUEST ("\"trackIds\":[\"t1\"],\"startAnchor\":\"arrangement\",\"durationSec\":60.7"), 60 },
        BackingRequestCase { "NegativeFractionIsZero", BACKING_REQUEST ("\"trackIds\":[\"t1\"],\"startAnchor\":\"arrangement\",\"durationSec\":-0.5"), 0 },
        BackingRequestCase { "TruncatedBelowSixty", BACKING_REQUEST ("\"trackIds\":[\"t1\"],\"startAnchor\":\"arrangement\",\"durationSec\":59.9"), std::nullopt },
        BackingRequestCase { "Thirty", BACKING_REQUEST ("\"trackIds\":[\"t1\"],\"startAnchor\":\"arrangement\",\"durationSec\":30"), std::nullopt },
        BackingRequestCase { "Huge", BACKING_REQUEST ("\"trackIds\":[\"t1\"],\"startAnchor\":\"arrangement\",\"durationSec\":1e300"), std::nullopt },
        BackingRequestCase { "DurationAsText", BACKING_REQUEST ("\"trackIds\":[\"t1\"],\"startAnchor\":\"arrangement\",\"durationSec\":\"60\""), std::nullopt },
        BackingRequestCase { "DurationAsBoolean", BACKING_REQUEST ("\"trackIds\":[\"t1\"],\"startAnchor\":\"arrangement\",\"durationSec\":false"), std::nullopt },
        BackingRequestCase { "DurationMissing", BACKING_REQUEST ("\"trackIds\":[\"t1\"],\"startAnchor\":\"arrangement\""), std::nullopt },
        BackingRequestCase { "AnchorInOtherCase", BACKING_REQUEST ("\"trackIds\":[\"t1\"],\"startAnchor\":\"Playhead\",\"durationSec\":60"), std::nullopt },
        BackingRequestCase { "AnchorMissing", BACKING_REQUEST ("\"trackIds\":[\"t1\"],\"durationSec\":60"), std::nullopt },
        BackingRequestCase { "NoTracks", BACKING_REQUEST ("\"trackIds\":[],\"startAnchor\":\"arrangement\",\"durationSec\":60"), 60, BackingStartAnchor::arrangement, 0 },
        BackingRequestCase { "TrackRepeated", BACKING_REQUEST ("\"trackIds\":[\"t1\",\"t1\"],\"startAnchor\":\"arrangement\",\"durationSec\":60"), 60, BackingStartAnchor::arrangement, 2 },
        BackingRequestCase { "TracksMissing", BACKING_REQUEST ("\"startAnchor\":\"arrangement\",\"durationSec\":60"), std::nullopt },
        BackingRequestCase { "TracksNotAnArray", BACKING_REQUEST ("\"trackIds\":\"t1\",\"startAnchor\":\"arrangement\",\"durationSec\":60"), std::nullopt },
        BackingRequestCase { "AnEmptyTrackId", BACKING_REQUEST ("\"trackIds\":[\"t1\",\"\"],\"startAnchor\":\"arrangement\",\"durationSec\":60"), std::nullopt },
        BackingRequestCase { "ANumberAsTrackId", BACKING_REQUEST ("\"trackIds\":[\"t1\",2],\"startAnchor\":\"arrangement\",\"durationSec\":60"), std::nullopt },
        BackingRequestCase { "EmptySession", "{\"protocolVersion\":1,\"sessionId\":\"\",\"trackIds\":[],\"startAnchor\":\"arrangement\",\"durationSec\":60}", std::nullopt },
        BackingRequestCase { "VersionTwo", "{\"protocolVersion\":2,\"sessionId\":\"s1\",\"trackIds\":[],\"startAnchor\":\"arrangement\",\"durationSec\":60}", std::nullopt },
        BackingRequestCase { "VersionAsText", "{\"protocolVersion\":\"1\",\"sessionId\":\"s1\",\"trackIds\":[],\"startAnchor\":\"arrangement\",\"durationSec\":60}", std::nullopt },
        BackingRequestCase { "NotAnObject", "[1]", std::nullopt }),
    [] (const testing::TestParamInfo<BackingRequestCase>& info) { return std::string (info.param.name); });

#undef BACKING_REQUEST

} // namespace
} // namespace quorvalen
