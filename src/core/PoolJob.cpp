#include "core/PoolJob.h"

#include "core/Logger.h"

#include <juce_events/juce_events.h>

#include <exception>

namespace quorvalen
{

bool JobRecipients::areAlive() const
{
    JUCE_ASSERT_MESSAGE_THREAD
    for (const auto& isAlive : checks)
        if (! isAlive())
            return false;
    return true;
}

bool JobContext::stopRequested() const
{
    return poolJob.shouldExit() || (cancelRequested && cancelRequested());
}

std::function<bool()> JobContext::stopCheck() const
{
    return [this] { return stopRequested(); };
}

void JobContext::deliver (std::function<void()> step) const
{
    // The recipients are copied here; their weak references are read on the message thread only.
    juce::MessageManager::callAsync ([to = recipients, step = std::move (step)]
                                     {
                                         if (to.areAlive())
                                             step();
                                     });
}

class PoolJobRun final : public juce::ThreadPoolJob
{
public:
    PoolJobRun (PoolJob jobToRun, JobRecipients recipientsToUse)
        : juce::ThreadPoolJob (jobToRun.name), job (std::move (jobToRun)), recipients (std::move (recipientsToUse))
    {
    }

    JobStatus runJob() override
    {
        const JobContext context (*this, job.cancelled, recipients);
        // An exception must not leave this pool thread: JUCE would end the process.
        try
        {
            try
            {
                job.work (context);
            }
            catch (const std::exception& e)
            {
                fail (context, e.what());
            }
            catch (...)
            {
                fail (context, job.unknownFailureDetail);
            }
        }
        catch (...)
        {
            logMessage (logError, job.logTag, job.failureText + ": its failure could not be reported");
        }
        return jobHasFinished;
    }

private:
    void fail (const JobContext& context, const char* detail)
    {
        logMessage (logError, job.logTag, detail != nullptr ? job.failureText + ": " + detail : job.failureText);
        if (job.onFailure)
            job.onFailure (context);
    }

    const PoolJob job;
    const JobRecipients recipients;
};

void runPoolJob (juce::ThreadPool& pool, PoolJob job, JobRecipients recipients)
{
    const bool first = job.jumpsTheQueue;
    auto* run = new PoolJobRun (std::move (job), std::move (recipients));
    pool.addJob (run, true);
    // Not yet taken by a thread: it goes before the rest. Taken (or even
    // finished and gone), the pool finds it no more and leaves the queue be.
    if (first)
        pool.moveJobToFront (run);
}

} // namespace quorvalen
