#include "stems/StemWorker.h"

namespace quorvalen
{

StemWorker::StemWorker() : thread ([this] { work(); })
{
}

StemWorker::~StemWorker()
{
    {
        const std::scoped_lock lock (mutex);
        stopping = true;
        tasks.clear();
    }
    changed.notify_all();
    thread.join();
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
    changed.wait (lock, [this] { return (tasks.empty() && ! running) || failure != nullptr; });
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
        lock.lock();
        running = false;
        if (thrown != nullptr)
        {
            failure = thrown;
            tasks.clear();
        }
        changed.notify_all();
    }
}

} // namespace quorvalen
