#pragma once

#include <atomic>

namespace quorvalen
{

/** The running and cancel flags of a long job that runs one at a time. The
    request starting it sets running, the job clears it when it ends; pool
    threads read both. */
struct JobFlags
{
    std::atomic<bool> running { false };
    std::atomic<bool> cancel { false };
};

} // namespace quorvalen
