// "STEM_SEPARATE" and "STEM_SEPARATE_CANCEL": a library item, or the window
// of one of its clips, separated into stems on the stems lane, one
// separation at a time. "STEM_READY" names the files; the frontend adds them
// to the library itself ("LIBRARY_ADD" of kind "stem").
#include "stems/StemRoutes.h"

#include "core/FileMoves.h"
#include "core/JobFlags.h"
#include "core/LongJobs.h"
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "project/ProjectState.h"
#include "project/ProjectWorkDir.h"
#include "stems/StemJob.h"
#include "stems/StemRequestFields.h"

namespace quorvalen
{
namespace
{
constexpr const char* tag = "stems";

void sendFailed (Replies& replies, const juce::String& jobId, const juce::String& clipId, StemFailureCode code,
                 const juce::String& error)
{
    replies.broadcast ("STEM_FAILED", buildStemFailedPayload (jobId, clipId, code, error));
}

// Logs the refusal, then answers it with code "invalid". Both ids may still be empty here, because
// a payload that lacks its jobId is refused this way too.
void refuse (Replies& replies, const juce::String& jobId, const juce::String& clipId, const juce::String& error)
{
    logMessage (logError, tag, "STEM_SEPARATE rejected job=" + jobId + " error=" + error);
    sendFailed (replies, jobId, clipId, StemFailureCode::invalid, error);
}

// An absent field and an empty one give the same empty string, so callers need only test
// isEmpty().
juce::String optionalText (const juce::var& payload, const char* field)
{
    return readOptionalString (payload, field).value_or (juce::String());
}

/** The name shown for the source: the request's, else the clip's, else the file's. */
juce::String displayNameOf (const Request& request, const juce::String& clipId, const juce::String& itemPath)
{
    auto name = optionalText (request.payload, "sourceName");
    if (name.isEmpty() && clipId.isNotEmpty())
        name = request.services.project.getClipName (clipId);
    // With no name from the request or the clip, an item stored as "Drum Loop.wav" is shown as
    // "Drum Loop".
    return name.isNotEmpty() ? name : juce::File (itemPath).getFileNameWithoutExtension();
}

/** The stems follow their project: when the document the job separated for
    is still open and got its first file while the job ran, the stems were
    written into the temporary folder, which that save had to leave alone
    (FoldersInUse); they move beside the project file now, before
    "STEM_READY" names them, as the save moved what was there before. Any
    other change of project leaves them where they were written: in the
    folder of the project they were made for. A stem that cannot move stays
    where it is, named there. */
std::vector<StemResultFile> settleStems (Services& services, juce::uint64 documentNumber, const juce::String& folderBase,
                                         const StemSeparationRequest& request, std::vector<StemResultFile> stems)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const juce::File written (request.outputDir);
    const auto tempRoot = projectTempRoot();
    // All four conditions must allow the move: the same document is open, it now has a project
    // file, and the stems lie inside a usable temporary root. A job started in a project that was
    // already saved stops here, since its folder was made beside that project from the start.
    if (services.project.getDocumentNumber() != documentNumber || services.currentProjectPath.isEmpty()
        || tempRoot == juce::File() || ! written.isAChildOf (tempRoot))
        return stems;
    const auto stemsRoot = projectWorkDir (services.currentProjectPath, "stems");
    if (stemsRoot == juce::File())
        return stems;

    // The folder name is chosen afresh under the project's root, because a name that was free in
    // the temporary folder may be taken there.
    const auto target = uniqueStemsFolder (folderBase, stemsRoot);
    FolderMoveReport report;
    moveDirectoryContents (written, target, report);
    for (const auto& failure : report.failures)
        logMessage (logWarn, tag, "stems of job=" + request.jobId + " left in the temporary folder: " + failure);
    // Paths are rewritten one by one from the report's list of moved files. After a partial
    // failure, the stems that moved get their new path and the others keep the path where they
    // still lie, so the list handed to "STEM_READY" stays correct for both.
    for (auto& stem : stems)
        for (const auto& [from, to] : report.moved)
            if (from == juce::File (stem.filePath))
                stem.filePath = to.getFullPathName();
    removeEmptyFolders (written);
    logMessage (logInfo, tag, "stems of job=" + request.jobId + " moved beside the project: " + target.getFullPathName());
    return stems;
}

// Only for the log line. A length of zero or less means the whole source; a start of 1500 with a
// length of 2000 is logged as the range 1500 to 3500, so the second number is the end, not the
// length.
juce::String windowText (const StemSeparationRequest& separation)
{
    if (separation.windowLengthMs <= 0)
        return "full";
    return juce::String (separation.windowStartMs) + ".." + juce::String (separation.windowStartMs + separation.windowLengthMs) + "ms";
}

// Checks the request, fills a StemSeparationRequest, creates the output folder and queues the job.
// The checks that need only the payload come first and the folder comes last, so a request turned
// down earlier leaves nothing on disk. Each early return sends one "STEM_FAILED"; once
// startStemJob is called, the answers come from the job.
void handleStemSeparate (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& services = request.services;
    auto& replies = request.replies;
    const auto& payload = request.payload;
    StemSeparationRequest separation;
    separation.jobId = readRequiredNonEmptyString (payload, "jobId").value_or (juce::String());
    separation.sourceItemId = readRequiredNonEmptyString (payload, "sourceItemId").value_or (juce::String());
    separation.clipId = optionalText (payload, "clipId");
    separation.modelDir = readRequiredNonEmptyString (payload, "modelDir").value_or (juce::String());
    // These are references into `separation`, not copies. They must not be read once `separation`
    // has been moved into the job's input further down.
    const auto& jobId = separation.jobId;
    const auto& clipId = separation.clipId;
    if (jobId.isEmpty() || separation.sourceItemId.isEmpty() || separation.modelDir.isEmpty())
        return refuse (replies, jobId, clipId, "STEM_SEPARATE requires jobId, sourceItemId and modelDir.");
    separation.stems = parseStemSelection (payload.getProperty ("stems", {}));
    if (separation.stems.empty())
        return refuse (replies, jobId, clipId, "STEM_SEPARATE requires a non-empty stems selection.");
    // The flag is set by startStemJob, on this same thread and within this same call, so a second
    // request cannot pass this check between the test and the set. The refusal goes out under the
    // new request's id and comes before stemJobId is written, so a cancel still matches the
    // running job.
    if (services.longJobs.flagsOf (LongJobKind::stems).running.load())
    {
        logMessage (logError, tag, "STEM_SEPARATE rejected job=" + jobId + " error=already in progress");
        return sendFailed (replies, jobId, clipId, StemFailureCode::invalid, "A stem separation is already in progress.");
    }

    auto& project = services.project;
    const auto itemPath = project.getLibraryItemFilePath (separation.sourceItemId);
    if (itemPath.isEmpty())
        return refuse (replies, jobId, clipId, "Library item not found: " + separation.sourceItemId);
    // The separation reads the playback file when there is one and the item's own file otherwise.
    // The display name and the folder name still come from itemPath, so they follow the library
    // item and not the file that happens to be decoded.
    separation.sourcePath = services.playbackFileFor (itemPath);
    if (separation.sourcePath.isEmpty())
        separation.sourcePath = itemPath;
    if (! juce::File (separation.sourcePath).existsAsFile())
        return sendFailed (replies, jobId, clipId, StemFailureCode::decode, "Source audio not found for item " + separation.sourceItemId);

    separation.sourceName = displayNameOf (request, clipId, itemPath);
    const auto baseName = juce::File (itemPath).getFileNameWithoutExtension();
    const auto stemsRoot = projectWorkDir (services.currentProjectPath, "stems");
    const auto folderBase = baseName.isNotEmpty() ? baseName : separation.sourceName;
    const auto folder = uniqueStemsFolder (folderBase, stemsRoot);
    // An unusable root is turned into a failed Result without trying to create anything, so both
    // ways of having no folder share the one "io" answer below.
    const auto made = stemsRoot == juce::File() ? juce::Result::fail ("the project's folder cannot be used") : folder.createDirectory();
    if (made.failed())
        return sendFailed (replies, jobId, clipId, StemFailureCode::io, "Could not create stems output directory: " + made.getErrorMessage());

    separation.outputDir = folder.getFullPathName();
    separation.runId = juce::Uuid().toDashedString();
    applyStemQuality (separation, optionalText (payload, "quality"));
    applyStemPacksAndCleanup (separation, payload);
    // Without a clip, or with a clip of no positive duration, the window fields keep their
    // defaults and are not set here. A negative in-point is raised to 0, so the window never
    // starts before the source does.
    if (clipId.isNotEmpty() && project.getClipDurationMs (clipId) > 0)
    {
        separation.windowStartMs = std::max (0.0, project.getClipInMs (clipId));
        separation.windowLengthMs = project.getClipDurationMs (clipId);
    }
    const auto useGpu = payload.getProperty ("useGpu", {});
    // Only a real boolean true turns the GPU on; a missing field, a number or the text "true"
    // counts as off.
    separation.useGpu = useGpu.isBool() && (bool) useGpu;

    logMessage (logInfo, tag, "STEM_SEPARATE job=" + jobId + " item=" + separation.sourceItemId + " clip="
                                  + (clipId.isNotEmpty() ? clipId : juce::String ("(library)")) + " stems="
                                  + juce::String ((int) separation.stems.size()) + " window=" + windowText (separation)
                                  + " gpu=" + (separation.useGpu ? "1" : "0") + stemCleanupLogText (separation)
                                  + " source=" + separation.sourcePath);
    // Recorded for the cancel handler to compare with, and done before the move below, which
    // empties the request that jobId refers to.
    services.stemJobId = jobId;
    StemJobInput input;
    input.request = std::move (separation);
    input.separators = &services.stemSeparator;
    input.replies = &replies;
    // The hold is taken before the job is queued, so the folder is already covered while the job
    // waits for its turn.
    input.outputFolderHold = services.longJobs.foldersInUse().hold (folder);
    // The document number is captured now, at the request. settleStems compares it with the number
    // current when the job ends, which is how it notices that another document was opened
    // meanwhile. `services` is held by reference and must outlive the job.
    input.settle = [&services, documentNumber = project.getDocumentNumber(), folderBase] (const StemSeparationRequest& done,
                                                                                      std::vector<StemResultFile> stems)
    { return settleStems (services, documentNumber, folderBase, done, std::move (stems)); };
    startStemJob (services.longJobs, std::move (input), JobRecipients (project, replies));
}

void handleStemSeparateCancel (const Request& request)
{
    auto& services = request.services;
    const auto jobId = optionalText (request.payload, "jobId");
    // An empty jobId cancels whatever separation is running, while a given one must equal the id
    // last started. The id alone is not enough: the running flag is tested as well, so a cancel
    // that arrives after the job ended is only logged.
    const bool matches = jobId.isEmpty() || jobId == services.stemJobId;
    if (! services.longJobs.flagsOf (LongJobKind::stems).running.load() || ! matches)
        return logMessage (logInfo, tag, "STEM_SEPARATE_CANCEL ignored job=" + jobId);
    logMessage (logInfo, tag, "STEM_SEPARATE_CANCEL job=" + jobId);
    // The running model run ends through its watcher; the job answers "cancelled".
    services.longJobs.cancel (LongJobKind::stems);
}

constexpr Route routes[] = {
    Route { "STEM_SEPARATE", handleStemSeparate }.withTraits (runsMidiMonitorHook),
    Route { "STEM_SEPARATE_CANCEL", handleStemSeparateCancel }.withTraits (runsMidiMonitorHook),
};
} // namespace

RouteFamily stemRoutes()
{
    return makeRouteFamily ("STEM", routes);
}

} // namespace quorvalen
