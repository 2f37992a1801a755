#pragma once

#include <atomic>
#include <memory>

namespace quorvalen
{

/** The running and cancel flags of a long job that runs one at a time, kept
    per kind by the LongJobs registry. The request starting it sets running,
    the job clears it when it ends; pool threads read both. */
struct JobFlags
{
    std::atomic<bool> running { false };
    std::atomic<bool> cancel { false };
    /** A start still waiting on the message thread for what the job needs,
        with everything it holds. A cancel leaves it to see the flag and end
        itself with its answer; shut-down drops it, abandoning the start,
        before the pools stop. Thread: message. */
    std::shared_ptr<void> pendingStart;
};

} // namespace quorvalen
