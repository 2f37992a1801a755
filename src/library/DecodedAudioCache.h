#pragma once

#include <juce_core/juce_core.h>
#include <functional>
#include <mutex>

namespace juce
{
class AudioFormatManager;
}

namespace quorvalen
{

/** 16-bit PCM WAV copies of sources that are not WAV (MP3, FLAC, Ogg Vorbis,
    AIFF …), kept in the user data folder, so that playback, analysis and
    export read every source as WAV.

    An entry is named by the source's path, modification time and size, so a
    changed source gets a new entry and never the old one; old entries stay.
    MP3s are decoded by the external `lame` program when one is found (it
    places the samples exactly, the built-in reader only estimates an MP3's
    length), everything else and MP3 without it by the format manager's reader.
    An entry appears in one rename once it has been decoded in full (an MP3
    through the built-in reader to at least 98 % of its estimated length) from
    a source that did not change meanwhile; until then it exists only as a
    uniquely named temporary, which every failure removes. The reader's copy
    reads no more than the source's size can hold (samplesTheFileCanHold),
    nor past the block after its reader ran out of input (hasRunOutOfInput),
    and of a source whose header claims more, and of that last block, it
    keeps the audio up to the last sounding sample, not the silence the
    reader pads the claim with. */
class DecodedAudioCache
{
public:
    /** Where the MP3 decoder program is, asked at every MP3 decode; an empty
        file when there is none. */
    using ProgramLocator = std::function<juce::File()>;

    /** Creates the cache folder; a failure is logged and the cache goes on
        (every decode then fails). Thread: message. */
    DecodedAudioCache();
    explicit DecodedAudioCache (juce::File folder, ProgramLocator findMp3Decoder = findLameProgram);

    const juce::File& getFolder() const noexcept { return folder; }

    /** The entry getOrDecode would use for the source as it is now; neither
        looks at it nor decodes. Thread: any. */
    juce::File cachePathFor (const juce::File& source) const;

    /** True for a regular file named ".wav" that the format manager's reader
        plays: getOrDecode hands it back as it is, and it never gets an entry.
        Any other ".wav" (another format under that name, or a WAV no reader
        takes) is decoded like any source. Reads the file's header.
        Thread: any but audio. */
    static bool isReadAsItIs (const juce::File& source, juce::AudioFormatManager& formats);

    /** Asked while a decode runs (a pool job passes its shouldExit); true ends
        the decode, `lame` included, within a few tens of milliseconds. */
    using StopRequest = std::function<bool()>;
    /** How a job reaches getOrDecode without holding the cache's formats. */
    using Finder = std::function<juce::File (const juce::File&, const StopRequest&)>;

    /** A WAV to read for the source: the source itself when it is a readable
        WAV, else its entry, decoded first when missing. An empty file when no
        WAV could be had (the reason is logged) or the decode was stopped, which
        leaves no entry and no temporary. Calls for one source take turns, so a
        source is decoded once; different sources decode in parallel. Only
        regular files are read. Blocks for the whole decode unless stopped; a
        stop request also ends a wait for another caller's decode of the source.
        Thread: pool. */
    juce::File getOrDecode (const juce::File& source, juce::AudioFormatManager& formats,
                            const StopRequest& stopRequested = {});

    /** getOrDecode with these formats as a function a job can hold; the cache
        and the formats must outlive it. */
    Finder finderUsing (juce::AudioFormatManager& formats);

    /** Drops the source's entry, then getOrDecode. Thread: pool. */
    juce::File forceRedecode (const juce::File& source, juce::AudioFormatManager& formats,
                              const StopRequest& stopRequested = {});

    /** `findProgram ("lame")`. */
    static juce::File findLameProgram();

private:
    juce::File entryFor (const juce::String& key) const;
    void removeSupersededEntries (const juce::String& key, const juce::File& source) const;
    void removeAbandonedTemporaries (const juce::File& entry) const;

    /** The entry's lock, shared by every cache object of the process. */
    static std::timed_mutex& lockFor (const juce::File& entry);

    juce::File folder;
    ProgramLocator findMp3Decoder;
};

/** "path|modifiedMs|sizeBytes" of the source as it is now; unreadable
    attributes count as 0. An entry's name is the hash of this key followed
    by the generation "|g4". */
juce::String makeDecodedCacheKey (const juce::File& source);

/** The time `lame` gets to decode a source of this size: 10 s per MiB, at
    least one minute, at most ten. */
int lameTimeoutMs (juce::int64 sourceSizeBytes) noexcept;

} // namespace quorvalen
