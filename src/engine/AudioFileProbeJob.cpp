#include "engine/AudioFileProbeJob.h"

#include "core/Replies.h"
#include "core/Logger.h"
#include "core/PoolJob.h"
#include "engine/AudioFileReader.h"

#include <juce_events/juce_events.h>

#include <algorithm>

namespace quorvalen
{
namespace
{
/** True once the probe's time budget, counted from now, is spent, or when `shouldExit` says so. */
std::function<bool()> withinProbeBudget (std::function<bool()> shouldExit)
{
    const auto deadlineMs = juce::Time::getMillisecondCounterHiRes() + probeTimeBudgetMs;
    return [deadlineMs, shouldExit = std::move (shouldExit)]
    { return juce::Time::getMillisecondCounterHiRes() > deadlineMs || (shouldExit && shouldExit()); };
}

void completeProbe (Replies& replies, const juce::String& requestId, const juce::String& filePath,
                    const AudioFileProbeResult& result)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (result.ok)
        logMessage (logInfo, "bridge", "probe ok id=" + clientText (requestId) + " path=" + clientText (filePath) + " sampleRate="
                                           + juce::String (result.sampleRateHz) + "Hz ch=" + juce::String (result.channelCount)
                                           + " lengthSamples=" + juce::String (result.lengthSamples));
    else
        logMessage (logWarn, "bridge", "probe fail id=" + clientText (requestId) + " path=" + clientText (filePath) + " (reader="
                                           + (result.readerOpened ? "ok" : "null") + ")");

    replies.broadcast ("AUDIO_FILE_PROBED", buildAudioFileProbedPayload (requestId, filePath, result));
}
} // namespace

std::unique_ptr<juce::AudioFormatReader> openProbeReader (juce::AudioFormatManager& formats, const juce::File& file,
                                                          std::function<bool()> shouldExit)
{
    // Only the formats claiming the file's extension get a try: a decoder
    // trying its luck on another format's bytes could find a frame in them.
    return openAudioFileReader (formats, file, { FormatSearch::byExtension, withinProbeBudget (std::move (shouldExit)) });
}

AudioFileProbeResult describeProbedReader (juce::AudioFormatReader* reader)
{
    AudioFileProbeResult result;
    if (reader == nullptr)
        return result;

    result.readerOpened = true;
    // A header may claim more than its file holds: the length is what it can.
    const auto lengthSamples = std::min (reader->lengthInSamples, samplesTheFileCanHold (*reader));
    result.ok = reader->sampleRate > 0.0 && lengthSamples > 0;
    if (! result.ok)
        return result;

    result.sampleRateHz = (int) reader->sampleRate;
    result.channelCount = (int) reader->numChannels;
    result.lengthSamples = lengthSamples;
    result.durationMs = (double) lengthSamples / reader->sampleRate * 1000.0;
    return result;
}

AudioFileProbeResult probeAudioFile (juce::AudioFormatManager& formats, const juce::File& file,
                                     const DecodedCopyFinder& findDecodedCopy, std::function<bool()> shouldExit)
{
    // The decode has a budget of its own, and so has each header read after it:
    // a long MP3 whose decode is cut short is still described by its own header.
    if (findDecodedCopy && file.hasFileExtension ("mp3"))
        if (const auto copy = findDecodedCopy (file, withinProbeBudget (shouldExit)); copy != juce::File())
            if (const auto reader = openProbeReader (formats, copy, shouldExit))
                if (const auto result = describeProbedReader (reader.get()); result.ok)
                    return result;

    const auto reader = openProbeReader (formats, file, std::move (shouldExit));
    return describeProbedReader (reader.get());
}

juce::var buildAudioFileProbedPayload (const juce::String& requestId, const juce::String& filePath,
                                       const AudioFileProbeResult& result)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("requestId", requestId);
    payload->setProperty ("filePath", filePath);
    payload->setProperty ("ok", result.ok);
    if (result.ok)
    {
        payload->setProperty ("sampleRate", result.sampleRateHz);
        payload->setProperty ("channelCount", result.channelCount);
        payload->setProperty ("durationMs", result.durationMs);
    }
    else
    {
        payload->setProperty ("error", "could not decode header for " + filePath);
    }
    return juce::var (payload);
}

void queueAudioFileProbe (juce::ThreadPool& pool, const juce::String& requestId, const juce::String& filePath,
                          juce::AudioFormatManager& formats, Replies& replies, DecodedCopyFinder findDecodedCopy)
{
    PoolJob job;
    job.name = "audio-file-probe";
    job.logTag = "bridge";
    job.failureText = "probe id=" + clientText (requestId) + " path=" + clientText (filePath) + " threw";
    job.work = [requestId, filePath, &formats, &replies, findDecodedCopy] (const JobContext& context)
    {
        // A relative path names no file the frontend could mean (and juce::File rejects it).
        AudioFileProbeResult result;
        if (juce::File::isAbsolutePath (filePath))
            result = probeAudioFile (formats, juce::File (filePath), findDecodedCopy, context.stopCheck());
        context.deliver ([&replies, requestId, filePath, result] { completeProbe (replies, requestId, filePath, result); });
    };
    job.onFailure = [requestId, filePath, &replies] (const JobContext& context)
    { context.deliver ([&replies, requestId, filePath] { completeProbe (replies, requestId, filePath, {}); }); };
    runPoolJob (pool, std::move (job), JobRecipients (replies));
}

} // namespace quorvalen
