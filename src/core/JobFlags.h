#pragma once

#include <atomic>
#include <memory>

namespace quorvalen
{

/** The running and cancel flags of a long job that runs one at a time. The
    request starting it sets running, the job clears it when it ends; pool
    threads read both. */
struct JobFlags
{
    std::atomic<bool> running { false };
    std::atomic<bool> cancel { false };
    /** A start still waiting on the message thread for what the job needs,
        with everything it holds; dropping it abandons the start (the app
        drops it at shut-down, before the pools stop). Thread: message. */
    std::shared_ptr<void> pendingStart;
};

} // namespace quorvalen
