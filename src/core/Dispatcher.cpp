/*
 * Takes one request from its type string to the code that serves it. A PING is answered on the
 * spot; any other type passes an edit-begin hook, then the family dispatchers until one takes it,
 * then the closing hooks that settle transitions and broadcast the undo state. The long-job flags
 * kept here are process-wide: cancelling only raises them, and a job has to read its flag to stop.
 */
#include "core/DispatchContext.h"

#include "core/BridgeServer.h"
#include "core/Logger.h"
#include "core/RequestFamilies.h"
#include "project/EditHistory.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectState.h"
#include "project/TransitionSync.h"

#include <juce_events/juce_events.h>

namespace quorvalen
{
namespace
{
void handlePing (DispatchContext& context)
{
    // The reply carries the request's own id so that the sender can match the two; a PING without
    // an id is answered with 0.
    auto* pong = new juce::DynamicObject();
    pong->setProperty ("id", context.payload.getProperty ("id", 0));
    context.bridge.broadcast ("PONG", juce::var (pong));
}

using DispatchStep = bool (*) (DispatchContext&);

// Each family is offered the request in this order; the first that takes it ends the chain.
constexpr DispatchStep dispatchChain[] = {
    dispatchMarkerMessages,
    dispatchAudioMessages,
    dispatchEditMessages,
    dispatchTransitionMessages,
};

/** Requests after which the frontend needs the undo state even though they
    are not undoable themselves. */
bool changesUndoHistory (const juce::String& type)
{
    return type == "EDIT_UNDO" || type == "EDIT_REDO" || type == "PROJECT_NEW" || type == "PROJECT_LOAD"
           || type == "PROJECT_LOAD_RECOVERY";
}
} // namespace

LongJobFlags& longJobFlags()
{
    // Built on the first call, which C++ makes safe even when several threads arrive together;
    // every caller then shares this one object.
    static LongJobFlags flags;
    return flags;
}

void cancelLongJobs()
{
    auto& flags = longJobFlags();
    flags.mixdownCancel.store (true);
    flags.stemJobCancel.store (true);
}

juce::String payloadFieldText (const juce::var& payload, const char* field)
{
    const auto value = payload.getProperty (field, juce::var());
    if (value.isBool())
        return static_cast<bool> (value) ? "1" : "0";
    return value.isVoid() || value.isUndefined() ? juce::String() : value.toString();
}

void dispatchBridgeMessage (DispatchContext& context)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (context.type == "PING")
    {
        handlePing (context);
        return;
    }

    // Runs before any handler can touch the project. PING has already returned, so it never
    // reaches the edit hooks.
    beginEditForMessage (context.type, context.payload, context.project);
    const bool affectsTransitions = isTransitionAffectingMessage (context.type);
    // Counted before the handlers run, because afterwards the old number is gone;
    // finishTransitionAffectingEdit receives it below.
    const int transitionsBefore = affectsTransitions ? context.project.countTransitions() : 0;

    bool handled = false;
    for (auto step : dispatchChain)
        if ((handled = step (context)))
            break;

    if (! handled)
        logMessage (logWarn, "bridge", "unhandled message type: " + context.type);

    // Only reached when the handler returned normally: a throw skips these.
    endEditForMessage (context.type, context.payload);
    if (affectsTransitions)
        finishTransitionAffectingEdit (context.clipPlayer, context.project, context.bridge, context.currentProjectPath,
                                       transitionsBefore);

    if (isUndoableMessage (context.type) || changesUndoHistory (context.type))
        broadcastEditUndoState (context.project, context.bridge);
}

} // namespace quorvalen
