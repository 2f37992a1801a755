#include "engine/WarpBuildJob.h"

#include "core/Logger.h"
#include "engine/WarpStretcher.h"

#include <juce_events/juce_events.h>
#include <exception>

namespace quorvalen
{
WarpBuildHandOver::WarpBuildHandOver() = default;
WarpBuildHandOver::~WarpBuildHandOver() = default;

void WarpBuildHandOver::put (std::unique_ptr<WarpStretcher> built)
{
    // The stretcher is in place before the build counts as finished.
    stretcher = std::move (built);
    finished.store (true);
    done.signal();
}

bool WarpBuildHandOver::waitFor (int timeoutMs) const
{
    return finished.load() || (timeoutMs > 0 && done.wait (timeoutMs) && finished.load());
}

std::unique_ptr<WarpStretcher> WarpBuildHandOver::take()
{
    return finished.load() ? std::move (stretcher) : nullptr;
}

WarpBuildJob::WarpBuildJob (const juce::String& jobName, Settings settingsToUse, StillWanted stillWantedToUse,
                            Delivery deliveryToUse, std::shared_ptr<WarpBuildHandOver> handOverToUse)
    : juce::ThreadPoolJob (jobName),
      settings (std::move (settingsToUse)),
      stillWanted (std::move (stillWantedToUse)),
      deliver (std::move (deliveryToUse)),
      handOver (std::move (handOverToUse))
{
}

juce::ThreadPoolJob::JobStatus WarpBuildJob::runJob()
{
    std::unique_ptr<WarpStretcher> built;
    // An exception must not leave this pool thread: JUCE would end the process.
    try
    {
        if (! shouldExit() && (! stillWanted || stillWanted()))
            built = makeWarpStretcher (settings.channels, settings.rateHz, settings.blockSamples, settings.mode,
                                       settings.tempoRatio, settings.semitones, settings.cents);
    }
    catch (const std::exception& e)
    {
        logMessage (logError, "engine", "warp stretcher could not be built: " + juce::String (e.what()));
    }
    catch (...)
    {
        logMessage (logError, "engine", "warp stretcher could not be built");
    }

    if (handOver != nullptr)
    {
        handOver->put (std::move (built));
        juce::MessageManager::callAsync ([from = handOver, deliverTo = std::move (deliver)] { deliverTo (from->take()); });
        return jobHasFinished;
    }

    // callAsync takes a copyable function; the holder hands the stretcher on once.
    auto holder = std::make_shared<std::unique_ptr<WarpStretcher>> (std::move (built));
    juce::MessageManager::callAsync ([holder, deliverTo = std::move (deliver)] { deliverTo (std::move (*holder)); });
    return jobHasFinished;
}

} // namespace quorvalen
