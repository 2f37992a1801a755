#pragma once

// The clients a benchmark of the real executable talks through: connected
// without parsing the big frames, and a second client that PINGs the backend
// while the first one works, keeping every wait.

#include "support/Json.h"
#include "support/WsTestClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvalen::bench
{
using BenchClock = std::chrono::steady_clock;

inline double msSince (BenchClock::time_point start)
{
    return std::chrono::duration<double, std::milli> (BenchClock::now() - start).count();
}

/** Connects and authenticates, then reads only small envelopes (PONG,
    PLAYHEAD_UPDATE): parsing the others here would be counted as the
    backend's time. The state of a big project is megabytes; and eight
    clients parsing every level frame of 64 tracks contend for JUCE's one
    identifier pool (a priority-inheriting lock), fall behind the stream and
    see each PONG late. A state of megabytes read into a buffer that grows as
    it comes costs each client page faults and copies on the bench's own
    cores. */
inline bool connectQuietly (test::WsTestClient& client, int port, int waitMs)
{
    client.parseFramesUpTo (1024);
    client.holdReadBuffer (8u << 20);
    return client.connect (port) && client.send ("AUTH", test::jsonObject ({ { "token", "test-token" } }))
           && client.waitFor ("READY", waitMs).has_value() && client.waitFor ("PROJECT_STATE", waitMs).has_value();
}

/** PINGs the backend from a thread of its own, one at a time every 5 ms,
    from construction until stop(); each PONG's wait is kept. */
class PingProbe
{
public:
    PingProbe (test::WsTestClient& clientToUse, int waitMs) : client (clientToUse)
    {
        pinger = std::thread ([this, waitMs]
        {
            for (int id = 1; pinging.load(); ++id)
            {
                const auto sent = BenchClock::now();
                client.send ("PING", test::jsonObject ({ { "id", id } }));
                while (auto message = client.nextMessage (waitMs))
                    if (message->type == "PONG" && (int) message->payload["id"] == id)
                        break;
                {
                    const std::lock_guard<std::mutex> lock (waitsLock);
                    waitsMs.push_back (msSince (sent));
                }
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            }
        });
    }

    ~PingProbe() { stop(); }

    /** Waits for the PING under way. */
    void stop()
    {
        pinging = false;
        if (pinger.joinable())
            pinger.join();
    }

    /** The wait at this quantile (1: the longest) of those so far; 0 before any. */
    double quantileMs (double quantile) const
    {
        auto sorted = waits();
        if (sorted.empty())
            return 0.0;
        std::sort (sorted.begin(), sorted.end());
        return sorted[(size_t) (quantile * (double) (sorted.size() - 1))];
    }

    int count() const { return (int) waits().size(); }

private:
    std::vector<double> waits() const
    {
        const std::lock_guard<std::mutex> lock (waitsLock);
        return waitsMs;
    }

    test::WsTestClient& client;
    std::atomic<bool> pinging { true };
    mutable std::mutex waitsLock;
    std::vector<double> waitsMs;
    std::thread pinger;
};

} // namespace quorvalen::bench
