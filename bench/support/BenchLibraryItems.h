#pragma once

// A library item as the benchmarks place them: a source file of known length,
// rate and channels.

#include "project/ProjectState.h"

namespace quorvalen::bench
{

inline LibraryItemRecord sourceItem (const juce::String& itemId, const juce::File& file, double durationMs, int sampleRateHz,
                                     int channelCount)
{
    LibraryItemRecord record;
    record.itemId = itemId;
    record.filePath = file.getFullPathName();
    record.fileName = file.getFileName();
    record.durationMs = durationMs;
    record.sampleRateHz = sampleRateHz;
    record.channelCount = channelCount;
    record.kind = "source";
    return record;
}

} // namespace quorvalen::bench
