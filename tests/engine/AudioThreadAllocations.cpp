/*
 * Counts heap traffic on one chosen thread. Hooks called from the sanitizer's allocator compare
 * the running thread with an atomic id and raise a counter on a match; a null id matches no
 * thread. The counters keep their values after watching stops, so a test can read them then.
 * Without the sanitizer no hook is installed and both stay at zero.
 */
#include "AudioThreadAllocations.h"

#include "support/Sanitizers.h"

#include <atomic>
#include <cstddef>

#if QUORVALEN_TEST_ASAN
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*mallocHook) (const volatile void*, size_t),
                                                          void (*freeHook) (const volatile void*));
#define QUORVALEN_HAS_ALLOCATOR_HOOKS 1
#else
#define QUORVALEN_HAS_ALLOCATOR_HOOKS 0
#endif

namespace quorvalen::test
{
namespace
{
std::atomic<juce::Thread::ThreadID> watchedThread { nullptr };
std::atomic<long> allocationCount { 0 };
std::atomic<long> freeCount { 0 };

// The hooks run inside the allocator: no allocation, no lock, no logging.
void onMalloc (const volatile void*, size_t)
{
    const auto watched = watchedThread.load (std::memory_order_relaxed);
    if (watched != nullptr && juce::Thread::getCurrentThreadId() == watched)
        allocationCount.fetch_add (1, std::memory_order_relaxed);
}

void onFree (const volatile void* pointer)
{
    const auto watched = watchedThread.load (std::memory_order_relaxed);
    if (pointer != nullptr && watched != nullptr && juce::Thread::getCurrentThreadId() == watched)
        freeCount.fetch_add (1, std::memory_order_relaxed);
}

bool installHooks()
{
#if QUORVALEN_HAS_ALLOCATOR_HOOKS
    // Registered once per process: a second registration would run both hooks twice for each call
    // and double the counts.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks (onMalloc, onFree) != 0;
    return installed;
#else
    juce::ignoreUnused (onMalloc, onFree);
    return false;
#endif
}
} // namespace

bool AudioThreadAllocations::isAvailable()
{
    return installHooks();
}

void AudioThreadAllocations::watch (juce::Thread::ThreadID thread)
{
    installHooks();
    // Cleared first, so the thread watched until now stops counting before the counters return to
    // zero.
    watchedThread.store (nullptr);
    allocationCount.store (0);
    freeCount.store (0);
    watchedThread.store (thread);
}

void AudioThreadAllocations::stopWatching()
{
    watchedThread.store (nullptr);
}

long AudioThreadAllocations::allocations()
{
    return allocationCount.load();
}

long AudioThreadAllocations::frees()
{
    return freeCount.load();
}

} // namespace quorvalen::test
