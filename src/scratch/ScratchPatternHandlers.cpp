// The scratch pattern requests. Every refusal is decided before anything is
// written, so a refused request opens no undo step and leaves the document,
// the clips and the session as they were.
//
// The engine's clips play the pattern their document names: whatever changes
// which pattern a clip names, or what a named pattern holds, re-sends the
// pattern to those clips, so the live sound never differs from what a save
// and reload of the document would play.
#include "scratch/ScratchPatternHandlers.h"

#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Replies.h"
#include "core/Routes.h"
#include "core/Services.h"
#include "project/JobCompletion.h"
#include "project/ProjectEngineSync.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectState.h"
#include "project/ScratchPattern.h"
#include "scratch/ScratchEngine.h"
#include "scratch/ScratchRequestReaders.h"
#include "scratch/ScratchSessionMessages.h"

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "scratch";

// Each edit is a step of its own: the requests are not undoable message
// types, so without one their writes would join the step of whatever edit
// came before, and undoing that edit would take a saved pattern with it.
const juce::String saveUndoLabel { "Save scratch pattern" };
const juce::String deleteUndoLabel { "Delete scratch pattern" };
const juce::String renameUndoLabel { "Rename scratch pattern" };
const juce::String applyUndoLabel { "Apply scratch pattern" };
const juce::String removeUndoLabel { "Remove scratch pattern" };

bool acceptsProtocolVersion (const Request& request)
{
    if (checkScratchProtocolVersion (request.payload))
        return true;
    logMessage (logWarn, logTag, "rejected " + request.type + ": bad protocolVersion");
    return false;
}

void broadcastProjectState (const Request& request)
{
    auto& services = request.services;
    request.replies.broadcast ("PROJECT_STATE",
                               buildProjectStatePayload (services.currentProjectPath, services.project, ProjectStateKind::update));
}

/** The pattern (or its absence) reaches every engine clip that names the id. */
void syncClipsNamingPattern (Services& services, const juce::String& patternId)
{
    const auto& project = services.project;
    for (const auto& clipId : project.getAllClipIds())
        if (project.getClipScratchPatternId (clipId) == patternId)
            syncClipScratchPatternToEngine (services.clips, project, clipId);
}

bool hasClip (const ProjectState& project, const juce::String& clipId)
{
    return project.findClip (clipId).isValid();
}

/** The pattern "SCRATCH_PATTERN_REPLAY_START" plays: a valid inline one, else
    the stored one its patternId names. Logs its own refusals. */
std::optional<ScratchPattern> patternToReplay (const Request& request)
{
    std::optional<ScratchPattern> inlinePattern;
    if (const auto value = readScratchProperty (request.payload, "pattern"); value && ! value->isVoid())
        inlinePattern = parseScratchPattern (*value);

    const auto patternId = readOptionalString (request.payload, "patternId").value_or (juce::String());
    if (inlinePattern)
        return inlinePattern;
    if (patternId.isEmpty())
    {
        logMessage (logWarn, logTag, "rejected SCRATCH_PATTERN_REPLAY_START: missing valid pattern");
        return std::nullopt;
    }
    auto stored = request.services.project.getScratchPattern (patternId);
    if (! stored)
        logMessage (logWarn, logTag, "SCRATCH_PATTERN_REPLAY_START: pattern not found: " + clientText (patternId));
    return stored;
}
} // namespace

//==============================================================================
void handleScratchPatternSave (const Request& request)
{
    if (! acceptsProtocolVersion (request))
        return;

    const auto value = readScratchProperty (request.payload, "pattern");
    if (! value || value->getDynamicObject() == nullptr)  // an array is no object here
    {
        logMessage (logWarn, logTag, "rejected SCRATCH_PATTERN_SAVE: missing pattern object");
        return;
    }
    const auto pattern = parseScratchPattern (*value);
    if (! pattern)
    {
        logMessage (logWarn, logTag, "rejected SCRATCH_PATTERN_SAVE: pattern failed validation");
        return;
    }
    auto& project = request.services.project;
    if (const auto refusal = scratchPatternStoreRefusal (project, *pattern))
    {
        logMessage (logWarn, logTag, "rejected SCRATCH_PATTERN_SAVE: " + *refusal + " (id=" + clientText (pattern->id) + ")");
        return;
    }

    const bool stored = completeJobEdit (project, request.replies, saveUndoLabel, [&]
    {
        // In place when the id is stored, so the list keeps its order.
        if (! (project.hasScratchPattern (pattern->id) ? project.replaceScratchPattern (pattern->id, *value)
                                                       : project.saveScratchPattern (*value)))
            return false;
        syncClipsNamingPattern (request.services, pattern->id);
        logMessage (logInfo, logTag, "SCRATCH_PATTERN_SAVE ok id=" + clientText (pattern->id) + " name=" + clientText (pattern->name));
        broadcastProjectState (request);
        return true;
    });
    if (! stored)
        logMessage (logWarn, logTag, "SCRATCH_PATTERN_SAVE: state mutation failed for id=" + clientText (pattern->id));
}

void handleScratchPatternDelete (const Request& request)
{
    if (! acceptsProtocolVersion (request))
        return;

    const auto patternId = readRequiredNonEmptyString (request.payload, "patternId");
    if (! patternId)
    {
        logMessage (logWarn, logTag, "rejected SCRATCH_PATTERN_DELETE: missing patternId");
        return;
    }

    auto& project = request.services.project;
    const auto notFound = [&] { logMessage (logWarn, logTag, "SCRATCH_PATTERN_DELETE: id not found: " + clientText (*patternId)); };
    if (! project.hasScratchPattern (*patternId))
        return notFound();

    const bool deleted = completeJobEdit (project, request.replies, deleteUndoLabel, [&]
    {
        if (! project.deleteScratchPattern (*patternId))
            return false;
        // The clips keep naming the id, and play their region straight until
        // a pattern of that id is stored again.
        syncClipsNamingPattern (request.services, *patternId);
        logMessage (logInfo, logTag, "SCRATCH_PATTERN_DELETE ok id=" + clientText (*patternId));
        broadcastProjectState (request);
        return true;
    });
    if (! deleted)
        notFound();
}

void handleScratchPatternRename (const Request& request)
{
    if (! acceptsProtocolVersion (request))
        return;

    const auto patternId = readRequiredNonEmptyString (request.payload, "patternId");
    const auto name = readRequiredNonEmptyString (request.payload, "name");
    if (! patternId || ! name)
    {
        logMessage (logWarn, logTag, "rejected SCRATCH_PATTERN_RENAME: missing patternId or name");
        return;
    }

    auto& project = request.services.project;
    const auto stored = project.getScratchPattern (*patternId);
    if (! stored)
    {
        logMessage (logWarn, logTag, "SCRATCH_PATTERN_RENAME: id not found: " + clientText (*patternId));
        return;
    }

    completeJobEdit (project, request.replies, renameUndoLabel, [&]
    {
        // The same name again writes nothing: no undo step that changes nothing.
        if (stored->name != *name && ! project.renameScratchPattern (*patternId, *name))
            return false;
        logMessage (logInfo, logTag, "SCRATCH_PATTERN_RENAME ok id=" + clientText (*patternId) + " name=" + clientText (*name));
        broadcastProjectState (request);
        return true;
    });
}

void handleScratchPatternApply (const Request& request)
{
    if (! acceptsProtocolVersion (request))
        return;

    const auto clipId = readRequiredNonEmptyString (request.payload, "clipId");
    const auto patternId = readRequiredNonEmptyString (request.payload, "patternId");
    if (! clipId || ! patternId)
    {
        logMessage (logWarn, logTag, "rejected SCRATCH_PATTERN_APPLY: missing clipId or patternId");
        return;
    }

    auto& project = request.services.project;
    // A stored pattern whose data no longer parses counts as missing: the
    // clip would name a pattern it cannot play.
    if (! project.getScratchPattern (*patternId))
    {
        logMessage (logWarn, logTag, "SCRATCH_PATTERN_APPLY: pattern not found: " + clientText (*patternId));
        return;
    }
    if (! hasClip (project, *clipId))
    {
        logMessage (logWarn, logTag, "SCRATCH_PATTERN_APPLY: clip not found: " + clientText (*clipId));
        return;
    }

    completeJobEdit (project, request.replies, applyUndoLabel, [&]
    {
        if (! project.setClipScratchPatternId (*clipId, *patternId))
            return false;
        syncClipScratchPatternToEngine (request.services.clips, project, *clipId);
        logMessage (logInfo, logTag, "SCRATCH_PATTERN_APPLY ok clip=" + clientText (*clipId) + " pattern=" + clientText (*patternId));
        broadcastProjectState (request);
        return true;
    });
}

void handleScratchPatternRemove (const Request& request)
{
    if (! acceptsProtocolVersion (request))
        return;

    const auto clipId = readRequiredNonEmptyString (request.payload, "clipId");
    if (! clipId)
    {
        logMessage (logWarn, logTag, "rejected SCRATCH_PATTERN_REMOVE: missing clipId");
        return;
    }

    auto& project = request.services.project;
    if (! hasClip (project, *clipId))
    {
        logMessage (logWarn, logTag, "SCRATCH_PATTERN_REMOVE: clip not found: " + clientText (*clipId));
        return;
    }

    completeJobEdit (project, request.replies, removeUndoLabel, [&]
    {
        if (! project.setClipScratchPatternId (*clipId, {}))
            return false;
        syncClipScratchPatternToEngine (request.services.clips, project, *clipId);
        logMessage (logInfo, logTag, "SCRATCH_PATTERN_REMOVE ok clip=" + clientText (*clipId));
        broadcastProjectState (request);
        return true;
    });
}

void handleScratchPatternReplayStart (const Request& request)
{
    if (! acceptsProtocolVersion (request))
        return;

    const auto pattern = patternToReplay (request);
    if (! pattern)
        return;

    if (request.services.scratch.getSession().startPatternReplay (*pattern))
        logMessage (logInfo, logTag, "SCRATCH_PATTERN_REPLAY_START ok pattern=" + clientText (pattern->id));
    else
        logMessage (logWarn, logTag, "SCRATCH_PATTERN_REPLAY_START: engine rejected replay");
}

void handleScratchPatternReplayStop (const Request& request)
{
    if (! acceptsProtocolVersion (request))
        return;

    auto& session = request.services.scratch.getSession();
    const bool wasReplaying = session.isReplaying();
    session.stopPatternReplay();
    logMessage (logInfo, logTag, "SCRATCH_PATTERN_REPLAY_STOP ok");
    // The session's telemetry goes quiet once nothing moves: without this the
    // frontend could keep showing the replay that was stopped.
    if (wasReplaying)
        broadcastScratchSessionState (session, request.replies);
}

} // namespace quorvalen
