#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <vector>

namespace quorvalen
{

/** A raw capture a killed process left, now a take under its own name. */
struct RecoveredTake
{
    juce::File file;
    juce::String name;
    double durationMs = 0.0;
    double sampleRate = 0.0;
    int channelCount = 0;
};

/** Finishes, as they were captured, the raw captures ("capture-*.wav") in
    `folder` that no writer claims (RecordingWriter::isCaptureClaimed): each
    one's WAV header is brought up to every whole frame the file holds (a
    writer updates it once a second, so a killed one leaves it behind its
    audio), flushed, and the file renamed, never replacing one, under the
    name `nextName` gives (cleaned as finishedTakeFile cleans it). A capture
    that holds no audio, or that cannot be read, stays as it is. Logs each
    one (INFO). Thread: the message thread (`nextName` reads the document);
    a few small reads and writes per capture. */
std::vector<RecoveredTake> recoverAbandonedCaptures (const juce::File& folder, juce::AudioFormatManager& formats,
                                                     const std::function<juce::String()>& nextName);

/** Brings a RIFF WAV file's data and RIFF sizes up to the whole frames its
    file holds after the data chunk's start. False (nothing changed) for a
    file that is not such a WAV (an RF64 one included). Thread: any. */
bool repairWavLength (const juce::File& file);

/** Writes a capture's header anew, over whatever its first bytes hold, as
    the recording writer writes it for `sampleRate` and `channels` (24-bit),
    and brings it to the whole frames the file holds: for a capture whose
    header the disk kept torn or not at all, the format being known. False
    (the file as it was) when it holds no audio past such a header.
    Thread: any. */
bool rewriteCaptureHeader (const juce::File& file, double sampleRate, int channels);

} // namespace quorvalen
