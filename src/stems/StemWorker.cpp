#include "stems/StemWorker.h"

namespace quorvalen
{

StemWorker::StemWorker() : thread ([this] { work(); })
{
}

StemWorker::~StemWorker()
{
    std::deque<std::function<void()>> dropped;
    {
        const std::scoped_lock lock (mutex);
        stopping = true;
        dropped.swap (tasks);
    }
    changed.notify_all();
    // Joined on every way out, an exception's too: a joinable std::thread
    // destroyed ends the process. What the dropped tasks hold (a stem's
    // unfinished file) goes here, outside the lock.
    thread.join();
    dropped.clear();
}

void StemWorker::post (std::function<void()> task)
{
    {
        const std::scoped_lock lock (mutex);
        if (failure != nullptr)
            return;  // the work has ended; the owner hears of it at its next wait
        tasks.push_back (std::move (task));
    }
    changed.notify_all();
}

void StemWorker::waitUntilIdle()
{
    std::unique_lock lock (mutex);
    // After a failure the queue is empty and takes nothing more, so this
    // waits for the failed task's end too: nothing of it outlives the wait.
    changed.wait (lock, [this] { return tasks.empty() && ! running; });
    if (failure != nullptr)
        std::rethrow_exception (failure);
}

void StemWorker::rethrowFailure()
{
    const std::scoped_lock lock (mutex);
    if (failure != nullptr)
        std::rethrow_exception (failure);
}

bool StemWorker::shouldStop() const
{
    const std::scoped_lock lock (mutex);
    return stopping;
}

void StemWorker::stop()
{
    std::deque<std::function<void()>> dropped;
    {
        std::unique_lock lock (mutex);
        stopping = true;
        dropped.swap (tasks);
        changed.notify_all();
        changed.wait (lock, [this] { return ! running; });
    }
    // What the dropped tasks hold goes outside the lock, as in the destructor.
    dropped.clear();
}

void StemWorker::work()
{
    std::unique_lock lock (mutex);
    for (;;)
    {
        changed.wait (lock, [this] { return stopping || ! tasks.empty(); });
        if (stopping)
            return;
        auto task = std::move (tasks.front());
        tasks.pop_front();
        running = true;
        lock.unlock();
        std::exception_ptr thrown;
        try
        {
            task();
        }
        catch (...)
        {
            thrown = std::current_exception();
        }
        task = nullptr;  // what it held goes on this thread, before the owner hears it is done
        std::deque<std::function<void()>> dropped;
        lock.lock();
        if (thrown != nullptr)
        {
            failure = thrown;
            dropped.swap (tasks);
            // Gone outside the lock, and before the owner, waiting for the
            // worker to be idle, hears of the failure: posts are refused now.
            lock.unlock();
            dropped.clear();
            lock.lock();
        }
        running = false;
        changed.notify_all();
    }
}

} // namespace quorvalen
