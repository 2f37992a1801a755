#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <functional>

namespace quorvalen
{

/** The project document: the live tree, the snapshot it was last saved or
    loaded as, the undo history and the dirty state. Every mutation of the
    project goes through this class. Thread: message, all of it. */
class ProjectState : private juce::ValueTree::Listener
{
public:
    enum class DirtyReason { edit = 0, analysis = 1 };

    /** A new "Untitled" project, clean, with an empty history. */
    ProjectState();
    ~ProjectState() override;

    void setOnDirtyChanged (std::function<void (bool dirty, DirtyReason reason)> callback);
    void setPluginKnownPredicate (std::function<bool (const juce::String& identifier)> predicate);

    /** Compares the live tree with the saved snapshot and reports a change. */
    void updateDirtyState();
    /** Takes the live tree as the saved state. */
    void markClean();
    bool isDirty() const noexcept { return dirty; }

    juce::String getName() const;
    bool isSafetyLimiterEnabled() const;
    float getMixGlueAmount() const;
    double getBpm() const;
    bool isBpmSeeded() const;
    double getProjectLengthMs() const;
    double getPlayheadMs() const;
    double getViewPxPerSecond() const;
    double getViewScrollX() const;
    juce::String getViewSelectedTrack() const;
    bool isViewFxPanelOpen() const;
    juce::String getViewFxTab() const;
    juce::String getViewSnapGrid() const;

    juce::ValueTree tree;
    juce::ValueTree savedSnapshot;
    juce::UndoManager undoManager { 30000, 30 };
    bool dirty = false;
    int dirtySuspendDepth = 0;
    int analysisScopeDepth = 0;

private:
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override;
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override;
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override;
    void onTreeStructureChanged();

    std::function<void (bool, DirtyReason)> onDirtyChanged;
    std::function<bool (const juce::String&)> pluginKnownPredicate;

    JUCE_DECLARE_NON_COPYABLE (ProjectState)
};

} // namespace quorvalen
