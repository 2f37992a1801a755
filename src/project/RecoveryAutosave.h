#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{
struct Services;

/** Writes the open document, when it has unsaved changes, where a recovery
    will find it before a plugin's code is loaded into this process (created
    or given its saved state), so a plugin that takes the process down
    cannot take the user's edits with it. The place is the frontend's last
    autosave of this document (Services::lastAutosavePath), which
    "PROJECT_LOAD_RECOVERY" reads from; without one, a file of this run in
    the "recovery" folder of the user's data folder. An INFO line names the
    file and `pluginName`; a failure is a WARN line, and the load goes on.
    Like "PROJECT_AUTOSAVE" it captures the live plugins' states and leaves
    the document's path, name and dirty flag alone. Nothing for a document
    without unsaved changes. Thread: message. */
void writeRecoveryAutosaveBeforeLoading (Services& services, const juce::String& pluginName);

/** The file of this run in the data folder's "recovery" folder. */
juce::File fallbackRecoveryFile();

/** How many recovery files a prune keeps at most, and the age past which one goes. */
struct RecoveryFileRetention
{
    int newestKept = 10;
    juce::RelativeTime maximumAge = juce::RelativeTime::days (30);
};

/** Removes from `folder` the recovery files past the retention: all but
    the newest `newestKept` (by modification time), and any older than
    `maximumAge` at `now`. Only regular files named as fallbackRecoveryFile
    names them count; a symlink (the folder itself included) is never
    followed nor removed, and this run's own file stays. Returns how many
    went. Thread: any but audio (disk I/O); run at start-up. */
int pruneRecoveryFiles (const juce::File& folder, juce::Time now, RecoveryFileRetention retention = {});

/** The data folder's "recovery" folder. */
juce::File recoveryFolder();

} // namespace quorvalen
