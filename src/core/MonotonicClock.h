#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace quorvalen
{

/** Milliseconds on a clock that never steps back (wall-clock changes do not
    move it). Code that compares times takes one of these, so a test can step
    its own. Thread: any, as the function handed. */
using MillisecondClock = std::function<std::int64_t()>;

/** The process's steady clock in milliseconds. */
inline std::int64_t steadyMilliseconds() noexcept
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace quorvalen
