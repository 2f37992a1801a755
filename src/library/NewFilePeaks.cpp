#include "library/NewFilePeaks.h"

#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "library/PeaksCache.h"
#include "library/WaveformPeaks.h"

namespace quorvalen
{
namespace
{
/** The entry the peaks are in. A long file's peaks come at a lower rate, and
    are stored under it. */
StoredPeaks summaryOf (const PeaksCache& peaksCache, const juce::File& file, const WaveformPeaks& peaks)
{
    return StoredPeaks { peaksCache.cacheFileFor (file, peaks.peaksPerSecond).getFullPathName(), peaks.getPeakCount(),
                         peaks.laneCount, effectivePeaksPerSecond (peaks), peaks.sampleRateHz };
}

/** Computes and stores; nothing when the store failed, so no caller names
    an entry that is not there. */
std::optional<StoredPeaks> makeAndStore (PeaksCache& peaksCache, juce::AudioFormatManager& formats, const juce::File& file)
{
    const auto peaks = computeWaveformPeaks (file, formats, newFilePeaksPerSecond);
    if (peaks.isEmpty() || ! peaksCache.store (file, peaks))
        return std::nullopt;
    return summaryOf (peaksCache, file, peaks);
}
} // namespace

StoredPeaksMaker newFilePeaksMaker (Services& services)
{
    auto& peaksCache = services.peaksCache;
    auto& formats = services.engine.getFormatManager();
    return [&peaksCache, &formats] (const juce::File& file) { return makeAndStore (peaksCache, formats, file); };
}

StoredPeaksMaker storedFilePeaksMaker (Services& services)
{
    auto& peaksCache = services.peaksCache;
    auto& formats = services.engine.getFormatManager();
    return [&peaksCache, &formats] (const juce::File& file) -> std::optional<StoredPeaks>
    {
        if (const auto stored = peaksCache.load (file, newFilePeaksPerSecond); ! stored.isEmpty())
            return summaryOf (peaksCache, file, stored);
        return makeAndStore (peaksCache, formats, file);
    };
}

} // namespace quorvalen
