#include "library/DecodedAudioCache.h"

#include "core/AppFolders.h"
#include "core/AtomicFileReplace.h"
#include "core/ExternalProgram.h"
#include "core/Logger.h"
#include "core/OwnedTemporaries.h"
#include "core/RegularFileInput.h"
#include "engine/AudioFileReader.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "decodedcache";

// Entries of earlier generations of one key are removed after a decode of this one.
constexpr const char* currentGeneration = "|g4";
constexpr const char* supersededGenerations[] = { "", "|g2", "|g3" };

constexpr int copyBlockSamples = 16384;
constexpr int readBufferBytes = 65536;
constexpr int entryBitsPerSample = 16;

// How often a caller waiting for another's decode of the same entry asks whether it should stop.
constexpr int lockWaitSliceMs = 20;

// The built-in MP3 reader only estimates the length; a decode that ends this
// close to the estimate has reached the real end.
constexpr double estimatedLengthTolerance = 0.98;

// A decode keeps writing its temporary; an unmarked one untouched this long
// belongs to a process that died, since lame is stopped after at most ten minutes.
constexpr juce::int64 abandonedTemporaryAgeMs = 15 * 60 * 1000;

/** A reader through the formats that claim the file's extension (as the
    format manager picks them), reading the file only if it is a regular file. */
std::unique_ptr<juce::AudioFormatReader> openReader (const juce::File& file, juce::AudioFormatManager& formats,
                                                     const DecodedAudioCache::StopRequest& stopRequested = {})
{
    return openAudioFileReader (formats, file, { FormatSearch::byExtension, stopRequested, readBufferBytes });
}

bool hasAudio (const juce::AudioFormatReader* reader)
{
    return reader != nullptr && reader->sampleRate > 0.0 && reader->numChannels > 0 && reader->lengthInSamples > 0;
}

/** The length of a WAV we wrote, or -1 when it does not read as one. */
juce::int64 readableWavLength (const juce::File& file)
{
    auto input = RegularFileInput::open (file);
    if (input == nullptr)
        return -1;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (input.release(), true));
    return hasAudio (reader.get()) ? reader->lengthInSamples : -1;
}

enum class DecodeResult
{
    written,
    failed,
    stopped
};

bool isStopRequested (const DecodedAudioCache::StopRequest& stopRequested)
{
    return stopRequested && stopRequested();
}

/** What the copy keeps of silence it has read but not yet written. */
enum class TrailingSilence
{
    kept,    // written as read: the copy is the reader's audio sample for sample
    dropped  // written only once something sounds after it: the copy ends with the last sounding sample
};

struct CopyResult
{
    juce::int64 samplesRead = 0;
    juce::int64 samplesWritten = 0;
    bool writeFailed = false;
    bool stopped = false;
    bool ranOutOfInput = false;  // ended where the reader's audio does, before its header's length
};

/** The index after the last sample of the block in which any channel is not 0; 0 when all are. */
int soundingEnd (const juce::AudioBuffer<float>& buffer, int numSamples)
{
    int end = 0;
    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
    {
        const auto* samples = buffer.getReadPointer (channel);
        for (int i = numSamples; i > end; --i)
            if (samples[i - 1] != 0.0f)
            {
                end = i;
                break;
            }
    }
    return end;
}

/** Copies from the start until lengthSamples, a failed read, a failed write,
    a stop request or the block after the reader ran out of input short of
    lengthSamples, whichever comes first. Of the block in which it ran out
    and of that last one (the rest of what the reader had decoded, then its
    padding), silence is held back like dropped trailing silence: a file
    whose header claims more than its audio costs the disk its audio, not
    the claim. */
CopyResult copyReaderToWriter (juce::AudioFormatReader& reader, juce::AudioFormatWriter& writer, juce::int64 lengthSamples,
                               TrailingSilence trailingSilence, const DecodedAudioCache::StopRequest& stopRequested)
{
    const auto channels = (int) reader.numChannels;
    juce::AudioBuffer<float> buffer (channels, copyBlockSamples);
    juce::AudioBuffer<float> silence;
    CopyResult result;

    // The silence held back, written once something sounds after it.
    auto writeSilence = [&] (juce::int64 count)
    {
        if (silence.getNumSamples() == 0)
        {
            silence.setSize (channels, copyBlockSamples);
            silence.clear();
        }
        for (juce::int64 done = 0; done < count;)
        {
            const auto numSamples = (int) juce::jmin ((juce::int64) copyBlockSamples, count - done);
            if (! writer.writeFromFloatArrays (silence.getArrayOfReadPointers(), channels, numSamples))
                return false;
            done += numSamples;
            result.samplesWritten += numSamples;
        }
        return true;
    };

    while (result.samplesRead < lengthSamples)
    {
        if (isStopRequested (stopRequested))
        {
            result.stopped = true;
            break;
        }
        const auto numSamples = (int) juce::jmin ((juce::int64) copyBlockSamples, lengthSamples - result.samplesRead);
        const bool lastBlock = hasRunOutOfInput (reader);
        if (! reader.read (buffer.getArrayOfWritePointers(), channels, result.samplesRead, numSamples))
            break;
        result.samplesRead += numSamples;
        // Running out within the header's length: the rest of the block is padding.
        const bool ranOutShort = hasRunOutOfInput (reader) && result.samplesRead < lengthSamples;

        const bool keepSilence = trailingSilence == TrailingSilence::kept && ! lastBlock && ! ranOutShort;
        const auto samplesToWrite = keepSilence ? numSamples : soundingEnd (buffer, numSamples);
        if (samplesToWrite > 0)
        {
            const auto heldBack = result.samplesRead - numSamples - result.samplesWritten;
            if (! writeSilence (heldBack)
                || ! writer.writeFromFloatArrays (buffer.getArrayOfReadPointers(), channels, samplesToWrite))
            {
                result.writeFailed = true;
                break;
            }
            result.samplesWritten += samplesToWrite;
        }
        if (lastBlock)
        {
            result.ranOutOfInput = result.samplesRead < lengthSamples;
            break;
        }
    }
    return result;
}

DecodeResult decodeWithReader (const juce::File& source, ReplacementFile& temporary, juce::AudioFormatManager& formats,
                               const DecodedAudioCache::StopRequest& stopRequested)
{
    const auto reader = openReader (source, formats, stopRequested);
    if (reader == nullptr)
    {
        // The stop may have come while a decoder was still looking for its first frame.
        if (isStopRequested (stopRequested))
            return DecodeResult::stopped;
        logMessage (logWarn, logTag, "createReaderFor failed: " + source.getFileName());
        return DecodeResult::failed;
    }
    if (! hasAudio (reader.get()))
    {
        logMessage (logWarn, logTag, "empty/zero reader for " + source.getFileName());
        return DecodeResult::failed;
    }

    auto stream = temporary.createOutputStream();
    if (stream == nullptr)
    {
        logMessage (logWarn, logTag, "open tmp failed beside " + temporary.getTarget().getFileName() + ": "
                                         + temporary.getStatus().getErrorMessage());
        return DecodeResult::failed;
    }

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), reader->sampleRate, reader->numChannels, entryBitsPerSample, {}, 0));
    if (writer == nullptr)
    {
        logMessage (logWarn, logTag, "createWriterFor failed for " + temporary.getFile().getFileName());
        return DecodeResult::failed;
    }
    stream.release();  // the writer owns it now

    // A header may claim hours in a file of a few kilobytes, and readers pad
    // what lies past the file's end with silence: the copy reads no further
    // than the file's bytes can hold, and of a file whose header claims more
    // keeps only what precedes that padding.
    const auto claimedSamples = reader->lengthInSamples;
    const auto lengthSamples = juce::jmin (claimedSamples, samplesTheFileCanHold (*reader));
    const bool headerOverclaims = lengthSamples < claimedSamples;

    const auto copied = copyReaderToWriter (*reader, *writer, lengthSamples,
                                            headerOverclaims ? TrailingSilence::dropped : TrailingSilence::kept, stopRequested);
    writer.reset();  // completes the header
    if (copied.stopped)
        return DecodeResult::stopped;

    // Only an MP3's length is an estimate; every other format states it exactly,
    // so anything short of it is a part of the audio lost.
    const bool lengthIsEstimate = source.hasFileExtension ("mp3");
    const auto requiredSamples = lengthIsEstimate ? (juce::int64) ((double) lengthSamples * estimatedLengthTolerance)
                                                  : lengthSamples;
    if (copied.writeFailed || (copied.samplesRead < requiredSamples && ! copied.ranOutOfInput))
    {
        logMessage (logWarn, logTag,
                    "decode failed for " + source.getFileName() + ": wrote " + juce::String (copied.samplesWritten) + " of "
                        + juce::String (lengthSamples) + " samples" + (copied.writeFailed ? " (write error)" : " (read error)"));
        return DecodeResult::failed;
    }
    if (headerOverclaims)
        logMessage (logWarn, logTag,
                    "header of " + source.getFileName() + " claims " + juce::String (claimedSamples)
                        + " samples; the file holds at most " + juce::String (lengthSamples) + ", the copy ends at sample "
                        + juce::String (copied.samplesWritten));
    else if (copied.ranOutOfInput)
        logMessage (logInfo, logTag,
                    "audio of " + source.getFileName() + " ends before the " + juce::String (claimedSamples)
                        + " samples its header states; the copy ends at sample " + juce::String (copied.samplesWritten));
    if (copied.samplesWritten < 1)
    {
        logMessage (logWarn, logTag, "decode failed for " + source.getFileName() + ": no audio in it");
        return DecodeResult::failed;
    }

    // A header the writer could not complete (a full disk) shows here, not before.
    if (readableWavLength (temporary.getFile()) != copied.samplesWritten)
    {
        logMessage (logWarn, logTag, "decode failed for " + source.getFileName() + ": the written WAV does not read back");
        return DecodeResult::failed;
    }

    if (lengthIsEstimate && copied.samplesWritten < lengthSamples)
        logMessage (logInfo, logTag,
                    "short tail on " + source.getFileName() + ": kept " + juce::String (copied.samplesWritten) + " of "
                        + juce::String (lengthSamples) + " estimated samples");
    return DecodeResult::written;
}

DecodeResult decodeWithLame (const juce::File& program, const juce::File& source, const juce::File& temporary,
                             const DecodedAudioCache::StopRequest& stopRequested)
{
    if (program == juce::File() || ! program.existsAsFile())
    {
        logMessage (logWarn, logTag,
                    juce::String::fromUTF8 ("lame not found beside the backend or on PATH — falling back to the built-in MP3 reader"));
        return DecodeResult::failed;
    }

    // Full paths begin with '/', so lame can never take the source or the
    // temporary for an option; the arguments go to it as they are, no shell between.
    const auto timeoutMs = lameTimeoutMs (source.getSize());
    const auto run = runProgram ({ program.getFullPathName(), "--decode", "--quiet", source.getFullPathName(),
                                   temporary.getFullPathName() },
                                 timeoutMs, stopRequested);

    switch (run.outcome)
    {
        case ProgramRun::Outcome::failedToStart:
            logMessage (logWarn, logTag, "failed to launch lame for " + source.getFileName());
            return DecodeResult::failed;
        case ProgramRun::Outcome::timedOut:
            logMessage (logWarn, logTag,
                        "lame timed out after " + juce::String (timeoutMs / 1000) + "s decoding " + source.getFileName());
            return DecodeResult::failed;
        case ProgramRun::Outcome::stopped:
            return DecodeResult::stopped;
        case ProgramRun::Outcome::exited:
            break;
    }

    if (run.exitCode != 0)
    {
        const auto output = run.output.trim();
        logMessage (logWarn, logTag,
                    "lame failed (exit " + juce::String (run.exitCode) + ") on " + source.getFileName()
                        + (output.isNotEmpty() ? ": " + output : juce::String()));
        return DecodeResult::failed;
    }
    return readableWavLength (temporary) > 0 ? DecodeResult::written : DecodeResult::failed;
}

juce::String hexNameOf (const juce::String& text)
{
    return juce::String::toHexString ((juce::uint64) text.hashCode64());
}
} // namespace

juce::String makeDecodedCacheKey (const juce::File& source)
{
    // Time before size; both read 0 when the file cannot be examined.
    return source.getFullPathName() + "|" + juce::String (source.getLastModificationTime().toMilliseconds()) + "|"
           + juce::String (source.getSize());
}

int lameTimeoutMs (juce::int64 sourceSizeBytes) noexcept
{
    constexpr double msPerMebibyte = 10000.0;
    const auto scaledMs = (juce::int64) ((double) sourceSizeBytes / (1024.0 * 1024.0) * msPerMebibyte);
    return (int) juce::jlimit ((juce::int64) 60000, (juce::int64) 600000, scaledMs);
}

juce::File DecodedAudioCache::findLameProgram()
{
    return findProgram ("lame");
}

DecodedAudioCache::DecodedAudioCache() : DecodedAudioCache (userDataFolder().getChildFile ("decoded")) {}

DecodedAudioCache::DecodedAudioCache (juce::File cacheFolder, ProgramLocator findDecoder)
    : folder (std::move (cacheFolder)), findMp3Decoder (std::move (findDecoder))
{
    const auto created = folder.createDirectory();
    if (created.failed())
        logMessage (logError, logTag,
                    "failed to create cache dir " + folder.getFullPathName() + ": " + created.getErrorMessage());
}

juce::File DecodedAudioCache::entryFor (const juce::String& key) const
{
    return folder.getChildFile (hexNameOf (key + currentGeneration) + ".wav");
}

juce::File DecodedAudioCache::cachePathFor (const juce::File& source) const
{
    return entryFor (makeDecodedCacheKey (source));
}

std::timed_mutex& DecodedAudioCache::lockFor (const juce::File& entry)
{
    // Entries are never removed: a lock handed out stays valid for the process's life.
    static std::mutex tableLock;
    static std::map<std::string, std::unique_ptr<std::timed_mutex>> locks;

    const std::lock_guard<std::mutex> lock (tableLock);
    auto& entryLock = locks[entry.getFullPathName().toStdString()];
    if (entryLock == nullptr)
        entryLock = std::make_unique<std::timed_mutex>();
    return *entryLock;
}

bool DecodedAudioCache::isReadAsItIs (const juce::File& source, juce::AudioFormatManager& formats)
{
    // openReader reads only a regular file, so a FIFO named ".wav" is no WAV.
    return source.hasFileExtension ("wav") && hasAudio (openReader (source, formats).get());
}

juce::File DecodedAudioCache::getOrDecode (const juce::File& source, juce::AudioFormatManager& formats,
                                           const StopRequest& stopRequested)
{
    // A FIFO or a device would hold this thread (and the entry's lock) forever.
    const bool regular = isRegularFile (source);

    if (regular && isReadAsItIs (source, formats))
    {
        logMessage (logDebug, logTag, "skip (already wav) " + source.getFileName());
        return source;
    }

    // The key is taken once: a source that differs from it after the decode changed meanwhile.
    const auto key = makeDecodedCacheKey (source);
    const auto entry = entryFor (key);
    // A caller asked to stop gives up its turn rather than wait out another's decode.
    std::unique_lock<std::timed_mutex> lock (lockFor (entry), std::defer_lock);
    while (! lock.try_lock_for (std::chrono::milliseconds (lockWaitSliceMs)))
        if (isStopRequested (stopRequested))
            return {};

    if (entry.existsAsFile())
    {
        logMessage (logDebug, logTag, "hit " + source.getFileName());
        return entry;
    }

    if (! source.existsAsFile())
    {
        logMessage (logWarn, logTag, "source missing: " + source.getFullPathName());
        return {};
    }
    if (! regular)
    {
        logMessage (logWarn, logTag, "not a regular file: " + source.getFullPathName());
        return {};
    }

    // A caller that waited for another's decode of this entry may have been asked to stop meanwhile.
    if (isStopRequested (stopRequested))
        return {};

    removeAbandonedTemporaries (entry);
    // Its destructor removes the temporary on every way out unless it was installed.
    auto temporary = std::make_unique<ReplacementFile> (entry);
    if (temporary->getStatus().failed())
    {
        logMessage (logWarn, logTag, "cannot decode " + source.getFileName() + ": " + temporary->getStatus().getErrorMessage());
        return {};
    }
    const char* via = "juce";

    auto decoded = DecodeResult::failed;
    if (source.hasFileExtension ("mp3"))
    {
        decoded = decodeWithLame (findMp3Decoder ? findMp3Decoder() : juce::File(), source, temporary->getFile(), stopRequested);
        if (decoded == DecodeResult::written)
        {
            via = "lame";
        }
        else if (decoded == DecodeResult::failed)
        {
            // What lame left in it goes; the reader starts from an empty file.
            temporary = std::make_unique<ReplacementFile> (entry);
            logMessage (logInfo, logTag,
                        "lame could not decode " + source.getFileName() + juce::String::fromUTF8 (" — trying the built-in reader"));
        }
    }

    if (decoded == DecodeResult::failed)
        decoded = decodeWithReader (source, *temporary, formats, stopRequested);

    if (decoded == DecodeResult::stopped)
    {
        // The temporary goes with `temporary`; the next request starts afresh.
        logMessage (logInfo, logTag, "decode of " + source.getFileName() + " stopped before it finished");
        return {};
    }
    if (decoded == DecodeResult::failed)
        return {};

    if (makeDecodedCacheKey (source) != key)
    {
        logMessage (logWarn, logTag,
                    "source changed while decoding " + source.getFileName() + juce::String::fromUTF8 (" — discarding this decode"));
        return {};
    }

    // rename(2) over the name: a reader sees no entry or the whole of it.
    const auto moved = temporary->install (ReplacementFile::ExistingTarget::replace);
    if (moved.failed())
    {
        logMessage (logWarn, logTag, "rename failed " + temporary->getFile().getFullPathName() + " -> " + entry.getFullPathName()
                                         + ": " + moved.getErrorMessage());
        return {};
    }

    logMessage (logInfo, logTag,
                "wrote " + source.getFileName() + " -> " + entry.getFileName() + " (" + juce::String (entry.getSize() / 1024)
                    + " KB, via " + via + ")");
    removeSupersededEntries (key, source);
    return entry;
}

DecodedAudioCache::Finder DecodedAudioCache::finderUsing (juce::AudioFormatManager& formats)
{
    return [this, &formats] (const juce::File& source, const StopRequest& stopRequested)
    { return getOrDecode (source, formats, stopRequested); };
}

juce::File DecodedAudioCache::forceRedecode (const juce::File& source, juce::AudioFormatManager& formats,
                                             const StopRequest& stopRequested)
{
    {
        const auto entry = cachePathFor (source);
        const std::lock_guard<std::timed_mutex> lock (lockFor (entry));
        entry.deleteFile();
    }
    return getOrDecode (source, formats, stopRequested);
}

void DecodedAudioCache::removeSupersededEntries (const juce::String& key, const juce::File& source) const
{
    for (const auto* generation : supersededGenerations)
    {
        const auto old = folder.getChildFile (hexNameOf (key + generation) + ".wav");
        if (old.existsAsFile() && old.deleteFile())
            logMessage (logInfo, logTag, "removed superseded entry " + old.getFileName() + " for " + source.getFileName());
    }
}

void DecodedAudioCache::removeAbandonedTemporaries (const juce::File& entry) const
{
    // Those of this entry in the unmarked form earlier builds wrote go by age;
    // marked ones of every entry go once their process has died.
    quorvalen::removeAbandonedTemporaries (folder, { 0, entry.getFileName() + ".*.tmp", abandonedTemporaryAgeMs });
}

} // namespace quorvalen
