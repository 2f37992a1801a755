#include "project/ProjectWorkDir.h"

#include "core/AppFolders.h"
#include "core/Logger.h"

namespace quorvalen
{

juce::File projectTempRoot()
{
    const auto root = temporaryDataFolder();
    if (const auto made = ensurePrivateFolder (root); made.failed())
    {
        logMessage (logError, "project", "temporary artefact folder unusable: " + made.getErrorMessage());
        return {};
    }
    return root;
}

juce::File projectWorkDir (const juce::String& projectPath, const juce::String& sub)
{
    if (juce::File::isAbsolutePath (projectPath))
        return juce::File (projectPath).getParentDirectory().getChildFile (sub);
    const auto root = projectTempRoot();
    return root == juce::File() ? juce::File() : root.getChildFile (sub);
}

} // namespace quorvalen
