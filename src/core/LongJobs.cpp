#include "core/LongJobs.h"

#include <atomic>

namespace quorvalen
{
namespace
{
/** JUCE names every pool thread "Pool". Each lane thread renames itself
    through one of these, queued before any job: each waits until all of its
    lane have started, so no thread takes two and every thread gets a name of
    its own. */
class ThreadNamingJob final : public juce::ThreadPoolJob
{
public:
    struct Shared
    {
        explicit Shared (int count) : threadCount (count) {}
        const int threadCount;
        std::atomic<int> started { 0 };
        juce::WaitableEvent allStarted { true };
    };

    ThreadNamingJob (std::shared_ptr<Shared> sharedToUse, juce::String prefixToUse)
        : juce::ThreadPoolJob ("thread-naming"), shared (std::move (sharedToUse)), prefix (std::move (prefixToUse))
    {
    }

    JobStatus runJob() override
    {
        const auto index = shared->started.fetch_add (1);
        juce::Thread::setCurrentThreadName (prefix + juce::String (index));
        if (index + 1 == shared->threadCount)
            shared->allStarted.signal();
        // Bounded: a pool stopping before every thread started must not wait for them.
        for (int waitedMs = 0; waitedMs < namingWaitMs && ! shouldExit(); waitedMs += 10)
            if (shared->allStarted.wait (10))
                break;
        return jobHasFinished;
    }

private:
    static constexpr int namingWaitMs = 2000;
    const std::shared_ptr<Shared> shared;
    const juce::String prefix;
};

/** Kept under the 15 characters Linux keeps of a thread's name, index included. */
const char* threadNamePrefix (LongJobKind kind)
{
    switch (kind)
    {
        case LongJobKind::recording: return "long-record-";
        case LongJobKind::mixdown: return "long-mixdown-";
        case LongJobKind::stems: return "long-stems-";
        case LongJobKind::render: return "long-render-";
    }
    return "long-job-";
}

int threadCountOf (const LongJobLaneSizes& sizes, LongJobKind kind)
{
    switch (kind)
    {
        case LongJobKind::recording: return sizes.recording;
        case LongJobKind::mixdown: return sizes.mixdown;
        case LongJobKind::stems: return sizes.stems;
        case LongJobKind::render: return sizes.render;
    }
    return 1;
}

std::unique_ptr<JoiningThreadPool> makeLane (LongJobKind kind, int threadCount)
{
    auto pool = std::make_unique<JoiningThreadPool> (threadCount);
    const auto shared = std::make_shared<ThreadNamingJob::Shared> (threadCount);
    for (int i = 0; i < threadCount; ++i)
        pool->addJob (new ThreadNamingJob (shared, threadNamePrefix (kind)), true);
    return pool;
}

constexpr LongJobKind allKinds[] = { LongJobKind::recording, LongJobKind::mixdown, LongJobKind::stems, LongJobKind::render };
static_assert (std::size (allKinds) == longJobKindCount);
} // namespace

LongJobLaneSizes LongJobLaneSizes::forCores (int cpuCount)
{
    LongJobLaneSizes sizes;
    // A quarter of the cores for renders, up to two: the mixdown, a stem
    // separation and playback need the rest.
    sizes.render = juce::jlimit (1, 2, cpuCount / 4);
    return sizes;
}

LongJobs::LongJobs (LongJobLaneSizes sizes)
{
    for (const auto kind : allKinds)
        laneOf (kind).pool = makeLane (kind, juce::jmax (1, threadCountOf (sizes, kind)));
}

LongJobs::~LongJobs()
{
    stopAll();
}

void LongJobs::submit (LongJobKind kind, PoolJob job, JobRecipients recipients)
{
    auto& pool = laneOf (kind).pool;
    jassert (pool != nullptr);
    runPoolJob (*pool, std::move (job), std::move (recipients));
}

JobFlags& LongJobs::flagsOf (LongJobKind kind) noexcept
{
    return laneOf (kind).flags;
}

void LongJobs::cancel (LongJobKind kind)
{
    auto& lane = laneOf (kind);
    // A start still waiting on the message thread sees the flag and ends
    // itself with its answer (a "Cancelled." the frontend waits for).
    lane.flags.cancel.store (true);
    // Queued jobs are deleted unrun; running ones hear the pool's exit
    // request through their stop checks. A job added later starts afresh:
    // the pool clears the request when it takes a job.
    if (lane.pool != nullptr)
        lane.pool->requestStop();
}

void LongJobs::cancelAll()
{
    for (const auto kind : allKinds)
    {
        cancel (kind);
        // No start may wait past shut-down: it goes here, on the message
        // thread, while the pools it may use are alive.
        laneOf (kind).flags.pendingStart.reset();
    }
}

bool LongJobs::waitAndStop (int warnAfterMs)
{
    if (laneOf (LongJobKind::recording).pool == nullptr)
        return true;

    const auto start = juce::Time::getMillisecondCounter();
    bool allEnded = true;
    for (const auto kind : allKinds)
    {
        const auto spentMs = (int) (juce::Time::getMillisecondCounter() - start);
        allEnded = laneOf (kind).pool->stop ("jobs", juce::jmax (0, warnAfterMs - spentMs)) && allEnded;
    }
    for (const auto kind : allKinds)
        laneOf (kind).pool.reset();
    return allEnded;
}

bool LongJobs::stopAll (int warnAfterMs)
{
    cancelAll();
    return waitAndStop (warnAfterMs);
}

} // namespace quorvalen
