// The session requests: open (with its preparation), close and the controls.
#include "scratch/ScratchSessionHandlers.h"

#include "core/FileExistence.h"
#include "core/Logger.h"
#include "core/Routes.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "library/NewFilePeaks.h"
#include "project/ClipScratchAudio.h"
#include "project/ProjectState.h"
#include "project/ProjectWorkDir.h"
#include "scratch/ScratchEngine.h"
#include "scratch/ScratchPreparationJob.h"
#include "scratch/ScratchRequestReaders.h"
#include "scratch/ScratchSessionMessages.h"

namespace quorvalen
{
namespace
{
constexpr const char* tag = "scratch";

/** The whole saved file, as it is: a baked sample is scratched again from
    the source it was baked from. The warp mode stays; without warp it does nothing. */
void useWholeFile (ScratchPreparationRequest& request, const juce::File& file)
{
    request.sourceFile = file;
    request.inMs = 0.0;
    request.durationMs = 0.0;
    request.reversed = false;
    request.warpEnabled = false;
    request.tempoRatio = 1.0;
    request.semitones = 0.0;
    request.cents = 0.0;
}

ScratchPreparationOwners preparationOwners (const Request& request)
{
    auto& engine = request.services.engine;
    ScratchPreparationOwners owners { request.services.scratch.getSession(), request.replies, {}, {} };
    owners.prepare = [&engine] (const ScratchPreparationRequest& preparation, const juce::File& cacheFolder,
                                PreparedScratchSource& result, juce::String& error,
                                const std::function<bool()>& isCancelled, const std::function<void (double)>& progress)
    {
        const AudioReaderFactory createReader = [&engine] (const juce::File& file) { return engine.createReaderFor (file); };
        return prepareScratchSource (preparation, cacheFolder, createReader, result, error, isCancelled, progress);
    };
    owners.peaksOf = storedFilePeaksMaker (request.services);
    return owners;
}
} // namespace

void handleScratchSessionOpen (const Request& request)
{
    const auto open = parseScratchSessionOpen (request.payload);
    if (! open)
    {
        logMessage (logWarn, tag, "rejected malformed SCRATCH_SESSION_OPEN");
        return;
    }

    auto& services = request.services;
    auto& session = services.scratch.getSession();
    const bool forLibraryItem = open->libraryItemId.isNotEmpty();
    const auto sourceId = forLibraryItem ? open->libraryItemId : open->clipId;
    const auto sessionId = session.openSession (sourceId);

    const auto spec = forLibraryItem ? services.project.describeLibraryItemSource (sourceId)
                                     : services.project.describeClipSource (sourceId);
    auto& deck = services.engine.getScratchDeck();
    if (! spec)
    {
        deck.detach();
        session.failPreparation (sessionId, "The selected clip is unavailable");
        broadcastScratchSessionState (session, request.replies);
        return;
    }

    // A clip's record plays through its track, effects and sends included;
    // a library item has no track, and plays on the output as the backing does.
    const auto trackId = forLibraryItem ? juce::String() : services.project.getClipTrackId (sourceId);
    if (trackId.isNotEmpty())
        deck.attachToTrack (trackId);
    else
        deck.attachToOutput();

    ScratchPreparationJob job { sessionId, scratchPreparationRequestFor (*spec), projectWorkDir (services.currentProjectPath, "scratch-cache") };
    if (forLibraryItem)
    {
        const auto savedSource = absoluteFileOrNone (services.project.getLibraryItemScratchSourcePath (sourceId));
        if (savedSource.existsAsFile())
        {
            useWholeFile (job.request, savedSource);
            job.usesScratchSourceFile = true;
        }
    }

    broadcastScratchSessionState (session, request.replies);
    startScratchPreparation (services.longJobs, preparationOwners (request), std::move (job));
}

void handleScratchSessionClose (const Request& request)
{
    const auto sessionId = readScratchSessionId (request.payload);
    // A successful close sends nothing: the frontend closed it. Its running
    // jobs see their cancel checks turn true.
    if (! sessionId || ! request.services.scratch.getSession().closeSession (*sessionId))
    {
        logMessage (logWarn, tag, "rejected stale or malformed SCRATCH_SESSION_CLOSE");
        return;
    }
    request.services.engine.getScratchDeck().detach();
}

void handleScratchSessionControl (const Request& request)
{
    const auto control = parseScratchControl (request.payload);
    if (! control)
    {
        logMessage (logWarn, tag, "rejected malformed SCRATCH_SESSION_CONTROL");
        return;
    }

    auto& session = request.services.scratch.getSession();
    if (session.applyControl (*control))
    {
        broadcastScratchSessionState (session, request.replies);
        return;
    }
    // A stop that found the recording already ended (its backing ran out)
    // still answers with the state, which carries the finished pattern.
    if (control->action == static_cast<int> (ScratchAction::recordStop) && session.isSessionOpen (control->sessionId))
    {
        broadcastScratchSessionState (session, request.replies);
        return;
    }
    logMessage (logDebug, tag, "ignored inapplicable SCRATCH_SESSION_CONTROL");
}

} // namespace quorvalen
