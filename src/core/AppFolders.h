#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** "Quorvalen" in the user's data folder ($XDG_DATA_HOME, else
    ~/.local/share), home of the plugin catalogue and the decoded and peaks caches. */
juce::File userDataFolder();

/** "Quorvalen/unsaved" in the user's cache folder ($XDG_CACHE_HOME, else
    ~/.cache): where a project that has no folder yet keeps what it writes.
    Not the shared /tmp, where another user could create or link the name
    first; and not the runtime folder, which is cleared at log-out, so
    recordings of a project that was never saved outlive a crash and a
    restart. Only the location: see ensurePrivateFolder. */
juce::File temporaryDataFolder();

/** Makes `folder` a folder only this user may enter: creates it with mode
    0700 (missing parents with the usual mode) or, when it exists as this
    user's own folder with another mode, sets 0700. Fails, naming the reason,
    when it is a symlink, not a folder or owned by someone else: such a
    folder is never used and never changed. Thread: any. */
juce::Result ensurePrivateFolder (const juce::File& folder);

} // namespace quorvalen
