/*
 * Keeps a count of holds per full path in one mutex-guarded map, which the two queries scan for a
 * matching or nested folder.
 */
#include "core/FoldersInUse.h"

namespace quorvalen
{

std::shared_ptr<const void> FoldersInUse::hold (const juce::File& folder)
{
    const auto path = folder.getFullPathName();
    {
        const std::scoped_lock guard (held->lock);
        ++held->paths[path];
    }
    // Owns nothing but the release, run when the last copy goes.
    return std::shared_ptr<const void> (nullptr, [state = held, path] (const void*)
    {
        const std::scoped_lock guard (state->lock);
        // Two holds of one folder count 2, then 1, and only the second release reaches 0 and
        // erases the path, so the folder stays in use until both are gone.
        if (const auto found = state->paths.find (path); found != state->paths.end() && --found->second <= 0)
            state->paths.erase (found);
    });
}

bool FoldersInUse::isInUse (const juce::File& entry) const
{
    const std::scoped_lock guard (held->lock);
    for (const auto& [path, count] : held->paths)
        if (const juce::File folder (path); folder == entry || entry.isAChildOf (folder))
            return true;
    return false;
}

bool FoldersInUse::holdsFolderBelow (const juce::File& folder) const
{
    const std::scoped_lock guard (held->lock);
    for (const auto& [path, count] : held->paths)
        if (juce::File (path).isAChildOf (folder))
            return true;
    return false;
}

} // namespace quorvalen
