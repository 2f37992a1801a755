/*
 * Turns session snapshots and recorded takes into the payloads the frontend receives, and sends
 * the session's state and input levels. The builders only read the struct they are given and
 * return a new object, so they can be called without a session. The two broadcast functions ask
 * the controller whether a session is open before they build anything. The payload of a take in
 * review is only built here; its callers send it.
 */
#include "recording/RecordSessionMessages.h"

#include "core/Replies.h"
#include "recording/RecordingSessionController.h"

#include <limits>

namespace quorvalen
{
namespace
{
juce::var inputPayload (const std::optional<CaptureDeviceInfo>& device)
{
    // Without a device the result is a void var, so the "input" key is still there but holds no
    // object.
    if (! device)
        return {};
    auto* input = new juce::DynamicObject();
    input->setProperty ("typeName", device->typeName);
    input->setProperty ("deviceName", device->deviceName);
    juce::Array<juce::var> names;
    for (const auto& name : device->channelNames)
        names.add (name);
    input->setProperty ("channelNames", names);
    input->setProperty ("sampleRate", device->sampleRate);
    input->setProperty ("inputLatencyMs", device->inputLatencyMs);
    return juce::var (input);
}

int asInt32 (int64_t count)
{
    // Sample counts are 64-bit while the payload carries an int. A count beyond the range stays at
    // its limit: 3000000000 is sent as 2147483647 instead of wrapping to a negative number.
    return (int) juce::jlimit<int64_t> (std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), count);
}
} // namespace

const char* recordStatusName (RecordStatus status)
{
    // There is no default case, so a compiler that checks enum switches can point out a new status
    // without a name. A value outside the enumerators falls through to "error" below.
    switch (status)
    {
        case RecordStatus::idle: return "idle";
        case RecordStatus::countIn: return "countIn";
        case RecordStatus::recording: return "recording";
        case RecordStatus::finalising: return "finalising";
        case RecordStatus::review: return "review";
        case RecordStatus::error: return "error";
    }
    return "error";
}

juce::var buildRecordSessionStatePayload (const RecordSessionSnapshot& s)
{
    auto* p = new juce::DynamicObject();
    p->setProperty ("protocolVersion", 1);
    p->setProperty ("sessionId", s.sessionId);
    p->setProperty ("status", recordStatusName (s.status));
    p->setProperty ("input", inputPayload (s.device));
    p->setProperty ("firstChannel", s.firstChannel);
    p->setProperty ("channelCount", s.channelCount);
    p->setProperty ("countInBars", s.countInBars);
    p->setProperty ("clickEnabled", s.clickEnabled);
    juce::Array<juce::var> backing;
    for (const auto& id : s.backingTrackIds)
        backing.add (id);
    p->setProperty ("backingTrackIds", backing);
    p->setProperty ("backingGain", s.backingGain);
    p->setProperty ("inputGainDb", s.inputGainDb);
    p->setProperty ("recordingMode", s.recordingMode);
    p->setProperty ("monitorEnabled", s.monitorEnabled);
    p->setProperty ("monitorAvailable", s.monitorAvailable);
    p->setProperty ("cleanupEnabled", s.cleanupEnabled);
    p->setProperty ("windowMode", s.windowMode);
    p->setProperty ("hasSelection", s.hasSelection);
    p->setProperty ("anchorMs", s.anchorMs);
    p->setProperty ("latencyMs", s.latencyMs);
    // An open-ended window keeps this key with a void value, whereas countInBarsRemaining is left
    // out entirely when it has no value. A reader has to handle both.
    p->setProperty ("windowEndMs", s.windowEndMs ? juce::var (*s.windowEndMs) : juce::var());
    if (s.countInBarsRemaining)
        p->setProperty ("countInBarsRemaining", *s.countInBarsRemaining);
    p->setProperty ("recordedMs", s.recordedMs);
    p->setProperty ("droppedSamples", asInt32 (s.droppedSamples));
    if (s.errorCode.isNotEmpty())
        p->setProperty ("errorCode", s.errorCode);
    if (s.error.isNotEmpty())
        p->setProperty ("error", s.error);
    return juce::var (p);
}

juce::var buildRecordingReadyPayload (const RecordedTake& take)
{
    auto* p = new juce::DynamicObject();
    p->setProperty ("protocolVersion", 1);
    p->setProperty ("sessionId", take.sessionId);
    p->setProperty ("recordingId", take.recordingId);
    // Path, channel count and peaks come from the form now in use. Switching a mono take to its
    // stereo copy swaps the form and sends this payload again, with the same recordingId but
    // another file and 2 channels.
    p->setProperty ("filePath", take.form.filePath);
    p->setProperty ("suggestedName", take.suggestedName);
    p->setProperty ("durationMs", take.durationMs);
    p->setProperty ("sampleRate", take.sampleRate);
    p->setProperty ("channelCount", take.form.channelCount);
    // Tells a mono take copied to 2 channels from one recorded in 2, which channelCount alone
    // cannot.
    p->setProperty ("stereoDuplicated", take.stereoDuplicated);
    p->setProperty ("anchorMs", take.anchorMs);
    p->setProperty ("preRollMs", take.preRollMs);
    // Tempo and beat anchor are sent even when the take is not musical; the "musical" flag tells
    // whether to use them.
    p->setProperty ("bpm", take.bpm);
    p->setProperty ("beatAnchorSec", take.beatAnchorSec);
    if (take.musicalBeats)
        p->setProperty ("musicalBeats", *take.musicalBeats);
    p->setProperty ("musical", take.musical);
    p->setProperty ("cachePath", take.form.cachePath);
    p->setProperty ("peakCount", take.form.peakCount);
    p->setProperty ("peaksPerSecond", take.form.peaksPerSecond);
    p->setProperty ("latencyOffsetMs", take.latencyOffsetMs);
    p->setProperty ("driftPpm", take.driftPpm);
    p->setProperty ("droppedSamples", asInt32 (take.droppedSamples));
    p->setProperty ("hitLengthCap", take.hitLengthCap);
    return juce::var (p);
}

void broadcastRecordSessionState (Replies& replies, const RecordingSessionController& recorder)
{
    // The check happens at sending, so a caller may broadcast right after closing: with no session
    // left, nothing goes out.
    if (recorder.hasSession())
        replies.broadcast ("RECORD_SESSION_STATE", buildRecordSessionStatePayload (recorder.getState()));
}

void broadcastRecordInputLevel (Replies& replies, const RecordingSessionController& recorder, float peakL, float peakR)
{
    if (! recorder.hasSession())
        return;
    auto* p = new juce::DynamicObject();
    // The id lets a receiver drop levels that belong to a session it has already left.
    p->setProperty ("sessionId", recorder.currentSessionId());
    p->setProperty ("peakL", peakL);
    p->setProperty ("peakR", peakR);
    replies.broadcast ("RECORD_INPUT_LEVEL", juce::var (p));
}

} // namespace quorvalen
