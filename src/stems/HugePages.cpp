/*
 * Asks the kernel to back a buffer's whole 2 MB pages with huge ones; the audio overload passes
 * its span on.
 */
#include "stems/HugePages.h"

#include <cstdint>
#include <sys/mman.h>

namespace quorvalen
{
namespace
{
constexpr std::uintptr_t hugePageBytes = std::uintptr_t { 2 } << 20;
} // namespace

void adviseHugePages (const void* data, size_t bytes) noexcept
{
#ifdef MADV_HUGEPAGE
    const auto begin = reinterpret_cast<std::uintptr_t> (data);
    // Start rounds up and end down, sparing memory outside the range: 1 MB to 7 MB becomes 2 MB to
    // 6 MB.
    const auto first = (begin + hugePageBytes - 1) & ~(hugePageBytes - 1);
    const auto last = (begin + bytes) & ~(hugePageBytes - 1);
    if (data != nullptr && last > first)
        (void) ::madvise (reinterpret_cast<void*> (first), last - first, MADV_HUGEPAGE);  // advice: a refusal changes nothing
#else
    (void) data;
    (void) bytes;
#endif
}

void adviseHugePages (const juce::AudioBuffer<float>& buffer) noexcept
{
    const int channels = buffer.getNumChannels();
    if (channels == 0 || buffer.getNumSamples() == 0)
        return;
    const float* first = buffer.getReadPointer (0);
    // The span runs to the last channel's end, including any padding between channels.
    const float* end = buffer.getReadPointer (channels - 1) + buffer.getNumSamples();
    adviseHugePages (first, (size_t) (end - first) * sizeof (float));
}

} // namespace quorvalen
