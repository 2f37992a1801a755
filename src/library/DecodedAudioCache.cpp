#include "library/DecodedAudioCache.h"

#include "core/AppFolders.h"
#include "core/Logger.h"

namespace quorvalen
{

DecodedAudioCache::DecodedAudioCache() : DecodedAudioCache (userDataFolder().getChildFile ("decoded")) {}

DecodedAudioCache::DecodedAudioCache (juce::File cacheFolder) : folder (std::move (cacheFolder))
{
    if (! folder.createDirectory())
        logMessage (logWarn, "decodedcache", "cannot create " + folder.getFullPathName());
}

} // namespace quorvalen
