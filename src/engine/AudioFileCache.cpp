#include "engine/AudioFileCache.h"

#include "core/DescriptorReserve.h"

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
    return DiskIdentity { (int64_t) info.st_size,
                          (int64_t) info.st_mtim.tv_sec * 1000000000 + (int64_t) info.st_mtim.tv_nsec };
}

bool isSameVersion (const AudioFileFacts& facts, const DiskIdentity& identity) noexcept
{
    return facts.sizeBytes == identity.sizeBytes && facts.modifiedNs == identity.modifiedNs;
}
} // namespace

AudioFileCache::AudioFileCache (AudioReaderFactory opener, int maxIdle)
    : openReader (std::move (opener)),
      maxIdleReaders (std::max (maxIdle, 1)),
      // Left uninitialised: the pages of regions never used are never touched.
      decodedSamples (new float[(size_t) maxDecodedRegions * maxDecodedRegionSamples])
{
    for (size_t i = 0; i < decoded.size(); ++i)
        decoded[i].samples = decodedSamples.get() + i * maxDecodedRegionSamples;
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
    {
        const std::lock_guard<std::mutex> guard (factsLock);
        if (const auto found = factsByPath.find (facts->path);
            found != factsByPath.end() && isSameVersion (*found->second, identity))
            return found->second;  // another thread kept them first
        facts->serial = ++lastSerial;
        factsByPath[facts->path] = facts;
    }
    {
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
    // The reader is taken even for a region kept decoded: a read then fails,
    // and its file is reported, exactly when it would without the kept region.
    auto reader = takeIdle (facts.serial);
    if (reader == nullptr)
    {
        reader = openReader ? openReader (juce::File (facts.path)) : nullptr;
        if (reader == nullptr)
        {
            {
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
    const bool keepable = numSamples > 0 && buffer.getNumChannels() > 0
                          && (int64_t) numSamples * buffer.getNumChannels() <= maxDecodedRegionSamples;
    const bool copied = keepable && copyDecoded (facts.serial, buffer, startSample, numSamples, fileStartSample);
    // As a reader source reads: a mono file fills the right side too.
    const bool complete = copied || reader->read (&buffer, startSample, numSamples, fileStartSample, true, true);
    giveBack (facts.serial, std::move (reader));
    // A failed read is not kept: the next read of the region tries the file again.
    if (keepable && ! copied && complete)
        keepDecoded (facts.serial, buffer, startSample, numSamples, fileStartSample);
    return true;
}

bool AudioFileCache::copyDecoded (uint64_t serial, juce::AudioBuffer<float>& buffer, int startSample, int numSamples,
                                  int64_t fileStartSample)
{
    const int numChannels = buffer.getNumChannels();
    const std::lock_guard<std::mutex> guard (decodedLock);
    for (auto& region : decoded)
        if (region.holds (serial, fileStartSample, numSamples, numChannels))
        {
            const auto* from = region.samples + (fileStartSample - region.fileStartSample);
            for (int c = 0; c < numChannels; ++c)
                juce::FloatVectorOperations::copy (buffer.getWritePointer (c, startSample),
                                                   from + (size_t) c * (size_t) region.numSamples, numSamples);
            region.lastUse = ++decodedUses;
            return true;
        }
    return false;
}

void AudioFileCache::keepDecoded (uint64_t serial, const juce::AudioBuffer<float>& buffer, int startSample,
                                  int numSamples, int64_t fileStartSample)
{
    const int numChannels = buffer.getNumChannels();
    const std::lock_guard<std::mutex> guard (decodedLock);
    // Another thread may have decoded the region meanwhile: it is kept once.
    auto* target = &decoded.front();
    for (auto& region : decoded)
    {
        if (region.holds (serial, fileStartSample, numSamples, numChannels))
        {
            region.lastUse = ++decodedUses;
            return;
        }
        if (region.lastUse < target->lastUse)
            target = &region;
    }
    for (int c = 0; c < numChannels; ++c)
        juce::FloatVectorOperations::copy (target->samples + (size_t) c * (size_t) numSamples,
                                           buffer.getReadPointer (c, startSample), numSamples);
    *target = { serial, fileStartSample, numSamples, numChannels, ++decodedUses, target->samples };
}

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
    if (failingSerials.insert (facts.serial).second)
        newFailures.push_back ({ facts.path, reason });
}

std::vector<AudioFileCache::OpenFailure> AudioFileCache::takeOpenFailures()
{
    const std::lock_guard<std::mutex> guard (readersLock);
    return std::exchange (newFailures, {});
}

int AudioFileCache::getOpenReaderCount() const
{
    const std::lock_guard<std::mutex> guard (readersLock);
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
    position += info.numSamples;
}

} // namespace quorvalen
