#pragma once

#include "mixdown/MixdownJob.h"

#include <functional>
#include <memory>

namespace quorvalen
{
class OfflineArrangement;
class Replies;
struct Services;

/** How long a start holds the message thread at a time while it writes the
    arrangement: the rest goes at the loop's next passes, so requests (a
    "PING", a cancel) are answered in between. */
constexpr int mixdownStartSliceMs = 30;

/** Where a start's preparation stands after a slice: not over yet; over,
    its input whole (snapshot, length, arrangement); or over with the text of
    why the project cannot be mixed down, and its code: "invalid" for the
    request and the project, "decode" for a clip whose source cannot be
    opened. */
struct MixdownPreparationStep
{
    bool over = false;
    juce::String refusal;
    MixdownFailureCode code = MixdownFailureCode::invalid;
};

/** Prepares the job's input (the snapshot, the length, the arrangement)
    until the deadline (Time::getMillisecondCounterHiRes). Thread: message. */
using MixdownPreparation = std::function<MixdownPreparationStep (MixdownJobInput& input, double deadlineMs)>;

/** The rate the arrangement renders at: the open device's, so the mix is
    made at the rate playback runs at; the snapshot's (the project's) without
    a device. Logged. Thread: message. */
int mixdownRenderRateHz (const Services& services, const MixdownSnapshot& snapshot, int outputRateHz);

/** Starts a mixdown whose input holds the request, the encoder and the
    intermediate list: sets the job's flags (running; cancel cleared), then
    prepares the rest a slice of at most mixdownStartSliceMs per pass of the
    message loop (the first within this call, so a small project's refusal is
    the request's answer), then waits for every warped clip's stretcher
    (however long their builds take: an offline render has no deadline, and
    a clip without one would be a silent gap in the file), starts the
    arrangement at timeline sample 0 and hands the input to the job
    (startMixdownJob). A refusal of the preparation fails the start with its
    code, a stretcher that could not be built with "invalid"; a cancel (shut-down sets
    it too) ends it ("Cancelled."); the flags are cleared before the answer.
    Meanwhile the flags stay up: a second start and playback are refused.
    The start is held in the job's flags (pendingStart), which drop it once
    it is over, or at shut-down, with all it holds. Thread: message. */
void beginMixdownStart (Services& services, Replies& replies, MixdownJobInput input, MixdownPreparation prepare);

} // namespace quorvalen
