#include "scratch/ScratchPatternRender.h"

#include "engine/scratch/PatternReplaySnapshot.h"
#include "engine/scratch/ScratchAudioSource.h"
#include "scratch/ScratchPatternRecord.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{
namespace
{
constexpr int renderBlockSamples = 512;
constexpr int renderChannels = 2;
} // namespace

juce::int64 scratchPatternRenderFrames (double durationUs, double sampleRateHz)
{
    if (! (durationUs > 0.0) || ! (sampleRateHz > 0.0))
        return 0;
    const auto frames = std::round (durationUs * sampleRateHz / 1000000.0);
    // NaN and infinity fail both comparisons of the clamp; only a finite value reaches the cast.
    return (juce::int64) (std::isfinite (frames) ? std::clamp (frames, 1.0, maxScratchPatternRenderFrames)
                                                 : maxScratchPatternRenderFrames);
}

juce::AudioBuffer<float> renderScratchPattern (const ScratchPattern& pattern,
                                               const std::shared_ptr<const juce::AudioBuffer<float>>& source,
                                               double sampleRateHz, const std::function<bool()>& stopRequested)
{
    if (source == nullptr || source->getNumChannels() < 1 || source->getNumSamples() < 1 || ! (sampleRateHz > 0.0))
        return {};

    // The replay fills a lane's window ends in even when the lane has no
    // point at all; a pattern without one has nothing to say.
    if (pattern.platter.empty() || pattern.crossfader.empty())
        return {};
    auto replay = makePatternReplaySnapshot (pattern);
    if (replay == nullptr || replay->platter.empty() || replay->crossfader.empty())
        return {};

    const auto frames = scratchPatternRenderFrames ((double) replay->lengthUs(), sampleRateHz);
    if (frames < 1)
        return {};

    juce::AudioBuffer<float> result (renderChannels, (int) frames);
    result.clear();

    // Played at the source's own rate, so a frame of the take is a frame of the source.
    // The source is large (its gesture ring): it lives on the heap, not the stack.
    auto player = std::make_unique<ScratchAudioSource> (source, sampleRateHz);
    player->prepareToPlay (renderBlockSamples, sampleRateHz);
    player->startReplay (std::move (replay));
    player->setPlaying (true);

    for (juce::int64 frame = 0; frame < frames;)
    {
        if (stopRequested && stopRequested())
            return {};
        const auto count = (int) std::min<juce::int64> (frames - frame, renderBlockSamples);
        float* channels[renderChannels] = { result.getWritePointer (0, (int) frame), result.getWritePointer (1, (int) frame) };
        player->renderBlock (channels, renderChannels, count, frame);
        // Whatever follows the replay's end stays silent.
        if (player->takeEndedFlag())
            break;
        frame += count;
    }
    player->stopReplay();
    return result;
}

} // namespace quorvalen
