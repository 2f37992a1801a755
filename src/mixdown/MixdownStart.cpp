#include "mixdown/MixdownStart.h"

#include "core/CallbackTimer.h"
#include "core/JobFlags.h"
#include "core/Logger.h"
#include "core/MessageLoopTurns.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "engine/OfflineArrangement.h"
#include "engine/clips/ClipPlayer.h"
#include "mixdown/MixdownEvents.h"
#include "mixdown/MixdownSnapshot.h"

#include <limits>
#include <vector>

namespace quorvalen
{
namespace
{
constexpr const char* tag = "mixdown";
constexpr int warpPollIntervalMs = 5;
/** A start that waits this long for stretchers says so in the log, once. */
constexpr double slowWarpBuildLogMs = 5000.0;
const juce::String stretcherFailedText
    = "A warped clip's time-stretcher could not be built, so the mixdown would miss its audio. "
      "Switch warp off for that clip, or change its warp mode, and export again.";

/** A start from its request to the job: the input prepared a slice per
    pass of the message loop (in turn with the bridge's requests), then the
    stretchers of its warped clips awaited by a timer (the pool builds them;
    nothing on this thread has work to do meanwhile). Held in the job's
    flags, which drop it once the start is over. */
class PendingMixdownStart final
{
public:
    PendingMixdownStart (Services& servicesToUse, Replies& repliesToUse, MixdownJobInput inputToStart,
                         MixdownPreparation prepareToUse)
        : services (servicesToUse), replies (repliesToUse), input (std::move (inputToStart)),
          prepare (std::move (prepareToUse))
    {
    }

    /** The first slice, within the request. */
    void begin() { prepareNextSlice(); }

private:
    void prepareNextSlice()
    {
        if (isCancelled())
            return;
        const auto step = prepare (input, juce::Time::getMillisecondCounterHiRes() + mixdownStartSliceMs);
        if (! step.over)
            return turns.requestTurn();
        // The preparation holds a copy of the document and the reading of
        // its files: it goes as soon as it is over.
        prepare = nullptr;
        if (step.refusal.isNotEmpty())
            return (void) end (step.code, step.refusal);
        jassert (input.arrangement != nullptr);
        logMessage (logInfo, tag, "arrangement written in "
                                      + juce::String (juce::Time::getMillisecondCounterHiRes() - startedMs, 1) + " ms");
        awaitingSinceMs = juce::Time::getMillisecondCounterHiRes();
        if (! startOnceStretchersAreIn())
            stretcherPoll.startTimer (warpPollIntervalMs);
    }

    /** A cancel (or shut-down) ends the start; true then. */
    bool isCancelled()
    {
        if (! services.mixdownJob.cancel.load())
            return false;
        end (MixdownFailureCode::cancelled, "Cancelled.");
        return true;
    }

    /** Starts the job once every warped clip has its stretcher; true once the
        start is over (the job started, or the start failed). */
    bool startOnceStretchersAreIn()
    {
        if (isCancelled())
            return true;
        auto& arrangement = *input.arrangement;
        auto& clips = arrangement.getClips();
        if (! clips.awaitWarpBuilds (0))
        {
            if (! clips.hasWarpBuildsPending())
                return endUnbuilt (clips);
            if (! slowLogged && juce::Time::getMillisecondCounterHiRes() - awaitingSinceMs > slowWarpBuildLogMs)
            {
                slowLogged = true;
                logMessage (logInfo, tag, "mixdown waits for warped clips' stretchers; it starts once they are built");
            }
            return false;
        }
        if (! arrangement.startAt (0, 0))
            return endUnbuilt (clips);
        startMixdownJob (services, replies, std::move (input));
        drop();
        return true;
    }

    /** Ends a start whose clips could not all be built: a pattern whose
        audio could not be prepared fails as a source that does not open
        (the clip would be silent in the file); else a stretcher failed. */
    bool endUnbuilt (const ClipPlayer& clips)
    {
        std::vector<UnopenedClip> unprepared;
        for (const auto& failure : clips.getScratchAudioFailures())
            unprepared.push_back ({ failure.clipId, failure.reason });
        constexpr auto everywhere = std::numeric_limits<double>::infinity();
        if (const auto refusal = unopenedClipRefusal (input.snapshot, unprepared, -everywhere, everywhere);
            refusal.isNotEmpty())
            return end (MixdownFailureCode::decode, refusal);
        return end (MixdownFailureCode::invalid, stretcherFailedText);
    }

    /** Ends a start that never reached the job: its arrangement goes here,
        on the message thread, and the flag the start set is cleared before
        the answer. */
    bool end (MixdownFailureCode code, const juce::String& text)
    {
        prepare = nullptr;
        input.arrangement.reset();
        services.mixdownJob.running.exchange (false);
        reportMixdownFailure (replies, code, text);
        drop();
        return true;
    }

    /** Lets go of this start, which deletes it: the last thing its caller
        (the request, a turn, the timer's tick) does with it. */
    void drop()
    {
        stretcherPoll.stopTimer();
        turns.cancel();
        if (auto& held = services.mixdownJob.pendingStart; held.get() == this)
            held.reset();
    }

    Services& services;
    Replies& replies;
    MixdownJobInput input;
    MixdownPreparation prepare;
    const double startedMs = juce::Time::getMillisecondCounterHiRes();
    double awaitingSinceMs = 0.0;
    bool slowLogged = false;
    MessageLoopTurns turns { [this] { prepareNextSlice(); } };
    CallbackTimer stretcherPoll { [this] { startOnceStretchersAreIn(); } };
};
} // namespace

int mixdownRenderRateHz (const Services& services, const MixdownSnapshot& snapshot, int outputRateHz)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto deviceRateHz = services.engine.getDeviceSnapshot().currentSampleRate;
    const int effective = deviceRateHz > 0.0 ? (int) deviceRateHz : snapshot.sampleRate;
    logMessage (logInfo, tag, "projectSampleRate aligned previous=" + juce::String (snapshot.sampleRate) + " deviceRate="
                                  + juce::String (deviceRateHz, 1) + " effective=" + juce::String (effective)
                                  + " outputRate=" + juce::String (outputRateHz));
    return effective;
}

void beginMixdownStart (Services& services, Replies& replies, MixdownJobInput input, MixdownPreparation prepare)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& flags = services.mixdownJob;
    flags.running.exchange (true);
    flags.cancel.exchange (false);
    auto start = std::make_shared<PendingMixdownStart> (services, replies, std::move (input), std::move (prepare));
    flags.pendingStart = start;
    start->begin();
}

} // namespace quorvalen
