/*
 * Saves unsaved edits to a recovery file before a plugin loads, and thins out the files that
 * earlier runs left. Writing and pruning both rely on fallbackRecoveryFile, which gives one fixed
 * path per run: the writer falls back to it and the prune spares it. The name format, the search
 * wildcard and the pattern that recognises such names have to change together, or old files would
 * no longer be pruned.
 */
#include "project/RecoveryAutosave.h"

#include "core/AppFolders.h"
#include "core/Logger.h"
#include "core/Services.h"
#include "project/ProjectEngineSync.h"
#include "project/ProjectFile.h"
#include "project/ProjectState.h"

#include <algorithm>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorvalen
{
namespace
{
/** The names fallbackRecoveryFile makes, and nothing else in the folder. */
bool isRecoveryFileName (const juce::String& name)
{
    // The whole name has to match. The last group is the process id, and ten digits are enough for
    // the largest int.
    static const std::regex pattern (R"(unsaved-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}-\d{1,10}\.json)");
    return std::regex_match (name.toStdString(), pattern);
}

/** A regular file itself, not through a link: lstat, as JUCE's checks follow links. */
bool isRegularFileNotLink (const juce::File& file)
{
    struct stat status {};
    return ::lstat (file.getFullPathName().toRawUTF8(), &status) == 0 && S_ISREG (status.st_mode);
}

struct RecoveryFile
{
    // The time is read once per file, so the sort compares fixed values even if a file changes
    // meanwhile.
    juce::File file;
    juce::Time modified;
};
} // namespace

juce::File recoveryFolder()
{
    return userDataFolder().getChildFile ("recovery");
}

int pruneRecoveryFiles (const juce::File& folder, juce::Time now, RecoveryFileRetention retention)
{
    struct stat folderStatus {};
    if (::lstat (folder.getFullPathName().toRawUTF8(), &folderStatus) != 0 || ! S_ISDIR (folderStatus.st_mode))
        return 0;

    std::vector<RecoveryFile> found;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "unsaved-*.json", juce::File::findFiles))
    {
        const auto file = entry.getFile();
        // This run's file is left out before counting, so it takes none of the `newestKept`
        // places: with 10, up to 11 files can remain.
        if (isRecoveryFileName (file.getFileName()) && isRegularFileNotLink (file) && file != fallbackRecoveryFile())
            found.push_back ({ file, file.getLastModificationTime() });
    }
    std::sort (found.begin(), found.end(), [] (const auto& a, const auto& b) { return a.modified > b.modified; });

    const auto oldestKept = now - retention.maximumAge;
    int removed = 0;
    for (size_t i = 0; i < found.size(); ++i)
    {
        // A file stays only if it passes both limits. Of 12 files with the default retention, the
        // two oldest go whatever their age, and the fourth newest goes too if it is 31 days old. A
        // negative `newestKept` counts as 0, since casting it to size_t would turn it into a huge
        // number that keeps everything.
        if (i < (size_t) std::max (retention.newestKept, 0) && found[i].modified >= oldestKept)
            continue;
        if (found[i].file.deleteFile())
            ++removed;
        else
            logMessage (logWarn, "project", "could not remove the old recovery file " + found[i].file.getFullPathName());
    }
    if (removed > 0)
        logMessage (logInfo, "project", "removed " + juce::String (removed) + " old recovery files from "
                                            + folder.getFullPathName());
    return removed;
}

// The name is fixed at the first call and reused after that, so later writes in the run reach the
// same file and comparisons with it hold.
juce::File fallbackRecoveryFile()
{
    // One per run: a run that goes down keeps its file, and the next run
    // writes its own beside it rather than over it.
    static const auto name = "unsaved-" + juce::Time::getCurrentTime().formatted ("%Y-%m-%dT%H-%M-%S") + "-"
                           + juce::String ((int) ::getpid()) + ".json";
    return recoveryFolder().getChildFile (name);
}

void writeRecoveryAutosaveBeforeLoading (Services& services, const juce::String& pluginName)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& project = services.project;
    if (! project.isDirty())
        return;

    const auto target = services.lastAutosavePath.isNotEmpty() && juce::File::isAbsolutePath (services.lastAutosavePath)
                            ? juce::File (services.lastAutosavePath)
                            : fallbackRecoveryFile();
    // The frontend chose its autosave folder; ours holds unsaved work, for this user alone.
    auto result = target == fallbackRecoveryFile() ? ensurePrivateFolder (target.getParentDirectory())
                                                   : target.getParentDirectory().createDirectory();
    if (result.wasOk())
    {
        // Has to come before the save, which writes the document as it stands: plugin settings not
        // yet captured would be absent from the recovery file.
        capturePluginStates (services);
        result = saveProjectFile (target, project);
    }

    // `result` carries a failure of either the folder or the save, so both end in the same warning
    // and neither stops the caller.
    if (result.wasOk())
        logMessage (logInfo, "project", "unsaved changes written to " + target.getFullPathName() + " before loading "
                                            + pluginName);
    else
        logMessage (logWarn, "project", "could not write the unsaved changes to " + target.getFullPathName()
                                            + " before loading " + pluginName + ": " + result.getErrorMessage());
}

} // namespace quorvalen
