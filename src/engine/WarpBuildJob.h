#pragma once

#include "engine/WarpMode.h"

#include <juce_core/juce_core.h>
#include <functional>
#include <memory>
#include <optional>

namespace quorvalen
{
class WarpStretcher;

/** Builds and prepares a stretcher on a pool thread from plain settings, so it
    never reaches the clip or preview it is for, and hands the result to
    `deliver` on the message thread: null when the build was skipped (the pool
    is stopping, or `stillWanted` says a later request overtook it) or failed
    (logged). Every build reports back, so a waiting request is always settled;
    a result posted after the message loop has stopped is freed with the loop. */
class WarpBuildJob final : public juce::ThreadPoolJob
{
public:
    struct Settings
    {
        int channels = 0;
        double rateHz = 0.0;
        int blockSamples = 0;
        WarpMode mode = WarpMode::rhythmic;
        std::optional<double> tempoRatio, semitones, cents;
    };

    using Delivery = std::function<void (std::unique_ptr<WarpStretcher>)>;
    /** Asked on the pool thread before building; empty: always wanted. */
    using StillWanted = std::function<bool()>;

    WarpBuildJob (const juce::String& jobName, Settings settingsToUse, StillWanted stillWantedToUse, Delivery deliveryToUse);

    JobStatus runJob() override;

private:
    const Settings settings;
    const StillWanted stillWanted;
    Delivery deliver;
};

} // namespace quorvalen
