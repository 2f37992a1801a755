#include "project/ProjectState.h"

#include "project/ProjectIds.h"

#include <cmath>

namespace quorvalen
{

ProjectState::ProjectState() : tree (ProjectIds::PROJECT)
{
    tree.setProperty (ProjectIds::name, "Untitled", nullptr);
    tree.appendChild (juce::ValueTree (ProjectIds::LIBRARY), nullptr);
    tree.appendChild (juce::ValueTree (ProjectIds::MARKERS), nullptr);
    savedSnapshot = tree.createCopy();
    tree.addListener (this);
}

ProjectState::~ProjectState()
{
    tree.removeListener (this);
}

void ProjectState::setOnDirtyChanged (std::function<void (bool, DirtyReason)> callback)
{
    onDirtyChanged = std::move (callback);
}

void ProjectState::setPluginKnownPredicate (std::function<bool (const juce::String&)> predicate)
{
    pluginKnownPredicate = std::move (predicate);
}

void ProjectState::updateDirtyState()
{
    const bool nowDirty = ! savedSnapshot.isValid() || ! tree.isEquivalentTo (savedSnapshot);
    if (nowDirty == dirty)
        return;

    dirty = nowDirty;
    if (onDirtyChanged)
        onDirtyChanged (dirty, analysisScopeDepth > 0 ? DirtyReason::analysis : DirtyReason::edit);
}

void ProjectState::markClean()
{
    savedSnapshot = tree.createCopy();
    if (! dirty)
        return;

    dirty = false;
    if (onDirtyChanged)
        onDirtyChanged (false, analysisScopeDepth > 0 ? DirtyReason::analysis : DirtyReason::edit);
}

juce::String ProjectState::getName() const
{
    const auto name = tree.getProperty (ProjectIds::name).toString().trim();
    return name.isEmpty() ? juce::String ("Untitled") : name;
}

bool ProjectState::isSafetyLimiterEnabled() const
{
    return static_cast<bool> (tree.getProperty (ProjectIds::safetyLimiterEnabled, true));
}

float ProjectState::getMixGlueAmount() const
{
    const auto amount = static_cast<float> (static_cast<double> (tree.getProperty (ProjectIds::mixGlueAmount, 0.0)));
    return std::isfinite (amount) ? juce::jlimit (0.0f, 1.0f, amount) : 0.0f;
}

double ProjectState::getBpm() const { return tree.getProperty (ProjectIds::bpm, 100.0); }
bool ProjectState::isBpmSeeded() const { return tree.getProperty (ProjectIds::bpmSeeded, false); }
double ProjectState::getProjectLengthMs() const { return tree.getProperty (ProjectIds::projectLengthMs, 0.0); }
double ProjectState::getPlayheadMs() const { return tree.getProperty (ProjectIds::playheadMs, 0.0); }
double ProjectState::getViewPxPerSecond() const { return tree.getProperty (ProjectIds::viewPxPerSecond, 100.0); }
double ProjectState::getViewScrollX() const { return tree.getProperty (ProjectIds::viewScrollX, 0.0); }
juce::String ProjectState::getViewSelectedTrack() const { return tree.getProperty (ProjectIds::viewSelectedTrack).toString(); }
bool ProjectState::isViewFxPanelOpen() const { return tree.getProperty (ProjectIds::viewFxPanelOpen, false); }
juce::String ProjectState::getViewFxTab() const { return tree.getProperty (ProjectIds::viewFxTab).toString(); }
juce::String ProjectState::getViewSnapGrid() const { return tree.getProperty (ProjectIds::viewSnapGrid).toString(); }

void ProjectState::valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&)
{
    if (dirtySuspendDepth <= 0)
        updateDirtyState();
}

void ProjectState::valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) { onTreeStructureChanged(); }
void ProjectState::valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) { onTreeStructureChanged(); }
void ProjectState::valueTreeChildOrderChanged (juce::ValueTree&, int, int) { onTreeStructureChanged(); }

void ProjectState::onTreeStructureChanged()
{
    if (dirtySuspendDepth <= 0)
        updateDirtyState();
}

} // namespace quorvalen
