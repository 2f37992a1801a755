#include "library/PeaksRequests.h"

#include "core/Logger.h"
#include "core/PoolJob.h"
#include "core/Replies.h"
#include "library/PeaksCache.h"
#include "library/WaveformPeaks.h"

#include <memory>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "peaksjob";

bool isEditor (const PeaksWaiter& waiter) noexcept
{
    return waiter.kind == PeaksWaiterKind::editor;
}

juce::DynamicObject* startPayload (const PeaksWaiter& waiter)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty (isEditor (waiter) ? "libraryItemId" : "clipId", waiter.id);
    return payload;
}

void broadcastPeaksReady (Replies& replies, const PeaksWaiter& waiter, const juce::File& cacheFile,
                          const WaveformPeaks& peaks)
{
    auto* payload = startPayload (waiter);
    payload->setProperty ("cachePath", cacheFile.getFullPathName());
    payload->setProperty ("peakCount", peaks.laneCount > 0 ? peaks.getPeakCount() : 0);
    payload->setProperty ("laneCount", peaks.laneCount);
    payload->setProperty ("peaksPerSecond", effectivePeaksPerSecond (peaks));
    payload->setProperty ("sampleRate", peaks.sampleRateHz);
    replies.broadcast (isEditor (waiter) ? "CLIP_EDITOR_PEAKS_READY" : "WAVEFORM_READY", juce::var (payload));
}

/** The protocol has a failure message for timeline clips only: the clip editor
    is told nothing and keeps what it shows until it asks again. */
void broadcastPeaksFailed (Replies& replies, const PeaksWaiter& waiter, const juce::String& error)
{
    if (isEditor (waiter))
        return;

    auto* payload = new juce::DynamicObject();
    payload->setProperty ("clipId", waiter.id);
    payload->setProperty ("error", error);
    replies.broadcast ("WAVEFORM_FAILED", juce::var (payload));
}

/** One file and rate: cache or compute, then answer everyone who joined. */
class PeaksJob
{
public:
    PeaksJob (juce::String registryKey, juce::File audioFile, int rate, const PeaksJobOwners& jobOwners)
        : key (std::move (registryKey)),
          file (std::move (audioFile)),
          peaksPerSecond (rate),
          owners (jobOwners)
    {
    }

    void run (const std::function<bool()>& stopRequested)
    {
        logMessage (logInfo, logTag, "start file=" + file.getFileName() + " ppS=" + juce::String (peaksPerSecond));

        // A long file's peaks come at a lower rate than asked, and its entry is
        // keyed by that rate: known from the header, before the cache is asked.
        const auto rate = peaksPerSecondFor (file, owners.formats, peaksPerSecond);

        // Named before the audio is read: if the source changes from here on, the
        // entry name below no longer matches and the result is not sent as its peaks.
        const auto entry = owners.cache.cacheFileFor (file, rate);

        auto peaks = owners.cache.load (file, rate);
        const bool fromCache = ! peaks.isEmpty();
        juce::String error;
        if (! fromCache)
        {
            peaks = computeWaveformPeaks (file, owners.formats, peaksPerSecond, stopRequested);
            if (peaks.isEmpty())
                error = peaksNotProducedError;
            else if (! owners.cache.store (file, peaks))
                error = peaksNotSavedError;
            else if (const auto stored = owners.cache.cacheFileFor (file, peaks.peaksPerSecond); stored != entry)
            {
                // The store keyed what it wrote by the changed source (its rate
                // too may have changed), whose content the peaks may not show:
                // drop that entry.
                logMessage (logWarn, logTag, "source changed while computing " + file.getFileName());
                deleteFileQuietly (stored);
                error = peaksNotProducedError;
            }
        }

        // From here on a new request for the key starts a new job.
        const auto waiters = takeWaiters();

        if (error.isNotEmpty())
        {
            logMessage (logWarn, logTag, "no peaks produced for " + file.getFileName());
            for (const auto& waiter : waiters)
                broadcastPeaksFailed (owners.replies, waiter, error);
            return;
        }

        for (const auto& waiter : waiters)
            broadcastPeaksReady (owners.replies, waiter, entry, peaks);

        logMessage (logInfo, logTag,
                    "done file=" + file.getFileName() + " peaks=" + juce::String (peaks.getPeakCount())
                        + " waiters=" + juce::String ((int) waiters.size())
                        + (fromCache ? " (cache hit)" : " (computed)"));
    }

    /** After a failure: still-waiting requesters hear one, and the key is freed
        so that a later request can try again. Waiters already taken were being
        answered. */
    void abandon()
    {
        if (waitersTaken)
            return;

        try
        {
            for (const auto& waiter : takeWaiters())
                broadcastPeaksFailed (owners.replies, waiter, peaksNotProducedError);
        }
        catch (...)
        {
            logMessage (logError, logTag, "could not answer the waiters for " + file.getFileName());
        }
    }

private:
    std::vector<PeaksWaiter> takeWaiters()
    {
        waitersTaken = true;
        return owners.registry.takeWaiters (key);
    }

    const juce::String key;
    const juce::File file;
    const int peaksPerSecond;
    const PeaksJobOwners owners;
    bool waitersTaken = false;
};
} // namespace

void requestWaveformPeaks (const PeaksWaiter& waiter, const juce::File& file, int peaksPerSecond,
                           const PeaksJobOwners& owners)
{
    const auto joined = owners.registry.join (file, peaksPerSecond, waiter);
    if (! joined.startsJob)
    {
        logMessage (logDebug, logTag, "coalesced file=" + file.getFileName() + " ppS=" + juce::String (peaksPerSecond));
        return;
    }

    const auto peaksJob = std::make_shared<PeaksJob> (joined.key, file, peaksPerSecond, owners);
    PoolJob job;
    job.name = "peaks";
    job.logTag = logTag;
    job.failureText = "job for " + file.getFileName() + " failed";
    job.unknownFailureDetail = "unknown exception";
    job.work = [peaksJob] (const JobContext& context) { peaksJob->run (context.stopCheck()); };
    job.onFailure = [peaksJob] (const JobContext&) { peaksJob->abandon(); };
    // Answered from the pool thread: the app ends the pool before the replies go.
    runPoolJob (owners.pool, std::move (job));
}

} // namespace quorvalen
