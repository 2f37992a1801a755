/*
 * Reads std::chrono's steady clock, which changes of the system's date do not move, as whole
 * microseconds through one shared object that holds no state.
 */
#include "core/MonotonicClock.h"

#include <chrono>

namespace quorvalen
{
namespace
{
class SteadyClock final : public MonotonicClock
{
public:
    juce::int64 nowUs() const override
    {
        const auto sinceOrigin = std::chrono::steady_clock::now().time_since_epoch();
        return std::chrono::duration_cast<std::chrono::microseconds> (sinceOrigin).count();
    }
};
} // namespace

const MonotonicClock& steadyClock()
{
    static const SteadyClock clock;
    return clock;
}

} // namespace quorvalen
