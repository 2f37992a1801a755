#pragma once

#include "engine/TrackEffectParameters.h"

#include <juce_core/juce_core.h>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quorvalen
{

/** The automatable parameters of a track. The numbering is shared with the
    project's lane ids and the offline render: never reorder. */
enum class TrackParameterId : int32_t
{
    filter = 0,
    pan,
    toneBass,
    toneMid,
    toneTreble,
    reverbSend,
    delaySend,
    leveler,
    punch,
    saturationDrive,
    saturationMix,
    bitCrusherRate,
    bitCrusherBits,
    bitCrusherBoost,
    bitCrusherMix,
    level
};

constexpr int trackParameterCount = 16;

/** While any track is automated the graph renders in pieces no longer than
    this, so automated values are refreshed at least every 256 samples. */
constexpr int maxAutomatedSubBlockSamples = 256;

/** The highest linear gain an automated level reaches: the ceiling of clip
    gains and envelopes (+12 dB). A level lane cannot push Inf into the mix. */
constexpr float maxAutomatedLevelGain = maxTrackLevelGain;

constexpr int indexOf (TrackParameterId id) noexcept { return static_cast<int> (id); }

// Thread: any.
/** The exact, case-sensitive lane name ("filter" ... "level"). */
const char* trackParameterName (TrackParameterId id) noexcept;
/** True and the id for one of the sixteen names; otherwise false and idOut unchanged. */
bool trackParameterFromName (const juce::String& name, TrackParameterId& idOut);
std::optional<TrackParameterId> trackParameterFromName (const juce::String& name);

/** One breakpoint of a lane; a plain 16-byte record. */
struct AutomationPoint
{
    double timeMs = 0.0;  // never negative
    float value = 0.0f;   // in the parameter's own units (dB for tone and level)
    float valueDb = 0.0f; // 20 log10 (max (value, 1e-5)) on decibel lanes, else 0
};

static_assert (sizeof (AutomationPoint) == 16, "lanes are scanned on the audio thread; keep points small");

struct AutomationLane
{
    /** linear interpolates `value`; decibel interpolates `valueDb` and returns a linear gain. */
    enum class Mode : int32_t { linear = 0, decibel = 1 };

    Mode mode = Mode::linear;
    std::vector<AutomationPoint> points;  // sorted by time once the lane is part of a TrackAutomation

    // Thread: message (or an offline render's worker), while building.
    /** Appends; a negative or NaN time becomes 0. */
    void addPoint (double timeMs, float value);

    // Thread: any reader of a published lane, the audio thread included.
    /** The lane's value at timeMs. `cursor` is the caller's search hint, kept
        between calls: evaluating at increasing times costs O(1) per call. */
    float valueAt (double timeMs, int64_t& cursor) const noexcept;
};

/** Thread: message. The lane of a payload's points as readTimedPoints reads
    {timeMs, value} (missing properties read 0; elements that are not objects
    or not finite are skipped); sorted by time. A lane with fewer than 2 points
    is unusable. */
AutomationLane parseAutomationLane (const juce::Array<juce::var>& points,
                                    AutomationLane::Mode mode = AutomationLane::Mode::linear);

/** A track's automation: one lane per TrackParameterId. Built complete on the
    message thread, then published by pointer: the audio thread reads it
    without a lock, so it is never changed once built. A change builds a new
    object and the old one is retired, not freed, while the transport plays. */
class TrackAutomation
{
public:
    // Thread: message (or an offline render's worker).
    /** Sorts each lane; a lane becomes active with at least 2 points, an
        inactive lane is emptied. */
    explicit TrackAutomation (std::array<AutomationLane, trackParameterCount> lanes);

    /** A new object with every active lane of `previous` (which may be null)
        except `id`, plus `lane` as the lane for `id` when it has at least 2
        points. Null when no lane is left active: the track has no automation. */
    static std::unique_ptr<const TrackAutomation> withLane (const TrackAutomation* previous, TrackParameterId id,
                                                            AutomationLane lane);

    // Thread: any.
    bool isActive (TrackParameterId id) const noexcept { return active[(size_t) indexOf (id)]; }
    const AutomationLane& getLane (TrackParameterId id) const noexcept { return lanes[(size_t) indexOf (id)]; }
    bool hasActiveLanes() const noexcept;

private:
    std::array<bool, trackParameterCount> active {};
    std::array<AutomationLane, trackParameterCount> lanes;
};

/** Thread: any. A lane value made safe for the render: clamped to the range
    the parameter's effect accepts, a non-finite value replaced by the
    parameter's neutral value, tone in dB, bits a whole number, and the level
    (dB) turned into a linear gain (0 at -120 dB and below, at most
    maxAutomatedLevelGain). Sends are 0..1: an unbounded send would let a
    lane drive the send buses to Inf. */
float automatedTargetValue (TrackParameterId id, float laneValue) noexcept;

/** What one evaluation gives the graph for one sub-block. */
struct AutomatedValues
{
    std::array<bool, trackParameterCount> present {};  // the lane is active
    std::array<float, trackParameterCount> targets {}; // automatedTargetValue of the lane's value
    /** The block does not follow the previously evaluated one (first block,
        seek, transport start, new automation): effects should take their
        targets at once instead of gliding. */
    bool isJump = false;

    bool has (TrackParameterId id) const noexcept { return present[(size_t) indexOf (id)]; }
    float get (TrackParameterId id) const noexcept { return targets[(size_t) indexOf (id)]; }
};

/** Evaluates a track's published automation once per rendered (sub-)block,
    at the block's first sample. One per track runtime; touched by the audio
    thread only. */
class AutomationEvaluator
{
public:
    // Thread: audio.
    /** The transport (re)started: the lane cursors restart and the next block jumps. */
    void restart() noexcept;

    /** False (and `out` untouched) without automation. Otherwise fills `out`
        for every active lane at positionSamples / sampleRateHz. */
    bool evaluate (const TrackAutomation* automation, int64_t positionSamples, int numSamples, double sampleRateHz,
                   AutomatedValues& out) noexcept;

private:
    const TrackAutomation* lastEvaluated = nullptr;
    std::array<int64_t, trackParameterCount> cursors {};
    int64_t expectedPositionSamples = -1;
};

} // namespace quorvalen
