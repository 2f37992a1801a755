#include "project/ProjectWorkDir.h"

#include "core/AppFolders.h"

namespace quorvalen
{

juce::File projectWorkDir (const juce::String& projectPath, const juce::String& sub)
{
    if (juce::File::isAbsolutePath (projectPath))
        return juce::File (projectPath).getParentDirectory().getChildFile (sub);
    return temporaryDataFolder().getChildFile (sub);
}

} // namespace quorvalen
