#include "plugins/PluginEditorWindow.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <dlfcn.h>

#include <cstdlib>

namespace quorvalen
{
namespace
{
juce::AudioProcessorEditor* makeEditor (juce::AudioPluginInstance& plugin)
{
    if (plugin.hasEditor())
        if (auto* editor = plugin.createEditorIfNeeded())
            return editor;
    return new juce::GenericAudioProcessorEditor (plugin);
}

juce::JUCEApplicationBase* noApplication()
{
    return nullptr;
}

/** JUCE installs its X error handlers, and asks Xlib for thread support,
    only in what it takes for a standalone application: one whose
    createInstance is set, which a program with its own main() never sets.
    Without those handlers Xlib's default one ends the whole process at the
    first X error, and a window manager that lacks an atom JUCE asks for
    raises one. Set before the first window's base class reaches the desktop,
    which opens the display (the message manager exists by then: its own
    standalone set-up, a thread name and a Ctrl-C handler, stays as the
    backend made it). noApplication is never called. */
void makeXErrorsSurvivable()
{
    if (juce::JUCEApplicationBase::createInstance == nullptr)
        juce::JUCEApplicationBase::createInstance = &noApplication;
}

/** The title, after makeXErrorsSurvivable: for the base class's initialiser. */
const juce::String& withXErrorsSurvivable (const juce::String& title)
{
    makeXErrorsSurvivable();
    return title;
}
} // namespace

void PluginEditorWindow::prepareDisplayForPluginThreads()
{
    const char* display = std::getenv ("DISPLAY");
    if (display == nullptr || *display == '\0')
        return;
    // Kept loaded for the process's life, as JUCE keeps it once it opens windows.
    auto* xlib = ::dlopen ("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
    if (xlib == nullptr)
        return;
    using InitThreads = int (*)();
    if (auto* initThreads = reinterpret_cast<InitThreads> (::dlsym (xlib, "XInitThreads")))
        initThreads();
}

bool PluginEditorWindow::canOpen()
{
    makeXErrorsSurvivable();
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

PluginEditorWindow::PluginEditorWindow (juce::AudioPluginInstance& plugin, const juce::String& title,
                                        std::function<void()> onCloseToCall)
    : juce::DocumentWindow (withXErrorsSurvivable (title), juce::Colour (0xff000000), juce::DocumentWindow::closeButton,
                            true),
      onClose (std::move (onCloseToCall))
{
    auto* editor = makeEditor (plugin);
    setUsingNativeTitleBar (true);
    setContentOwned (editor, true);
    setResizable (editor->isResizable(), false);
    centreWithSize (getWidth(), getHeight());
    setVisible (true);
    bringToFront();
}

PluginEditorWindow::~PluginEditorWindow()
{
    // The editor tells its processor it is going (editorBeingDeleted): the plugin must still exist.
    clearContentComponent();
    onClose = nullptr;
}

void PluginEditorWindow::closeButtonPressed()
{
    setVisible (false);
    // Last: the owner may schedule this window's deletion.
    if (onClose)
        onClose();
}

void PluginEditorWindow::bringToFront()
{
    // The X11 window manager decides the focus itself; asking is all there is.
    setMinimised (false);
    toFront (true);
}

} // namespace quorvalen
