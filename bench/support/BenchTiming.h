#pragma once

#include <chrono>

namespace quorvalen::bench
{

/** Wall seconds since `start`, on the steady clock. */
inline double secondsSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

} // namespace quorvalen::bench
