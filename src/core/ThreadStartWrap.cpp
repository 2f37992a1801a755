// Linked into every executable (not the library): the linker routes every
// pthread_create of the statically linked code (JUCE's threads, the pool, the
// timer and read-ahead threads, Boost's) through here, so each new thread
// gets its own alternate signal stack before its routine runs and a stack
// overflow on it still writes the crash report. Their pthread_setname_np
// comes here too (see below).
#include "core/CrashReport.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <pthread.h>

extern "C" int __real_pthread_create (pthread_t*, const pthread_attr_t*, void* (*) (void*), void*);
extern "C" int __real_pthread_setname_np (pthread_t, const char*);

namespace
{
struct ThreadStart
{
    void* (*routine) (void*);
    void* argument;
};

void* startWithCrashStack (void* raw)
{
    const auto start = *static_cast<ThreadStart*> (raw);
    delete static_cast<ThreadStart*> (raw);
    quorvalen::installCrashStackForThisThread();
    return start.routine (start.argument);
}
} // namespace

extern "C" int __wrap_pthread_create (pthread_t* thread, const pthread_attr_t* attributes, void* (*routine) (void*),
                                      void* argument)
{
    auto* start = new (std::nothrow) ThreadStart { routine, argument };
    if (start == nullptr)
        return EAGAIN;

    const int result = __real_pthread_create (thread, attributes, startWithCrashStack, start);
    if (result != 0)
        delete start;
    return result;
}

// The kernel keeps 15 characters of a thread's name and refuses a longer one
// outright (ERANGE). JUCE hands it whole names such as "quorvalen-readahead",
// which left those threads under the process's name in top, gdb, perf and
// /proc: the name's first 15 characters go instead.
extern "C" int __wrap_pthread_setname_np (pthread_t thread, const char* name)
{
    constexpr size_t kernelNameChars = 15;
    if (name == nullptr || std::strlen (name) <= kernelNameChars)
        return __real_pthread_setname_np (thread, name);
    char kept[kernelNameChars + 1] {};
    std::memcpy (kept, name, kernelNameChars);
    return __real_pthread_setname_np (thread, kept);
}
