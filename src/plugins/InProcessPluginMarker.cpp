#include "plugins/InProcessPluginMarker.h"

#include "core/CrashReport.h"
#include "core/Logger.h"

#include <mutex>

namespace quorvalen
{
namespace
{
/** The identifier on the first line, the name on the second. */
juce::String markerText (const juce::String& identifier, const juce::String& name)
{
    return identifier + "\n" + name + "\n";
}

constexpr const char* suspectsFileName = "in-process-plugins-at-crash.txt";
// Below the crash note's capacity: the suspects that do not fit are left out.
constexpr int suspectsTextBytes = 1900;

/** The plugin modules this process has loaded, and the foreign-thread notes
    made from them. Never destroyed: the crash handler may read the note
    published last until the process is gone. */
struct LoadedModules
{
    std::mutex lock;
    std::vector<CrashedPlugin> modules;
    // The published note is never rewritten: the next one is made in the
    // other, then published.
    CrashNote notes[2];
    int nextNote = 0;
};

LoadedModules& loadedModules()
{
    static auto* modules = new LoadedModules();
    return *modules;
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
    owner->rememberLoadedModule (identifier, name);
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

void InProcessPluginMarker::rememberLoadedModule (const juce::String& identifier, const juce::String& name) const
{
    auto& loaded = loadedModules();
    const std::lock_guard<std::mutex> hold (loaded.lock);
    for (const auto& module : loaded.modules)
        if (module.identifier == identifier)
            return;
    loaded.modules.push_back ({ identifier, name });

    auto& note = loaded.notes[loaded.nextNote];
    loaded.nextNote = 1 - loaded.nextNote;
    if (loaded.modules.size() == 1)
    {
        note.set (file, markerText (identifier, name));
    }
    else
    {
        juce::String suspects;
        for (const auto& module : loaded.modules)
        {
            const auto line = markerText (module.identifier, module.name);
            if (suspects.getNumBytesAsUTF8() + line.getNumBytesAsUTF8() > (size_t) suspectsTextBytes)
                break;
            suspects << line;
        }
        note.set (getSuspectsFile(), suspects);
    }
    setForeignThreadCrashNote (note.isEmpty() ? nullptr : &note);
}

juce::File InProcessPluginMarker::getSuspectsFile() const
{
    return file.getSiblingFile (suspectsFileName);
}

std::vector<CrashedPlugin> InProcessPluginMarker::takeSuspectedPlugins() const
{
    const auto suspectsFile = getSuspectsFile();
    if (! suspectsFile.existsAsFile())
        return {};
    juce::StringArray lines;
    lines.addLines (suspectsFile.loadFileAsString());
    if (! suspectsFile.deleteFile())
        logMessage (logError, "plugins", "could not delete " + suspectsFile.getFullPathName());
    std::vector<CrashedPlugin> suspects;
    for (int i = 0; i + 1 < lines.size(); i += 2)
        if (const auto identifier = lines[i].trim(); identifier.isNotEmpty())
            suspects.push_back ({ identifier, lines[i + 1].trim() });
    return suspects;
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
