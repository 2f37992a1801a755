#pragma once

#include "Sanitizers.h"

#include <cstddef>

#if QUORVALEN_TEST_ASAN
// The sanitizer runtime has it; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
 #include <malloc.h>
#endif

namespace quorvalen::test
{

/** Bytes the process holds in live heap blocks now (freed blocks the
    sanitizer keeps in quarantine do not count). */
inline std::size_t liveHeapBytes()
{
#if QUORVALEN_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return (std::size_t) mallinfo2().uordblks;
#endif
}

} // namespace quorvalen::test
