#include "library/PeaksCache.h"

#include "core/AppFolders.h"
#include "core/Logger.h"

namespace quorvalen
{

PeaksCache::PeaksCache() : PeaksCache (userDataFolder().getChildFile ("peaks")) {}

PeaksCache::PeaksCache (juce::File cacheFolder) : folder (std::move (cacheFolder))
{
    if (! folder.createDirectory())
        logMessage (logWarn, "peakscache", "cannot create " + folder.getFullPathName());
}

} // namespace quorvalen
