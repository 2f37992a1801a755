#include "project/ClipSources.h"

#include "core/Logger.h"
#include "core/PoolJob.h"
#include "core/Services.h"
#include "engine/AudioFileCache.h"
#include "project/ProjectState.h"

#include <atomic>

namespace quorvalen
{

/** One library file's playback file looked for and its header read, on
    the pool; shared with its job, so a read that ends after the rebuild is
    gone still lands in live memory. The path is written before `probed` is
    set, and read only once it is. */
struct ClipSources::HeaderRead
{
    std::atomic<bool> probed { false };
    std::atomic<bool> done { false };
    double queuedMs = 0.0;
    juce::String playbackPath;
};

/** What every header read of one rebuild counts into. */
struct ClipSources::Shared
{
    std::atomic<int> outstanding { 0 };
    juce::WaitableEvent allDone;  // automatic reset; signalled each time the count drops to 0
    juce::WaitableEvent allDoneForChecks;  // the same, waited on only by the decoded copy checks
};

ClipSources::ClipSources (Services& servicesToUse, std::shared_ptr<AudioFileCache> filesToUse)
    : services (servicesToUse), fileCache (std::move (filesToUse)), shared (std::make_shared<Shared>()),
      startedMs (juce::Time::getMillisecondCounterHiRes())
{
}

ClipSources::~ClipSources() = default;

void ClipSources::noteClip (const juce::String& clipId, const juce::String& filePath)
{
    if (clipId.isEmpty() || filePath.isEmpty())
        return;
    const auto [entry, added] = fileIndexOfPath.try_emplace (filePath, files.size());
    if (added)
        files.push_back ({ { filePath, {}, {} }, false, {}, nullptr });
    fileIndexOfClip.insert_or_assign (clipId, entry->second);
    ++notedClips;
}

void ClipSources::reserve (size_t clips, size_t filesAtMost)
{
    files.reserve (filesAtMost);
    fileIndexOfPath.reserve (filesAtMost);
    fileIndexOfClip.reserve (clips);
}

void ClipSources::resolveUntil (double deadlineMs)
{
    while (resolvedCount < files.size())
    {
        resolve (files[resolvedCount++]);
        if (juce::Time::getMillisecondCounterHiRes() >= deadlineMs)
            break;
    }
    if (resolvedCount == files.size() && ! decodedCopyChecksQueued)
        queueDecodedCopyChecks();
}

void ClipSources::queueDecodedCopyChecks()
{
    decodedCopyChecksQueued = true;
    if (! services.needsDecodedCopy)
        return;
    std::vector<std::pair<juce::String, std::shared_ptr<HeaderRead>>> reads;
    reads.reserve (files.size());
    for (const auto& file : files)
        reads.emplace_back (file.source.filePath, file.header);

    PoolJob job;
    job.name = "decoded copy checks";
    job.logTag = "project";
    job.failureText = "checking the clips' files for a decoded copy threw";
    job.work = [reads = std::move (reads), counts = shared, &services = services] (const JobContext& context)
    {
        // Queued after every header read, so it runs behind them; it waits
        // for the last to end, since a read may still be running elsewhere.
        while (counts->outstanding.load() > 0)
        {
            if (context.stopRequested())
                return;
            counts->allDoneForChecks.wait (50);
        }
        for (const auto& [filePath, read] : reads)
        {
            if (context.stopRequested())
                return;
            // A file that plays as it is may still be one the reader cannot
            // read directly: its decoded copy is made for the next time.
            if (read->probed.load (std::memory_order_acquire) && read->playbackPath == filePath
                && services.needsDecodedCopy (filePath))
                context.deliver ([&services, path = filePath] { services.prefetchDecodedCopy (path); });
        }
    };
    runPoolJob (services.pool, std::move (job), JobRecipients (services.project));
}

void ClipSources::resolve (File& file)
{
    if (file.resolved)
        return;
    file.resolved = true;
    // What the item records is read here, on the message thread; the disk is
    // looked at on the pool (a few system calls per file, which for
    // thousands of distinct files would hold this thread for long).
    file.recordedPlaybackPath = services.project.getPlaybackFilePathForFile (file.source.filePath);
    file.header = queueHeaderRead (file.source.filePath, file.recordedPlaybackPath);
}

void ClipSources::takeSource (File& file)
{
    if (file.source.playbackPath.isNotEmpty())
        return;
    resolve (file);
    const auto& filePath = file.source.filePath;
    if (file.header->probed.load (std::memory_order_acquire))
    {
        file.source.playbackPath = file.header->playbackPath;
        services.project.notePlaybackFileFound (filePath, file.recordedPlaybackPath, file.source.playbackPath);
    }
    else
    {
        // Wanted before the pool got to it: looked for here, as the pool would.
        file.source.playbackPath = services.playbackFileFor (filePath);
    }
    file.source.playbackFile = juce::File (file.source.playbackPath);
}

std::shared_ptr<ClipSources::HeaderRead> ClipSources::queueHeaderRead (const juce::String& filePath,
                                                                      const juce::String& recordedPlaybackPath)
{
    auto read = std::make_shared<HeaderRead>();
    read->queuedMs = juce::Time::getMillisecondCounterHiRes();
    // Once per read, whether the work or its failure step gets there.
    const auto countDone = [read, counts = shared]
    {
        if (! read->done.exchange (true) && counts->outstanding.fetch_sub (1) == 1)
        {
            counts->allDone.signal();
            counts->allDoneForChecks.signal();
        }
    };
    shared->outstanding.fetch_add (1);

    PoolJob job;
    job.name = "preopen clip reader";
    job.logTag = "project";
    job.failureText = "pre-opening a clip reader threw";
    job.work = [cache = fileCache, read, filePath, recordedPlaybackPath, countDone, &services = services] (const JobContext&)
    {
        read->playbackPath = services.probePlaybackFile (filePath, recordedPlaybackPath);
        read->probed.store (true, std::memory_order_release);
        cache->prefetchFacts (juce::File (read->playbackPath));
        countDone();
    };
    job.onFailure = [countDone] (const JobContext&) { countDone(); };
    // The services' owners go with the project: a probe that ends after
    // them decodes nothing.
    runPoolJob (services.pool, std::move (job), JobRecipients (services.project));
    return read;
}

ClipSources::File* ClipSources::fileOf (const juce::String& clipId)
{
    const auto found = fileIndexOfClip.find (clipId);
    if (found == fileIndexOfClip.end())
        return nullptr;
    auto& file = files[found->second];
    resolve (file);
    return &file;
}

const ClipSources::Source* ClipSources::find (const juce::String& clipId)
{
    auto* file = fileOf (clipId);
    if (file == nullptr)
        return nullptr;
    takeSource (*file);
    return &file->source;
}

bool ClipSources::isHeaderPending (const juce::String& clipId, double giveUpMs)
{
    const auto* file = fileOf (clipId);
    return file != nullptr && ! file->header->done.load()
           && juce::Time::getMillisecondCounterHiRes() - file->header->queuedMs < giveUpMs;
}

void ClipSources::awaitHeaders (int waitMs)
{
    if (files.empty())
        return;
    const auto deadlineMs = juce::Time::getMillisecondCounterHiRes() + waitMs;
    // The event may be left signalled by a count that reached 0 before the
    // last reads were queued: only the count says that all are read.
    while (shared->outstanding.load() > 0)
    {
        const auto leftMs = (int) (deadlineMs - juce::Time::getMillisecondCounterHiRes());
        if (leftMs <= 0)
            break;
        shared->allDone.wait (leftMs);
    }
    const bool allRead = shared->outstanding.load() == 0;
    logMessage (logInfo, "project", "pre-opened " + juce::String (notedClips) + " clip reader(s) in "
                                        + juce::String (juce::Time::getMillisecondCounterHiRes() - startedMs, 1) + " ms"
                                        + " (headers of " + juce::String ((int) resolvedCount)
                                        + " file(s), shared by their clips)"
                                        + (allRead ? juce::String() : " (waiting stopped; the rest open one by one)"));
}

} // namespace quorvalen
