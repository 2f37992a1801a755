#pragma once

#include "stems/StemRecords.h"

#include <functional>
#include <memory>
#include <mutex>

namespace quorvalen
{

/** What a stem job runs: one whole separation of a request into stem files.
    The engine behind it (per-stem HTDemucs models today) is chosen here, by
    the request's quality settings and model paths, never by the job.
    Thread: the stems lane, one separation at a time. */
class StemSeparator
{
public:
    virtual ~StemSeparator() = default;

    /** Writes one file per wanted stem and returns them in canonical order,
        reporting each through `partial` as it is finished. Throws
        StemSeparationError (its code is the job's), std::bad_alloc, or any
        other std::exception for an unexpected failure of the engine. */
    virtual std::vector<StemResultFile> separate (const StemSeparationRequest& request, const StemProgressCallback& progress,
                                                  const StemPartialCallback& partial, const StemCancelCheck& isCancelled)
        = 0;
};

/** The process's one separator, made by the first separation that needs it,
    on that job's thread: making it opens onnxruntime, which a backend that
    never separates never maps. A making that throws is tried again by the
    next job (the user may install the library meanwhile). The separator
    keeps its loaded models until the app's shut-down releases it, after the
    stems lane has ended its jobs (or until the holder goes). */
class StemSeparatorHolder
{
public:
    using Factory = std::function<std::unique_ptr<StemSeparator>()>;

    explicit StemSeparatorHolder (Factory factoryToUse) : factory (std::move (factoryToUse)) {}

    /** Thread: the stems lane. Throws what the factory throws. */
    StemSeparator& get()
    {
        const std::scoped_lock lock (making);
        if (separator == nullptr)
            separator = factory();
        return *separator;
    }

    /** Whether a separator was made. Thread: any. */
    bool isMade() const
    {
        const std::scoped_lock lock (making);
        return separator != nullptr;
    }

    /** Destroys the separator, with its sessions and onnxruntime environment
        (their threads joined). Thread: any, once the stems lane runs no job. */
    void release()
    {
        std::unique_ptr<StemSeparator> released;
        {
            const std::scoped_lock lock (making);
            released = std::move (separator);
        }
    }

private:
    Factory factory;
    mutable std::mutex making;
    std::unique_ptr<StemSeparator> separator;
};

} // namespace quorvalen
