/*
 * Turns the three TRANSITION requests into edits of the project's stored transitions. A route
 * leads to a handler, which gives the payload to an edit function; this reads the ids, rejects the
 * request when one is missing, and otherwise lets ProjectState make the change. Whatever came of
 * it, the handler then calls finishEdit. The handlers drop the bool of the edit functions, so a
 * client learns the outcome from the state it receives, not from a status.
 */
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Services.h"
#include "project/ProjectRoutes.h"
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

// A payload without a recipe gives a void var, which is passed on as it is: unlike a missing id,
// it is neither logged nor rejected here, and ProjectState decides what becomes of it.
juce::var recipeOf (const juce::var& payload)
{
    return payload.getProperty ("recipe", juce::var());
}

bool createTransition (const juce::var& payload, ProjectState& project)
{
    // All the ids are read before the test, so a payload that lacks two of them gets a reader
    // warning for each, then one rejection line.
    const auto trackId = readId (payload, "trackId");
    const auto leftClipId = readId (payload, "leftClipId");
    const auto rightClipId = readId (payload, "rightClipId");
    if (trackId.isEmpty() || leftClipId.isEmpty() || rightClipId.isEmpty())
    {
        logMessage (logWarn, "transition", "TRANSITION_CREATE rejected: missing trackId/leftClipId/rightClipId");
        return false;
    }

    // The id is made here, not read from the payload, and is logged only when the project accepted
    // the transition.
    const auto id = juce::Uuid().toDashedString();
    const bool added = project.addTransition (trackId, id, leftClipId, rightClipId, recipeOf (payload));
    logMessage (logInfo, "transition", "TRANSITION_CREATE track=" + clientText (trackId) + " left=" + clientText (leftClipId)
                                           + " right=" + clientText (rightClipId) + " -> "
                                           + (added ? "added id=" + id : juce::String ("rejected")));
    return added;
}

bool deleteTransition (const juce::var& payload, ProjectState& project)
{
    const auto trackId = readId (payload, "trackId");
    const auto transitionId = readId (payload, "transitionId");
    if (trackId.isEmpty() || transitionId.isEmpty())
    {
        logMessage (logWarn, "transition", "TRANSITION_DELETE rejected: missing trackId/transitionId");
        return false;
    }

    const bool removed = project.removeTransition (trackId, transitionId);
    logMessage (logInfo, "transition", "TRANSITION_DELETE track=" + clientText (trackId) + " id=" + clientText (transitionId) + " -> "
                                           + (removed ? "removed" : "not found"));
    return removed;
}

bool setTransitionRecipe (const juce::var& payload, ProjectState& project)
{
    const auto trackId = readId (payload, "trackId");
    const auto transitionId = readId (payload, "transitionId");
    if (trackId.isEmpty() || transitionId.isEmpty())
    {
        logMessage (logWarn, "transition", "TRANSITION_SET_RECIPE rejected: missing trackId/transitionId");
        return false;
    }

    const bool changed = project.setTransitionRecipe (trackId, transitionId, recipeOf (payload));
    logMessage (logInfo, "transition", "TRANSITION_SET_RECIPE track=" + clientText (trackId) + " id=" + clientText (transitionId) + " -> "
                                           + (changed ? "changed" : "unchanged"));
    return changed;
}

// Every transition request answers with the whole project state, also a
// rejected one, after pruning what no longer fits.
void finishEdit (const Request& request)
{
    auto& services = request.services;
    finishTransitionEdit (services.clips, services.project, request.replies, services.currentProjectPath);
}

void handleTransitionCreate (const Request& request)
{
    createTransition (request.payload, request.services.project);
    // Must come after the edit: the pruning, the fades and the broadcast all read the document as
    // it stands. The other way round, a new transition would reach neither the clip player nor the
    // clients.
    finishEdit (request);
}

void handleTransitionDelete (const Request& request)
{
    deleteTransition (request.payload, request.services.project);
    finishEdit (request);
}

void handleTransitionSetRecipe (const Request& request)
{
    setTransitionRecipe (request.payload, request.services.project);
    finishEdit (request);
}

// The names in braces are spelled like the payload fields the handlers read. A request added here
// needs a handler that ends in finishEdit, or its client gets no state back. The table has static
// storage, so it outlives the call that hands it to makeRouteFamily.
constexpr Route routes[] = {
    Route { "TRANSITION_CREATE", handleTransitionCreate, "Add transition", {}, runsMidiMonitorHook }
        .logging (logInfo, "recv TRANSITION_CREATE track={trackId}"),
    Route { "TRANSITION_DELETE", handleTransitionDelete, "Remove transition", {}, runsMidiMonitorHook }
        .logging (logInfo, "recv TRANSITION_DELETE id={transitionId}"),
    Route { "TRANSITION_SET_RECIPE", handleTransitionSetRecipe, "Change transition", {}, runsMidiMonitorHook }
        .logging (logInfo, "recv TRANSITION_SET_RECIPE id={transitionId}"),
};
} // namespace

RouteFamily transitionRoutes()
{
    return makeRouteFamily ("TRANSITION", routes);
}

} // namespace quorvalen
