#include "core/PoolJob.h"

#include "core/Logger.h"

#include <juce_events/juce_events.h>

#include <exception>
#include <mutex>
#include <vector>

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

namespace
{
std::mutex undeliveredLock;
std::vector<std::function<void()>> undelivered;

/** A job's step on its way to the message thread. It is freed there once it
    ran or found its recipients gone; one the loop refused (the loop has quit
    at shut-down) is freed on the job's thread, and must not take what it holds
    with it: an offline arrangement or a player may only be destroyed on the
    message thread, so the step is kept for freeUndeliveredJobSteps instead. */
class Delivery final : public juce::MessageManager::MessageBase
{
public:
    Delivery (JobRecipients recipientsToCheck, std::function<void()> stepToRun)
        : recipients (std::move (recipientsToCheck)), step (std::move (stepToRun))
    {
    }

    ~Delivery() override
    {
        if (step != nullptr && ! juce::MessageManager::existsAndIsCurrentThread())
        {
            const std::lock_guard<std::mutex> lock (undeliveredLock);
            undelivered.push_back (std::move (step));
        }
    }

    void messageCallback() override
    {
        if (recipients.areAlive())
            step();
        step = nullptr;
    }

private:
    JobRecipients recipients;
    std::function<void()> step;
};
} // namespace

void JobContext::deliver (std::function<void()> step) const
{
    // The recipients are copied here; their weak references are read on the message thread only.
    (new Delivery (recipients, std::move (step)))->post();
}

void freeUndeliveredJobSteps()
{
    JUCE_ASSERT_MESSAGE_THREAD
    std::vector<std::function<void()>> steps;
    {
        const std::lock_guard<std::mutex> lock (undeliveredLock);
        steps.swap (undelivered);
    }
    steps.clear();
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
