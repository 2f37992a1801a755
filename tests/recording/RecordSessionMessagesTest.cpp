// The recorder keeps its status as an enum; the frontend reads it as text in
// "RECORD_SESSION_STATE", so each state must keep the name the frontend knows.
#include "recording/RecordSessionMessages.h"
#include "recording/RecordingSessionController.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
struct StatusRow
{
    const char* name;
    RecordStatus status;
    const char* wireText;
};

class RecordSessionStateStatus : public testing::TestWithParam<StatusRow>
{
};

TEST_P (RecordSessionStateStatus, IsSentUnderTheNameTheFrontendKnows)
{
    RecordSessionSnapshot snapshot;
    snapshot.sessionId = "s1";
    snapshot.status = GetParam().status;
    const auto payload = buildRecordSessionStatePayload (snapshot);
    EXPECT_EQ (payload.getProperty ("status", {}).toString(), GetParam().wireText);
}

INSTANTIATE_TEST_SUITE_P (States, RecordSessionStateStatus, testing::Values (
    StatusRow { "Idle", RecordStatus::idle, "idle" },
    StatusRow { "CountIn", RecordStatus::countIn, "countIn" },
    StatusRow { "Recording", RecordStatus::recording, "recording" },
    StatusRow { "Finalising", RecordStatus::finalising, "finalising" },
    StatusRow { "Review", RecordStatus::review, "review" },
    StatusRow { "Error", RecordStatus::error, "error" }),
    test::rowName);

TEST (RecordSessionState, StartsIdle)
{
    EXPECT_EQ (buildRecordSessionStatePayload ({}).getProperty ("status", {}).toString(), "idle");
}

} // namespace
} // namespace quorvalen
