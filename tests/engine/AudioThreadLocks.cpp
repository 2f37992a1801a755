#include "AudioThreadLocks.h"

#include "support/Sanitizers.h"

#include <atomic>
#include <mutex>

#if QUORVALEN_TEST_ASAN && defined(__GLIBC__)
 #include <dlfcn.h>
 #include <pthread.h>
 #define QUORVALEN_HAS_LOCK_WRAPPERS 1
#else
 #define QUORVALEN_HAS_LOCK_WRAPPERS 0
#endif

namespace quorvalen::test
{
namespace
{
std::atomic<juce::Thread::ThreadID> watchedThread { nullptr };
std::atomic<long> lockCount { 0 };
} // namespace

// Constant-initialised atomics only: the wrappers may run before any static
// constructor and from any thread, and must not lock or allocate themselves.
void countLockIfWatched() noexcept
{
    const auto watched = watchedThread.load (std::memory_order_relaxed);
    if (watched != nullptr && juce::Thread::getCurrentThreadId() == watched)
        lockCount.fetch_add (1, std::memory_order_relaxed);
}

bool AudioThreadLocks::isAvailable()
{
    return QUORVALEN_HAS_LOCK_WRAPPERS != 0;
}

void AudioThreadLocks::watch (juce::Thread::ThreadID thread)
{
    watchedThread.store (nullptr);
    lockCount.store (0);
    watchedThread.store (thread);
}

void AudioThreadLocks::stopWatching()
{
    watchedThread.store (nullptr);
}

long AudioThreadLocks::locks()
{
    return lockCount.load();
}

bool AudioThreadLocks::countsAProbeLock()
{
    if (! isAvailable())
        return true;
    std::mutex probe;
    watch (juce::Thread::getCurrentThreadId());
    probe.lock();
    probe.unlock();
    const bool counted = locks() == 1;
    stopWatching();
    return counted;
}

} // namespace quorvalen::test

#if QUORVALEN_HAS_LOCK_WRAPPERS
// The test executable's own definitions take the place of the ones every
// caller would otherwise reach (the sanitizer's, then the C library's), and
// forward to those, found on first use: static constructors lock before
// this file's could run.
namespace
{
using MutexFunction = int (*) (pthread_mutex_t*);

MutexFunction nextDefinition (std::atomic<MutexFunction>& slot, const char* name) noexcept
{
    auto function = slot.load (std::memory_order_acquire);
    if (function == nullptr)
    {
        function = reinterpret_cast<MutexFunction> (dlsym (RTLD_NEXT, name));
        slot.store (function, std::memory_order_release);
    }
    return function;
}

std::atomic<MutexFunction> nextLock { nullptr }, nextTrylock { nullptr };
} // namespace

extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    quorvalen::test::countLockIfWatched();
    return nextDefinition (nextLock, "pthread_mutex_lock") (mutex);
}

extern "C" int pthread_mutex_trylock (pthread_mutex_t* mutex)
{
    quorvalen::test::countLockIfWatched();
    return nextDefinition (nextTrylock, "pthread_mutex_trylock") (mutex);
}
#endif
