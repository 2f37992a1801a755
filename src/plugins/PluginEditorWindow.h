#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <functional>

namespace juce
{
class AudioPluginInstance;
} // namespace juce

namespace quorvalen
{

/** A desktop window showing one hosted plugin's editor (or JUCE's generic
    parameter editor when the plugin has none), with only a close button.
    It refers to the plugin without owning it: its owner deletes it before
    the plugin's slot can go. Thread: message. */
class PluginEditorWindow final : public juce::DocumentWindow
{
public:
    /** Whether windows can open: there is a display to show them on. Asks
        before anything else of the desktop (see the constructor). */
    static bool canOpen();

    /** Asks Xlib for thread support when a display is named, before any
        plugin is loaded: a plugin's own copy of JUCE may open its display
        connection on a thread of its own as its module loads, and a
        connection opened before Xlib's thread support has no locks, which
        two threads then share unguarded. Thread: the main one, at start-up. */
    static void prepareDisplayForPluginThreads();

    /** Builds, shows and raises the window; only after canOpen() said yes.
        `onClose` (may be empty) runs when the user presses the close button,
        after the window has hidden. */
    PluginEditorWindow (juce::AudioPluginInstance& plugin, const juce::String& title, std::function<void()> onClose);
    /** Deletes the editor while the plugin still exists. */
    ~PluginEditorWindow() override;

    void closeButtonPressed() override;
    /** Un-minimises it and brings it to the front with the keyboard focus. */
    void bringToFront();

private:
    std::function<void()> onClose;

    JUCE_DECLARE_NON_COPYABLE (PluginEditorWindow)
};

} // namespace quorvalen
