#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace quorvalen
{

/** Turns SIGINT, SIGTERM and SIGHUP into a call on a watcher thread. A signal handler
    may not touch the message queue (it allocates and locks), so the signals are
    blocked in every thread and one thread waits for them instead. */
class TerminationSignals
{
public:
    /** Blocks SIGINT, SIGTERM and SIGHUP for this thread and every thread it starts
        later, and ignores SIGPIPE. Call before any other thread exists. */
    static void blockInAllThreads();

    /** Starts the watcher; `onSignal` runs on it once per signal. */
    explicit TerminationSignals (std::function<void (int signalNumber)> onSignal);
    ~TerminationSignals();

private:
    void watch();

    std::function<void (int)> onSignal;
    std::atomic<bool> stopping { false };
    std::thread watcher;
};

} // namespace quorvalen
