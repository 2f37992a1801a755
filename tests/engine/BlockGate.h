#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace quorvalen::test
{

/** Keeps a thread inside a call (a block, a read-ahead slice) until let go,
    or until a deadline far beyond any test's own, so a failing test cannot
    hang the run. */
class BlockGate
{
public:
    static constexpr std::chrono::seconds giveUpAfter { 20 };

    /** Thread: the held one. Blocks once while armed. */
    void holdIfArmed()
    {
        if (! armed.exchange (false))
            return;
        inside.store (true);
        const auto giveUp = std::chrono::steady_clock::now() + giveUpAfter;
        while (! letGo.load() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::yield();
        inside.store (false);
    }

    /** Holds the next call (again, after an earlier release). */
    void arm()
    {
        letGo.store (false);
        armed.store (true);
    }
    bool waitUntilInside() const
    {
        const auto giveUp = std::chrono::steady_clock::now() + giveUpAfter;
        while (! inside.load() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::yield();
        return inside.load();
    }
    void release() { letGo.store (true); }

private:
    std::atomic<bool> armed { false }, inside { false }, letGo { false };
};

} // namespace quorvalen::test
