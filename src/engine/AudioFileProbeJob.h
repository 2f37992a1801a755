#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <functional>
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

/** How long a probe may read a header, from the start of openProbeReader,
    and how long it may decode an MP3 for its copy. A header is a few
    kilobytes; a decoder still scanning after this is reading a file that is
    not audio, or one too slow to play anyway. */
constexpr int probeTimeBudgetMs = 3000;

/** A reader for the file through the format manager (whose format list is
    fixed), or null; null too for anything but a regular file. Reads stop once
    the time budget is spent or `shouldExit` answers true, so the reader serves
    to describe the header only, and must not outlive what `shouldExit` calls.
    Thread: any. */
std::unique_ptr<juce::AudioFormatReader> openProbeReader (juce::AudioFormatManager& formats, const juce::File& file,
                                                          std::function<bool()> shouldExit = {});

/** Rate, channels and length; the length no more than the file can hold.
    Thread: the reader's. */
AudioFileProbeResult describeProbedReader (juce::AudioFormatReader* reader);

/** A WAV copy of an MP3 (decoding it first when needed), or an empty file
    when none could be had or the decode was stopped. Thread: pool; may block
    for a whole decode, unless stopRequested answers true. */
using DecodedCopyFinder = std::function<juce::File (const juce::File& mp3, const std::function<bool()>& stopRequested)>;

/** Describes the file, an MP3 through its decoded copy when `findDecodedCopy`
    gives one: the built-in MP3 reader only estimates the length, counting the
    encoder's delay and padding, while the copy holds exactly what is played.
    The decode is stopped once it has used up probeTimeBudgetMs; without a
    copy the MP3 itself is described. Thread: pool. */
AudioFileProbeResult probeAudioFile (juce::AudioFormatManager& formats, const juce::File& file,
                                     const DecodedCopyFinder& findDecodedCopy, std::function<bool()> shouldExit = {});

/** The "AUDIO_FILE_PROBED" payload. */
juce::var buildAudioFileProbedPayload (const juce::String& requestId, const juce::String& filePath,
                                       const AudioFileProbeResult& result);

/** "AUDIO_FILE_PROBE" on a pool job: opens and describes the reader within
    the time budget, or sooner when the pool asks its jobs to exit, then
    logs and sends the result on the message thread while the replies exist.
    A probe that throws is answered as one that found no reader. The format
    manager outlives the pool's jobs. Thread: message. */
void queueAudioFileProbe (juce::ThreadPool& pool, const juce::String& requestId, const juce::String& filePath,
                          juce::AudioFormatManager& formats, Replies& replies, DecodedCopyFinder findDecodedCopy = {});

} // namespace quorvalen
