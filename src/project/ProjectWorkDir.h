#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** Where the backend writes a project's artefacts of one kind (`sub`:
    "stems", "samples", "channels", "recordings", "scratches" or
    "scratch-cache"): beside the project file for a saved project, else in
    the temporary "Quorvalen" folder. The folder may not exist yet.
    Thread: any. */
juce::File projectWorkDir (const juce::String& projectPath, const juce::String& sub);

} // namespace quorvalen
