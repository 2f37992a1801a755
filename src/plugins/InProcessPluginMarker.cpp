#include "plugins/InProcessPluginMarker.h"

#include "core/CrashReport.h"
#include "core/Logger.h"

namespace quorvalen
{
namespace
{
/** The identifier on the first line, the name on the second. */
juce::String markerText (const juce::String& identifier, const juce::String& name)
{
    return identifier + "\n" + name + "\n";
}

/** Replaces the file's content; false, with nothing promised, when any step failed. */
bool writeMarker (const juce::File& file, const juce::String& text)
{
    juce::FileOutputStream out (file);
    if (! out.openedOk() || ! out.setPosition (0) || out.truncate().failed())
        return false;
    if (! out.writeText (text, false, false, nullptr))
        return false;
    out.flush();
    return out.getStatus().wasOk();
}
} // namespace

InProcessPluginMarker::Scope::Scope (const InProcessPluginMarker* marker, const juce::String& identifier,
                                     const juce::String& name)
    : owner (marker)
{
    if (owner == nullptr)
        return;
    written = writeMarker (owner->file, markerText (identifier, name));
    if (! written)
        logMessage (logWarn, "plugins", "could not write " + owner->file.getFullPathName() + " before loading " + name
                                            + "; a crash inside it would not set it aside");
}

InProcessPluginMarker::Scope::~Scope()
{
    // Left behind, it would set an innocent plugin aside at the next start.
    if (written && ! owner->file.deleteFile())
        logMessage (logError, "plugins", "could not delete " + owner->file.getFullPathName());
}

void InProcessPluginMarker::prepareNote (CrashNote& note, const juce::String& identifier, const juce::String& name) const
{
    note.set (file, markerText (identifier, name));
}

std::optional<CrashedPlugin> InProcessPluginMarker::takeCrashedPlugin() const
{
    if (! file.existsAsFile())
        return std::nullopt;
    juce::StringArray lines;
    lines.addLines (file.loadFileAsString());
    if (! file.deleteFile())
        logMessage (logError, "plugins", "could not delete " + file.getFullPathName());
    const auto identifier = lines[0].trim();
    if (identifier.isEmpty())
        return std::nullopt;
    return CrashedPlugin { identifier, lines[1].trim() };
}

} // namespace quorvalen
