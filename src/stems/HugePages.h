#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstddef>

namespace quorvalen
{

/** A plain madvise (MADV_HUGEPAGE) over the whole 2 MB pages inside
    [data, data + bytes), a buffer of our own just allocated: where the
    kernel has transparent huge pages in "madvise" or "always" mode, it backs
    them with 2 MB pages when they are first touched. A separation fills
    hundreds of megabytes of fresh buffers per run; in 4 kB pages each is a
    fault of its own (on a virtual machine several microseconds each, a good
    part of a second per minute of audio), in 2 MB pages a few hundred.
    Advice only: its result is ignored, and where the kernel refuses it or
    has no huge pages nothing changes but the number of faults (no content,
    size or lifetime of the buffer). Call it before the memory is first
    written; pages already there stay as they are. Thread: any. */
void adviseHugePages (const void* data, size_t bytes) noexcept;

/** The same for the samples of every channel of a buffer just sized (its
    channels lie in one block). */
void adviseHugePages (const juce::AudioBuffer<float>& buffer) noexcept;

} // namespace quorvalen
