#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace quorvalen
{

/** A thread of one separation's own that runs the tasks it is given one
    after another, in the order given: the host work of the next segment
    while the model runs the current one, and the stem files written while
    the next stem is separated. A task that throws ends the worker's work:
    the tasks after it are dropped and its exception is thrown to the owner
    at the next wait or check. Destroying the worker drops the tasks not yet
    started, raises the stop flag for the running one and waits for it.
    Thread: the owner's (wait, check), post from any (a task of another
    worker may hand this one the next step); the tasks run on the worker's. */
class StemWorker
{
public:
    StemWorker();
    ~StemWorker();

    StemWorker (const StemWorker&) = delete;
    StemWorker& operator= (const StemWorker&) = delete;

    /** Queues the task behind those posted before it. */
    void post (std::function<void()> task);
    /** Returns once every task posted so far has run; throws the first
        failure of one. */
    void waitUntilIdle();
    /** Throws the first failure of a task, without waiting. */
    void rethrowFailure();
    /** Whether the owner is going: a long task checks it between its pieces
        and ends early. Thread: any. */
    bool shouldStop() const;
    /** Drops the tasks not yet started, raises the stop flag for the running
        one and returns once it has ended; nothing posted later runs. */
    void stop();

private:
    void work();

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> tasks;
    bool running = false;  // a task is out of the queue and not yet done
    bool stopping = false;
    std::exception_ptr failure;
    std::thread thread;  // last: it starts once everything it reads exists
};

} // namespace quorvalen
