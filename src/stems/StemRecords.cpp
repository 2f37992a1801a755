/*
 * Turns the records of a separation into the payloads the frontend receives, and failure codes
 * into their wire names. Each payload starts from the same base with the job's id and, for a clip,
 * the clip's; each builder then adds its own fields. The functions keep no state between calls.
 */
#include "stems/StemRecords.h"

namespace quorvalen
{
namespace
{
juce::DynamicObject::Ptr startPayload (const juce::String& jobId, const juce::String& clipId)
{
    juce::DynamicObject::Ptr payload = new juce::DynamicObject();
    payload->setProperty ("jobId", jobId);
    // For a library item the field is left out altogether, not sent as an empty string, so a
    // reader can tell the two cases apart by its presence.
    if (clipId.isNotEmpty())
        payload->setProperty ("clipId", clipId);
    return payload;
}

// Used for "STEM_PARTIAL" and for each entry of "STEM_READY", so a stem has the same fields in
// both; a field added here appears in both.
void setResultFields (juce::DynamicObject& object, const StemResultFile& result)
{
    object.setProperty ("stem", result.stem);
    object.setProperty ("filePath", result.filePath);
    object.setProperty ("sampleRate", result.sampleRate);
    object.setProperty ("durationMs", result.durationMs);
    object.setProperty ("channelCount", result.channelCount);
}
} // namespace

const char* stemFailureCodeName (StemFailureCode code) noexcept
{
    // There is no default case, so a compiler that checks enum switches can point out a newly
    // added code. A value that matches no case also ends as "invalid".
    switch (code)
    {
        case StemFailureCode::cancelled: return "cancelled";
        case StemFailureCode::model:     return "model";
        case StemFailureCode::decode:    return "decode";
        case StemFailureCode::inference: return "inference";
        case StemFailureCode::io:        return "io";
        case StemFailureCode::invalid:   break;
    }
    return "invalid";
}

bool isStemRequested (const StemSeparationRequest& request, const juce::String& stem)
{
    // An empty selection means every stem, not none.
    if (request.stems.empty())
        return true;
    for (const auto& wanted : request.stems)
        if (wanted == stem)
            return true;
    return false;
}

juce::var buildStemProgressPayload (const juce::String& jobId, const juce::String& clipId, const juce::String& stage,
                                    double percent, const juce::String& detail)
{
    auto payload = startPayload (jobId, clipId);
    payload->setProperty ("stage", stage);
    // A value slightly outside the range, such as 100.4 from rounding, is sent as 100.
    payload->setProperty ("percent", juce::jlimit (0.0, 100.0, percent));
    if (detail.isNotEmpty())
        payload->setProperty ("detail", detail);
    return payload.get();
}

juce::var buildStemPartialPayload (const juce::String& jobId, const juce::String& clipId, const juce::String& sourceName,
                                   const StemResultFile& result)
{
    auto payload = startPayload (jobId, clipId);
    payload->setProperty ("sourceName", sourceName);
    setResultFields (*payload, result);
    return payload.get();
}

juce::var buildStemReadyPayload (const juce::String& jobId, const juce::String& clipId, const juce::String& sourceName,
                                 const std::vector<StemResultFile>& results)
{
    auto payload = startPayload (jobId, clipId);
    payload->setProperty ("sourceName", sourceName);
    juce::Array<juce::var> stems;
    for (const auto& result : results)
    {
        // A new object for each stem is needed because a var holds a reference to it and makes no
        // copy; one object used again would make every entry show the last stem.
        juce::DynamicObject::Ptr entry = new juce::DynamicObject();
        setResultFields (*entry, result);
        stems.add (entry.get());
    }
    payload->setProperty ("stems", stems);
    return payload.get();
}

juce::var buildStemFailedPayload (const juce::String& jobId, const juce::String& clipId, StemFailureCode code,
                                  const juce::String& error)
{
    auto payload = startPayload (jobId, clipId);
    payload->setProperty ("code", stemFailureCodeName (code));
    payload->setProperty ("error", error);
    return payload.get();
}

} // namespace quorvalen
