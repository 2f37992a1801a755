#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <memory>

namespace quorvalen
{
class Replies;

/** What a probe found out about a file's header. */
struct AudioFileProbeResult
{
    bool readerOpened = false;
    bool ok = false;  // a reader with a rate and a length above 0
    int sampleRateHz = 0;
    int channelCount = 0;
    juce::int64 lengthSamples = 0;
    double durationMs = 0.0;
};

/** A reader for the file through the format manager (whose format list is
    fixed), or null. Thread: any. */
std::unique_ptr<juce::AudioFormatReader> openProbeReader (juce::AudioFormatManager& formats, const juce::File& file);

/** Thread: any. */
AudioFileProbeResult describeProbedReader (const juce::AudioFormatReader* reader);

/** The "AUDIO_FILE_PROBED" payload. */
juce::var buildAudioFileProbedPayload (const juce::String& requestId, const juce::String& filePath,
                                       const AudioFileProbeResult& result);

/** "AUDIO_FILE_PROBE" on a pool thread: opens the reader, then posts the reply
    to the message thread, where the reader is described, logged and freed.
    The format manager and the replies outlive the pool's jobs. */
class AudioFileProbeJob : public juce::ThreadPoolJob
{
public:
    AudioFileProbeJob (juce::String requestId, juce::String filePath, juce::AudioFormatManager& formats,
                       Replies& replies);

    JobStatus runJob() override;

private:
    const juce::String requestId, filePath;
    juce::AudioFormatManager& formats;
    Replies& replies;
};

} // namespace quorvalen
