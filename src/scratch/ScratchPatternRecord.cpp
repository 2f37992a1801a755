/*
 * Turns a ScratchPattern into its JSON form, its size in bytes and its replay snapshot. Both lanes
 * go through one template that takes the per-sample writer as a function pointer. The size is
 * measured on the JSON writer's own output, so a key added there counts towards it too.
 */
#include "scratch/ScratchPatternRecord.h"

#include "engine/scratch/PatternReplaySnapshot.h"

namespace quorvalen
{
namespace
{
juce::var writePlatterSample (const PlatterSample& sample)
{
    auto* point = new juce::DynamicObject();
    // Held as a 64-bit integer: in 32 bits, microseconds would overflow after 2147 seconds, about
    // 36 minutes.
    point->setProperty ("timeUs", juce::var (sample.timeUs));
    point->setProperty ("turns", sample.turns);
    point->setProperty ("touched", sample.touched);
    return juce::var (point);
}

juce::var writeCrossfaderSample (const CrossfaderSample& sample)
{
    auto* point = new juce::DynamicObject();
    point->setProperty ("timeUs", juce::var (sample.timeUs));
    point->setProperty ("value", sample.value);
    return juce::var (point);
}

// Keeps the lane's order, and an empty lane gives an empty array, so its key is still written.
template <typename Sample>
juce::var writeLane (const std::vector<Sample>& lane, juce::var (*writeSample) (const Sample&))
{
    juce::Array<juce::var> points;
    points.ensureStorageAllocated (static_cast<int> (lane.size()));
    for (const auto& sample : lane)
        points.add (writeSample (sample));
    return juce::var (std::move (points));
}
} // namespace

std::shared_ptr<const PatternReplaySnapshot> makePatternReplaySnapshot (const ScratchPattern& pattern)
{
    const PatternReplayWindow window { pattern.cropStartUs, pattern.cropEndUs, pattern.sourceOffsetTurns,
                                       pattern.ownerDeck };
    // Calls the three-argument overload, not itself. The lanes go in whole, with the crop bounds
    // beside them in the window.
    return makePatternReplaySnapshot (window, pattern.platter, pattern.crossfader);
}

juce::var writeScratchPattern (const ScratchPattern& pattern)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("id", pattern.id);
    object->setProperty ("name", pattern.name);
    object->setProperty ("version", scratchPatternVersion);
    object->setProperty ("durationUs", juce::var (pattern.durationUs));
    object->setProperty ("cropStartUs", juce::var (pattern.cropStartUs));
    object->setProperty ("cropEndUs", juce::var (pattern.cropEndUs));
    object->setProperty ("sourceOffsetTurns", pattern.sourceOffsetTurns);
    object->setProperty ("ownerDeck", pattern.ownerDeck);
    object->setProperty ("crossfaderCurve", scratchCrossfaderCurve);
    object->setProperty ("platter", writeLane (pattern.platter, writePlatterSample));
    object->setProperty ("crossfader", writeLane (pattern.crossfader, writeCrossfaderSample));

    // Without provenance the key is left out rather than written as null; the same goes for the
    // library item id inside it.
    if (pattern.provenance)
    {
        auto* provenance = new juce::DynamicObject();
        provenance->setProperty ("sourceClipId", pattern.provenance->sourceClipId);
        if (pattern.provenance->sourceLibraryItemId)
            provenance->setProperty ("sourceLibraryItemId", *pattern.provenance->sourceLibraryItemId);
        object->setProperty ("provenance", juce::var (provenance));
    }
    return juce::var (object);
}

// Builds the full JSON tree and its text on every call, so the cost grows with the number of lane
// points.
size_t scratchPatternBytes (const ScratchPattern& pattern)
{
    return juce::JSON::toString (writeScratchPattern (pattern), true).getNumBytesAsUTF8();
}

} // namespace quorvalen
