#include "library/NewFilePeaks.h"

#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "library/PeaksCache.h"
#include "library/WaveformPeaks.h"

namespace quorvalen
{

StoredPeaksMaker newFilePeaksMaker (Services& services)
{
    auto& peaksCache = services.peaksCache;
    auto& formats = services.engine.getFormatManager();
    return [&peaksCache, &formats] (const juce::File& file) -> std::optional<StoredPeaks>
    {
        const auto peaks = computeWaveformPeaks (file, formats, newFilePeaksPerSecond);
        if (peaks.isEmpty())
            return std::nullopt;
        // A long file's peaks come at a lower rate, and are stored under it.
        // An entry the store could not write is not named: a reader sent
        // there would find nothing, or a stale entry of an earlier file.
        const auto cachePath = peaksCache.store (file, peaks)
                                   ? peaksCache.cacheFileFor (file, peaks.peaksPerSecond).getFullPathName()
                                   : juce::String();
        return StoredPeaks { cachePath, peaks.getPeakCount(), peaks.laneCount, effectivePeaksPerSecond (peaks) };
    };
}

} // namespace quorvalen
