/*
 * Serves file samples to clips from three stores, each under its own mutex: facts by path, idle
 * readers by serial, and decoded stretches by serial and channel count. Facts come first, since
 * their serial is the key to the other two. A read then leases a reader, copies the decoded
 * prefix, decodes the remainder without a lock, gives the reader back and keeps the new samples.
 * The locks are taken one after another and not nested, which rules out a deadlock between them.
 * CachedFileSource adds a play position on top.
 */
#include "engine/AudioFileCache.h"

#include "core/DescriptorReserve.h"
#include "engine/AudioFileReader.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace quorvalen
{
namespace
{
struct DiskIdentity
{
    int64_t sizeBytes = 0;
    int64_t modifiedNs = 0;
};

/** The file's size and modification time through symlinks; nothing when it
    cannot be stat'ed or is not a regular file. */
std::optional<DiskIdentity> identityOf (const juce::File& file)
{
    struct stat info {};
    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
        return std::nullopt;
    // Widened to 64 bits before multiplying, so the nanosecond total cannot overflow a narrower
    // time type: 5 s and 250 ns give 5000000250.
    return DiskIdentity { (int64_t) info.st_size,
                          (int64_t) info.st_mtim.tv_sec * 1000000000 + (int64_t) info.st_mtim.tv_nsec };
}

// Compares for equality, not for newer: a file replaced by an older copy counts as changed too.
bool isSameVersion (const AudioFileFacts& facts, const DiskIdentity& identity) noexcept
{
    return facts.sizeBytes == identity.sizeBytes && facts.modifiedNs == identity.modifiedNs;
}
} // namespace

AudioFileCache::AudioFileCache (AudioReaderFactory opener, int maxIdle)
    : openReader (std::move (opener)),
      maxIdleReaders (std::max (maxIdle, 1)),
      // Left uninitialised: the pages of stretches never used are never touched.
      decodedSamples (new float[(size_t) maxDecodedStretches * maxDecodedStretchSamples])
{
    // Each stretch owns a fixed slot of the one allocation, stretch 3 starting at float 24576. The
    // pointer has to survive reuse of the stretch, which is why keepDecoded carries it over.
    for (size_t i = 0; i < decoded.size(); ++i)
        decoded[i].samples = decodedSamples.get() + i * maxDecodedStretchSamples;
}

AudioFileCache::~AudioFileCache() = default;

//==============================================================================
std::shared_ptr<const AudioFileFacts> AudioFileCache::findFacts (const juce::File& file)
{
    const auto identity = identityOf (file);
    if (! identity.has_value())
        return nullptr;
    const std::lock_guard<std::mutex> guard (factsLock);
    const auto found = factsByPath.find (file.getFullPathName());
    // Outdated facts stay in the map until keepFacts replaces them; clips still holding them are
    // unaffected.
    if (found == factsByPath.end() || ! isSameVersion (*found->second, *identity))
        return nullptr;
    return found->second;
}

std::shared_ptr<const AudioFileFacts> AudioFileCache::keepFacts (const juce::File& file,
                                                                 std::unique_ptr<juce::AudioFormatReader> reader)
{
    if (reader == nullptr)
        return nullptr;
    // Taken after the open: a file rewritten in between is read again next time.
    const auto identity = identityOf (file).value_or (DiskIdentity {});

    auto facts = std::make_shared<AudioFileFacts>();
    facts->path = file.getFullPathName();
    facts->sizeBytes = identity.sizeBytes;
    facts->modifiedNs = identity.modifiedNs;
    facts->sampleRateHz = reader->sampleRate > 0.0 ? reader->sampleRate : 44100.0;
    facts->numChannels = (int) reader->numChannels;
    facts->lengthSamples = reader->lengthInSamples;
    facts->claimedLengthSamples = headerClaimedSamples (*reader);
    {
        // Two threads may have opened the same file at once. The later one gets the facts already
        // kept, and its own reader is closed on return.
        const std::lock_guard<std::mutex> guard (factsLock);
        if (const auto found = factsByPath.find (facts->path);
            found != factsByPath.end() && isSameVersion (*found->second, identity))
            return found->second;  // another thread kept them first
        // Serials start at 1 and are not reused, so idle readers and decoded samples of an older
        // version no longer match once the file changes.
        facts->serial = ++lastSerial;
        factsByPath[facts->path] = facts;
    }
    {
        // giveBack takes one off the lease count, so this reader, which did not come from
        // takeIdle, is counted first.
        const std::lock_guard<std::mutex> guard (readersLock);
        ++leased;
    }
    giveBack (facts->serial, std::move (reader));
    return facts;
}

std::shared_ptr<const AudioFileFacts> AudioFileCache::prefetchFacts (const juce::File& file)
{
    if (auto facts = findFacts (file))
        return facts;
    return keepFacts (file, openReader ? openReader (file) : nullptr);
}

//==============================================================================
bool AudioFileCache::read (const AudioFileFacts& facts, juce::AudioBuffer<float>& buffer, int startSample,
                           int numSamples, int64_t fileStartSample)
{
    // The reader is taken even for samples kept decoded: a read then fails,
    // and its file is reported, exactly when it would without them.
    auto reader = takeIdle (facts.serial);
    if (reader == nullptr)
    {
        reader = openReader ? openReader (juce::File (facts.path)) : nullptr;
        if (reader == nullptr)
        {
            {
                // takeIdle counted a lease although it found no reader; it is undone here. The
                // scope ends before recordOpenFailure, which locks the same non-recursive mutex.
                const std::lock_guard<std::mutex> guard (readersLock);
                --leased;
            }
            recordOpenFailure (facts);
            for (int c = 0; c < buffer.getNumChannels(); ++c)
                buffer.clear (c, startSample, numSamples);
            return false;
        }
        const std::lock_guard<std::mutex> guard (readersLock);
        failingSerials.erase (facts.serial);
    }
    // The channel limit guarantees a stretch capacity of at least one sample per channel, and no
    // channels would leave nothing to keep.
    const bool keepable = numSamples > 0 && buffer.getNumChannels() > 0
                          && buffer.getNumChannels() <= maxDecodedStretchSamples;
    // Only a prefix can come from the stretches. With 600 of 1000 samples copied from file
    // position 5000, the reader decodes 400 from 5600 and writes them 600 further into the
    // section.
    const int copied = keepable ? copyDecoded (facts.serial, buffer, startSample, numSamples, fileStartSample) : 0;
    // As a reader source reads: a mono file fills the right side too.
    const bool complete = copied == numSamples
                          || reader->read (&buffer, startSample + copied, numSamples - copied, fileStartSample + copied,
                                           true, true);
    giveBack (facts.serial, std::move (reader));
    // A failed read is not kept: the next read of those samples tries the file again.
    if (keepable && copied < numSamples && complete)
        keepDecoded (facts.serial, buffer, startSample + copied, numSamples - copied, fileStartSample + copied);
    // True says that a reader was available; a failed decode only keeps its samples out of the
    // stretches.
    return true;
}

int AudioFileCache::copyDecoded (uint64_t serial, juce::AudioBuffer<float>& buffer, int startSample, int numSamples,
                                 int64_t fileStartSample)
{
    const int numChannels = buffer.getNumChannels();
    int copied = 0;
    const std::lock_guard<std::mutex> guard (decodedLock);
    // Stretches may follow one another (one filled up, the next began after it).
    for (bool found = true; found && copied < numSamples;)
    {
        // Searches afresh after each copy and stops at the first gap. Stereo stretches covering 0
        // to 4096 and 4096 to 6000 serve 3000 samples from 2000 as 2096 and then 904.
        found = false;
        const auto position = fileStartSample + copied;
        for (auto& stretch : decoded)
            if (stretch.isOf (serial, numChannels) && stretch.fileStartSample <= position && position < stretch.end())
            {
                const auto count = (int) std::min<int64_t> (numSamples - copied, stretch.end() - position);
                const auto* from = stretch.samples + (position - stretch.fileStartSample);
                for (int c = 0; c < numChannels; ++c)
                    juce::FloatVectorOperations::copy (buffer.getWritePointer (c, startSample + copied),
                                                       from + (size_t) c * (size_t) stretch.capacity(), count);
                stretch.lastUse = ++decodedUses;
                copied += count;
                found = true;
                break;
            }
    }
    return copied;
}

void AudioFileCache::keepDecoded (uint64_t serial, const juce::AudioBuffer<float>& buffer, int startSample,
                                  int numSamples, int64_t fileStartSample)
{
    const int numChannels = buffer.getNumChannels();
    const std::lock_guard<std::mutex> guard (decodedLock);
    DecodedStretch* target = nullptr;
    int at = 0;  // where the samples go in the target
    for (auto& stretch : decoded)
    {
        if (! stretch.isOf (serial, numChannels))
            continue;
        // Another thread may have decoded the same samples meanwhile: kept once.
        if (stretch.fileStartSample <= fileStartSample && fileStartSample + numSamples <= stretch.end())
        {
            stretch.lastUse = ++decodedUses;
            return;
        }
        // Extends only when the whole piece fits. The search goes on after a target is found,
        // because a later stretch may already hold these samples.
        if (target == nullptr && stretch.end() == fileStartSample && stretch.numSamples + numSamples <= stretch.capacity())
        {
            target = &stretch;
            at = stretch.numSamples;
        }
    }

    if (target == nullptr)
    {
        // Unused stretches have lastUse 0 and so are taken before any filled one is overwritten.
        target = &decoded.front();
        for (auto& stretch : decoded)
            if (stretch.lastUse < target->lastUse)
                target = &stretch;
        // A read longer than a stretch keeps its end: the next read goes on from there.
        const int capacity = maxDecodedStretchSamples / numChannels;
        // For stereo the capacity is 4096, so a read of 10000 skips its first 5904 samples; all
        // three positions move together to keep buffer and file aligned.
        const int skipped = std::max (numSamples - capacity, 0);
        startSample += skipped;
        numSamples -= skipped;
        fileStartSample += skipped;
        *target = { serial, fileStartSample, 0, numChannels, 0, target->samples };
    }

    // Channels lie a full capacity apart, not numSamples apart, so extending a stretch never moves
    // what it already holds.
    for (int c = 0; c < numChannels; ++c)
        juce::FloatVectorOperations::copy (target->samples + (size_t) c * (size_t) target->capacity() + at,
                                           buffer.getReadPointer (c, startSample), numSamples);
    target->numSamples += numSamples;
    target->lastUse = ++decodedUses;
}

// Counts the lease even when it returns null, so each call must be matched by giveBack or by a
// manual decrement.
std::unique_ptr<juce::AudioFormatReader> AudioFileCache::takeIdle (uint64_t serial)
{
    const std::lock_guard<std::mutex> guard (readersLock);
    ++leased;
    for (auto it = idle.begin(); it != idle.end(); ++it)
        if (it->serial == serial)
        {
            auto reader = std::move (it->reader);
            idle.erase (it);
            return reader;
        }
    return nullptr;
}

void AudioFileCache::giveBack (uint64_t serial, std::unique_ptr<juce::AudioFormatReader> reader)
{
    // Declared outside the locked scope so that it is destroyed after the mutex is released. One
    // reader comes in per call, so removing one from the back is enough to restore the limit.
    std::list<IdleReader> closing;
    {
        const std::lock_guard<std::mutex> guard (readersLock);
        --leased;
        idle.push_front ({ serial, std::move (reader) });
        if ((int) idle.size() > maxIdleReaders)
            closing.splice (closing.begin(), idle, std::prev (idle.end()));
    }
    // Closed outside the lock: closing a file may take a while.
}

void AudioFileCache::recordOpenFailure (const AudioFileFacts& facts)
{
    // Why, decided now: a shortage of descriptors is gone once one is freed.
    auto reason = describeDescriptorShortage();
    if (reason.isEmpty())
        reason = juce::File (facts.path).existsAsFile() ? "no reader could be opened" : "the file is gone";

    const std::lock_guard<std::mutex> guard (readersLock);
    if (! firstFailure.has_value())
    {
        firstFailure = OpenFailure { facts.path, reason };
        // Set after firstFailure is filled and never cleared; the release pairs with the acquire
        // in getFirstOpenFailure.
        anyOpenFailure.store (true, std::memory_order_release);
    }
    // insert reports true only for a serial not yet marked, so a clip that fails block after block
    // adds one record.
    if (failingSerials.insert (facts.serial).second)
        newFailures.push_back ({ facts.path, reason });
}

std::optional<AudioFileCache::OpenFailure> AudioFileCache::getFirstOpenFailure() const
{
    if (! anyOpenFailure.load (std::memory_order_acquire))
        return std::nullopt;
    const std::lock_guard<std::mutex> guard (readersLock);
    return firstFailure;
}

std::vector<AudioFileCache::OpenFailure> AudioFileCache::takeOpenFailures()
{
    const std::lock_guard<std::mutex> guard (readersLock);
    // Empties the list but leaves failingSerials alone, so a file that keeps failing is not handed
    // over again.
    return std::exchange (newFailures, {});
}

int AudioFileCache::getOpenReaderCount() const
{
    const std::lock_guard<std::mutex> guard (readersLock);
    // Leases include reads whose reader is still being opened.
    return (int) idle.size() + leased;
}

//==============================================================================
CachedFileSource::CachedFileSource (std::shared_ptr<AudioFileCache> sharedCache, std::shared_ptr<const AudioFileFacts> fileFacts)
    : cache (std::move (sharedCache)), facts (std::move (fileFacts))
{
    jassert (cache != nullptr && facts != nullptr);
}

void CachedFileSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    if (info.buffer == nullptr || info.numSamples <= 0)
        return;
    cache->read (*facts, *info.buffer, info.startSample, info.numSamples, position);
    // Advances even when the read failed: the section then holds silence, and the clip stays in
    // time.
    position += info.numSamples;
}

} // namespace quorvalen
