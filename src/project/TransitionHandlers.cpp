#include "core/DispatchContext.h"
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/RequestFamilies.h"
#include "project/ProjectState.h"
#include "project/TransitionSync.h"

namespace quorvalen
{
namespace
{
// Missing ids read as empty (the reader has warned); the handlers then reject.
juce::String readId (const juce::var& payload, const char* field)
{
    return readRequiredNonEmptyString (payload, field).value_or (juce::String());
}

juce::var recipeOf (const juce::var& payload)
{
    return payload.getProperty ("recipe", juce::var());
}

bool handleTransitionCreate (const juce::var& payload, ProjectState& project)
{
    const auto trackId = readId (payload, "trackId");
    const auto leftClipId = readId (payload, "leftClipId");
    const auto rightClipId = readId (payload, "rightClipId");
    if (trackId.isEmpty() || leftClipId.isEmpty() || rightClipId.isEmpty())
    {
        logMessage (logWarn, "transition", "TRANSITION_CREATE rejected: missing trackId/leftClipId/rightClipId");
        return false;
    }

    const auto id = juce::Uuid().toDashedString();
    const bool added = project.addTransition (trackId, id, leftClipId, rightClipId, recipeOf (payload));
    logMessage (logInfo, "transition", "TRANSITION_CREATE track=" + trackId + " left=" + leftClipId + " right="
                                           + rightClipId + " -> " + (added ? "added id=" + id : juce::String ("rejected")));
    return added;
}

bool handleTransitionDelete (const juce::var& payload, ProjectState& project)
{
    const auto trackId = readId (payload, "trackId");
    const auto transitionId = readId (payload, "transitionId");
    if (trackId.isEmpty() || transitionId.isEmpty())
    {
        logMessage (logWarn, "transition", "TRANSITION_DELETE rejected: missing trackId/transitionId");
        return false;
    }

    const bool removed = project.removeTransition (trackId, transitionId);
    logMessage (logInfo, "transition", "TRANSITION_DELETE track=" + trackId + " id=" + transitionId + " -> "
                                           + (removed ? "removed" : "not found"));
    return removed;
}

bool handleTransitionSetRecipe (const juce::var& payload, ProjectState& project)
{
    const auto trackId = readId (payload, "trackId");
    const auto transitionId = readId (payload, "transitionId");
    if (trackId.isEmpty() || transitionId.isEmpty())
    {
        logMessage (logWarn, "transition", "TRANSITION_SET_RECIPE rejected: missing trackId/transitionId");
        return false;
    }

    const bool changed = project.setTransitionRecipe (trackId, transitionId, recipeOf (payload));
    logMessage (logInfo, "transition", "TRANSITION_SET_RECIPE track=" + trackId + " id=" + transitionId + " -> "
                                           + (changed ? "changed" : "unchanged"));
    return changed;
}
} // namespace

bool dispatchTransitionMessages (DispatchContext& context)
{
    const auto& type = context.type;
    const auto& payload = context.payload;

    if (type == "TRANSITION_CREATE")
    {
        logMessage (logInfo, "bridge", "recv TRANSITION_CREATE track=" + payloadFieldText (payload, "trackId"));
        handleTransitionCreate (payload, context.project);
    }
    else if (type == "TRANSITION_DELETE")
    {
        logMessage (logInfo, "bridge", "recv TRANSITION_DELETE id=" + payloadFieldText (payload, "transitionId"));
        handleTransitionDelete (payload, context.project);
    }
    else if (type == "TRANSITION_SET_RECIPE")
    {
        logMessage (logInfo, "bridge", "recv TRANSITION_SET_RECIPE id=" + payloadFieldText (payload, "transitionId"));
        handleTransitionSetRecipe (payload, context.project);
    }
    else
    {
        return false;
    }

    finishTransitionEdit (context.clipPlayer, context.project, context.bridge, context.currentProjectPath);
    return true;
}

} // namespace quorvalen
