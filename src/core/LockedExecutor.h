#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace quorvalen
{

/** An Asio executor that runs every function it is given on an inner executor
    while holding one lock.

    Given to an I/O object, it makes every handler of that object (the
    intermediate steps of composed operations included) run under the lock, as
    a strand would keep them apart. A thread that does not run the I/O context
    may then take the lock itself and start an operation on the object at once,
    where a strand could only queue it for the context's thread. The lock is
    recursive: a handler may run further work of the same object in line. */
template <typename Inner>
class LockedExecutor
{
public:
    using Lock = std::recursive_mutex;

    LockedExecutor (Inner innerExecutor, std::shared_ptr<Lock> sharedLock) noexcept
        : inner (std::move (innerExecutor)), lock (std::move (sharedLock))
    {
    }

    template <typename Function>
    void execute (Function&& function) const
    {
        boost::asio::execution::execute (inner, Locked<std::decay_t<Function>> { lock, std::forward<Function> (function) });
    }

    template <typename Property>
    auto query (const Property& property) const
        noexcept (noexcept (boost::asio::query (std::declval<const Inner&>(), property)))
            -> decltype (boost::asio::query (std::declval<const Inner&>(), property))
    {
        return boost::asio::query (inner, property);
    }

    template <typename Property>
    auto require (const Property& property) const
        -> LockedExecutor<std::decay_t<decltype (boost::asio::require (std::declval<const Inner&>(), property))>>
    {
        return { boost::asio::require (inner, property), lock };
    }

    template <typename Property>
    auto prefer (const Property& property) const
        -> LockedExecutor<std::decay_t<decltype (boost::asio::prefer (std::declval<const Inner&>(), property))>>
    {
        return { boost::asio::prefer (inner, property), lock };
    }

    friend bool operator== (const LockedExecutor& a, const LockedExecutor& b) noexcept
    {
        return a.lock == b.lock && a.inner == b.inner;
    }

    friend bool operator!= (const LockedExecutor& a, const LockedExecutor& b) noexcept { return ! (a == b); }

private:
    template <typename>
    friend class LockedExecutor;

    template <typename Function>
    struct Locked
    {
        std::shared_ptr<Lock> lock;
        Function function;

        void operator()()
        {
            std::lock_guard<Lock> held (*lock);
            std::move (function)();
        }
    };

    Inner inner;
    std::shared_ptr<Lock> lock;
};

} // namespace quorvalen
