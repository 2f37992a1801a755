#include "project/RecoveryAutosave.h"

#include "core/AppFolders.h"
#include "core/Logger.h"
#include "core/Services.h"
#include "project/ProjectEngineSync.h"
#include "project/ProjectFile.h"
#include "project/ProjectState.h"

#include <unistd.h>

namespace quorvalen
{

juce::File fallbackRecoveryFile()
{
    // One per run: a run that goes down keeps its file, and the next run
    // writes its own beside it rather than over it.
    static const auto name = "unsaved-" + juce::Time::getCurrentTime().formatted ("%Y-%m-%dT%H-%M-%S") + "-"
                           + juce::String ((int) ::getpid()) + ".json";
    return userDataFolder().getChildFile ("recovery").getChildFile (name);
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
        capturePluginStates (services);
        result = saveProjectFile (target, project);
    }

    if (result.wasOk())
        logMessage (logInfo, "project", "unsaved changes written to " + target.getFullPathName() + " before loading "
                                            + pluginName);
    else
        logMessage (logWarn, "project", "could not write the unsaved changes to " + target.getFullPathName()
                                            + " before loading " + pluginName + ": " + result.getErrorMessage());
}

} // namespace quorvalen
