#pragma once

#include "engine/AudioReaderFactory.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvalen
{

/** What every clip of one file shares: the header facts, read once for the
    file as it is on disk (same size, same modification time). Immutable once
    made; a changed file gets new facts under a new serial. */
struct AudioFileFacts
{
    juce::String path;
    int64_t sizeBytes = 0;
    int64_t modifiedNs = 0;
    /** Names this version of the file among the open readers. */
    uint64_t serial = 0;
    double sampleRateHz = 44100.0;
    int numChannels = 0;
    /** As the reader factory gives it: cut to what the file can hold. */
    int64_t lengthSamples = 0;
    /** What the header claims (headerClaimedSamples): above lengthSamples
        for a PCM file cut short behind its header. */
    int64_t claimedLengthSamples = 0;
};

/** The files the clips play: their facts, kept for as long as the cache
    lives, and a bounded set of open readers shared by every clip of a file.
    A reader is taken for one read and given back; the least recently used
    one is closed once more than maxIdleReaders are open, so the descriptors
    held stay bounded whatever the clip count, and a clip that does not read
    holds none.

    The stretches of file last decoded are kept, so that the clips of one
    item placed on many tracks, which read the same samples within one
    read-ahead round, decode each sample once: a read copies what kept
    stretches (of the same file version, for the same channel count) hold
    from its start on, and decodes only the rest, which then extends the
    stretch it follows. Each clip's read-ahead cuts the file into chunks as
    its own ring has room, so such reads rarely start and end alike.
    maxDecodedStretches stretches of at most maxDecodedStretchSamples,
    allocated with the cache; the least recently used gives way. A read
    still takes a reader of the file as any read does.

    A reader that cannot be opened at play time (no descriptor left, the file
    gone) gives silence for that read and is recorded once per file until an
    open of that file succeeds again; takeOpenFailures hands the records to
    the message thread to report.

    Thread: facts on any thread but audio; read on the reading threads (the
    read-ahead thread, an offline render's); never the audio thread. */
class AudioFileCache
{
public:
    static constexpr int defaultMaxIdleReaders = 32;
    /** Stretches kept decoded: more than the files a big project's tracks
        usually place at one moment, each read in turn by their clips. */
    static constexpr int maxDecodedStretches = 16;
    /** Samples of all channels one kept stretch holds at most: a read-ahead
        slice of a stereo file (up to 4096 file samples, at four times the
        device rate). */
    static constexpr int maxDecodedStretchSamples = 2 * 4096;

    struct OpenFailure
    {
        juce::String path;
        juce::String reason;
    };

    explicit AudioFileCache (AudioReaderFactory openReader, int maxIdleReaders = defaultMaxIdleReaders);
    ~AudioFileCache();

    //==============================================================================
    // Thread: any but audio.

    /** The facts kept for the file as it is on disk now, or null when none
        are (never read, changed since, or gone). One stat, no open. */
    std::shared_ptr<const AudioFileFacts> findFacts (const juce::File& file);
    /** Keeps the facts of a reader just opened on the file and keeps the
        reader open for the file's first reads. */
    std::shared_ptr<const AudioFileFacts> keepFacts (const juce::File& file, std::unique_ptr<juce::AudioFormatReader> reader);
    /** The facts of the file, opening it when none are kept; null when it
        cannot be opened. */
    std::shared_ptr<const AudioFileFacts> prefetchFacts (const juce::File& file);

    //==============================================================================
    // Thread: reading.

    /** Reads the file's samples from fileStartSample into the buffer's
        section as one reader of the file would (a mono file fills both
        sides, past the end is silence), copying what is kept decoded
        instead of decoding it again. False, the section cleared, when no
        reader could be opened. Decodes outside any lock: reads of other
        files on other threads go on meanwhile. */
    bool read (const AudioFileFacts& facts, juce::AudioBuffer<float>& buffer, int startSample, int numSamples,
               int64_t fileStartSample);

    //==============================================================================
    // Thread: message.

    /** Files newly found unopenable at play time since the last call, each once. */
    std::vector<OpenFailure> takeOpenFailures();

    /** Thread: any. The first file found unopenable at play time in the
        cache's life, kept whatever takeOpenFailures hands on: an offline
        render asks it, lock-free until there is one, to learn whether it
        played a gap. */
    std::optional<OpenFailure> getFirstOpenFailure() const;

    /** Thread: any. Readers open now, idle or in a read. */
    int getOpenReaderCount() const;

private:
    struct IdleReader
    {
        uint64_t serial = 0;
        std::unique_ptr<juce::AudioFormatReader> reader;
    };

    /** Samples decoded from one version of a file, from fileStartSample on,
        for a buffer of numChannels. Channel c's samples start at
        samples + c x capacity(); empty while numSamples is 0. */
    struct DecodedStretch
    {
        uint64_t serial = 0;
        int64_t fileStartSample = 0;
        int numSamples = 0;
        int numChannels = 0;
        uint64_t lastUse = 0;
        float* samples = nullptr;

        int64_t end() const noexcept { return fileStartSample + numSamples; }
        int capacity() const noexcept { return maxDecodedStretchSamples / std::max (numChannels, 1); }
        bool isOf (uint64_t fileSerial, int channels) const noexcept
        {
            return numSamples > 0 && serial == fileSerial && numChannels == channels;
        }
    };

    std::unique_ptr<juce::AudioFormatReader> takeIdle (uint64_t serial);
    void giveBack (uint64_t serial, std::unique_ptr<juce::AudioFormatReader> reader);
    void recordOpenFailure (const AudioFileFacts& facts);
    int copyDecoded (uint64_t serial, juce::AudioBuffer<float>& buffer, int startSample, int numSamples,
                     int64_t fileStartSample);
    void keepDecoded (uint64_t serial, const juce::AudioBuffer<float>& buffer, int startSample, int numSamples,
                      int64_t fileStartSample);

    const AudioReaderFactory openReader;
    const int maxIdleReaders;

    mutable std::mutex factsLock;
    std::unordered_map<juce::String, std::shared_ptr<const AudioFileFacts>> factsByPath;
    uint64_t lastSerial = 0;

    mutable std::mutex readersLock;
    std::list<IdleReader> idle;  // most recently used first
    int leased = 0;
    std::unordered_set<uint64_t> failingSerials;  // recorded once, until an open succeeds
    std::vector<OpenFailure> newFailures;
    std::optional<OpenFailure> firstFailure;
    std::atomic<bool> anyOpenFailure { false };

    // Held only to look up and copy, never while decoding.
    std::mutex decodedLock;
    const std::unique_ptr<float[]> decodedSamples;  // maxDecodedStretches x maxDecodedStretchSamples
    std::array<DecodedStretch, maxDecodedStretches> decoded;
    uint64_t decodedUses = 0;

    JUCE_DECLARE_NON_COPYABLE (AudioFileCache)
};

/** One clip's input: a file's samples through the shared cache, positioned
    like a reader source. Thread: the reading thread renders it; it holds no
    reader between reads. */
class CachedFileSource final : public juce::PositionableAudioSource
{
public:
    CachedFileSource (std::shared_ptr<AudioFileCache> cache, std::shared_ptr<const AudioFileFacts> facts);

    void prepareToPlay (int, double) override {}
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;
    void setNextReadPosition (juce::int64 positionSamples) override { position = positionSamples; }
    juce::int64 getNextReadPosition() const override { return position; }
    juce::int64 getTotalLength() const override { return facts->lengthSamples; }
    bool isLooping() const override { return false; }

private:
    // Shared: a retired chain may still be rendered by a slice after its player is gone.
    const std::shared_ptr<AudioFileCache> cache;
    const std::shared_ptr<const AudioFileFacts> facts;
    juce::int64 position = 0;

    JUCE_DECLARE_NON_COPYABLE (CachedFileSource)
};

} // namespace quorvalen
