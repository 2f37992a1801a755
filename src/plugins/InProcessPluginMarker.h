#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace quorvalen
{
class CrashNote;

/** The plugin that was running in this process when it went down, as the
    marker file named it. */
struct CrashedPlugin
{
    juce::String identifier;
    juce::String name;  // may be empty
};

/** A file naming the plugin whose code runs in the backend's own process
    right now, so that a plugin that takes the process down is known at the
    next start. The message thread writes it before it creates a plugin,
    restores its state or prepares it, and deletes it afterwards (Scope);
    the audio thread cannot write files, so a slot carries a CrashNote with
    the same text that the crash handler writes if the process dies inside
    the plugin's processing.

    A process killed from outside while a plugin loads leaves the file too:
    a plugin that hangs the backend is treated as one that crashed it.

    A plugin's module stays loaded once loaded, and may run threads of its
    own at any time, which no scope covers. So each module a Scope names is
    remembered for the process, and the crash handler's foreign-thread note
    (setForeignThreadCrashNote) says what to do if a thread the backend does
    not run takes the process down: with one module loaded, that module was
    the only code there to start it, and the note names it in the marker
    file as any crash inside it would; with several, a guess would set
    innocent plugins aside, so the note lists them all in a file of
    suspects beside the marker, which the next start reports and sets
    nothing aside for.
    Thread: message (or the one job thread a catalogue of its own lives on). */
class InProcessPluginMarker
{
public:
    explicit InProcessPluginMarker (juce::File markerFile) : file (std::move (markerFile)) {}

    /** Names the plugin in the file for the scope's life. A file that cannot
        be written is logged and the load goes on: only the quarantine after
        a crash is lost. Nothing for a null marker. */
    class Scope
    {
    public:
        Scope (const InProcessPluginMarker* marker, const juce::String& identifier, const juce::String& name);
        ~Scope();

        Scope (const Scope&) = delete;
        Scope& operator= (const Scope&) = delete;

    private:
        const InProcessPluginMarker* const owner;
        bool written = false;
    };

    /** Makes `note` write what a Scope for the plugin writes. */
    void prepareNote (CrashNote& note, const juce::String& identifier, const juce::String& name) const;

    /** The plugin a previous run left named, if any; the file is deleted. */
    std::optional<CrashedPlugin> takeCrashedPlugin() const;
    /** The plugins loaded when a previous run went down on a thread of none
        of its own with several modules loaded; the file is deleted. */
    std::vector<CrashedPlugin> takeSuspectedPlugins() const;
    /** The file of suspects beside the marker. */
    juce::File getSuspectsFile() const;

    const juce::File& getFile() const noexcept { return file; }

private:
    void rememberLoadedModule (const juce::String& identifier, const juce::String& name) const;

    const juce::File file;
};

} // namespace quorvalen
