#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{
class Replies;
class RecordingSessionController;
struct RecordSessionSnapshot;
enum class RecordStatus;
struct RecordedTake;

/** The status as "RECORD_SESSION_STATE" names it: "idle", "countIn",
    "recording", "finalising", "review", "error". */
const char* recordStatusName (RecordStatus status);

/** "RECORD_SESSION_STATE": the whole session, keys in a fixed order;
    countInBarsRemaining only during a count-in, errorCode and error only
    when set. */
juce::var buildRecordSessionStatePayload (const RecordSessionSnapshot& snapshot);

/** "RECORD_RECORDING_READY": the take in review; musicalBeats only when it has a whole number of beats. */
juce::var buildRecordingReadyPayload (const RecordedTake& take);

/** Each sends only while a session is open. Thread: message. */
void broadcastRecordSessionState (Replies& replies, const RecordingSessionController& recorder);
void broadcastRecordInputLevel (Replies& replies, const RecordingSessionController& recorder, float peakL, float peakR);

} // namespace quorvalen
