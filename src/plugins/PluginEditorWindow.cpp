#include "plugins/PluginEditorWindow.h"

#include <juce_audio_processors/juce_audio_processors.h>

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
} // namespace

PluginEditorWindow::PluginEditorWindow (juce::AudioPluginInstance& plugin, const juce::String& title,
                                        std::function<void()> onCloseToCall)
    : juce::DocumentWindow (title, juce::Colour (0xff000000), juce::DocumentWindow::closeButton, true),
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
