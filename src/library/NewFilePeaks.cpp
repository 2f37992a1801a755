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

/** Computes and stores. An entry the store could not write is not named:
    a reader sent there would find nothing, or a stale entry of an earlier
    file; the peaks' layout is still told. */
std::optional<StoredPeaks> makeAndStore (PeaksCache& peaksCache, juce::AudioFormatManager& formats, const juce::File& file)
{
    const auto peaks = computeWaveformPeaks (file, formats, newFilePeaksPerSecond);
    if (peaks.isEmpty())
        return std::nullopt;
    auto summary = summaryOf (peaksCache, file, peaks);
    if (! peaksCache.store (file, peaks))
        summary.cachePath = {};
    return summary;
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
        // Only an entry that is there is worth telling of.
        auto made = makeAndStore (peaksCache, formats, file);
        if (made && made->cachePath.isEmpty())
            return std::nullopt;
        return made;
    };
}

} // namespace quorvalen
