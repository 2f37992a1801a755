#pragma once

#include <deque>
#include <functional>
#include <utility>

namespace quorvalen
{

/** Requests that must wait for work a request handed to a worker (a big
    project file being read): while held, the dispatcher queues every request
    but "PING" here, and releasing runs them in the order they came, so what
    a client sent after a load still acts on the loaded project.
    Thread: message. */
class RequestHold
{
public:
    bool isHolding() const noexcept { return holding; }

    void hold() noexcept { holding = true; }

    /** Queues a request to run once the hold ends. */
    void defer (std::function<void()> request) { deferred.push_back (std::move (request)); }

    /** Ends the hold and runs what waited, oldest first, until one of those
        requests holds again; the rest then wait for that one. */
    void release()
    {
        holding = false;
        while (! holding && ! deferred.empty())
        {
            auto next = std::move (deferred.front());
            deferred.pop_front();
            next();
        }
    }

private:
    bool holding = false;
    std::deque<std::function<void()>> deferred;
};

} // namespace quorvalen
