/*
 * Turns a track's breakpoint lanes into one bounded value per parameter for a rendered block.
 * Lanes are filled through addPoint or parseAutomationLane, then handed to the TrackAutomation
 * constructor, which empties unusable ones and sorts the rest; withLane builds a changed copy
 * instead of editing. AutomationEvaluator::evaluate walks the parameters, has valueAt interpolate
 * the active lanes and passes the results through automatedTargetValue. The evaluator keeps search
 * cursors and the expected next position between calls, so blocks must reach it in playing order
 * or they are reported as jumps.
 */
#include "engine/TrackAutomation.h"

#include "core/TimedPoints.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{
namespace
{
// The position in this table is the numeric id, so the order must match TrackParameterId. A
// missing entry would leave a null pointer at the end rather than fail to compile.
constexpr std::array<const char*, trackParameterCount> parameterNames {
    "filter",          "pan",           "toneBass",       "toneMid",        "toneTreble",      "reverbSend",
    "delaySend",       "leveler",       "punch",          "saturationDrive", "saturationMix",  "bitCrusherRate",
    "bitCrusherBits",  "bitCrusherBoost", "bitCrusherMix", "level"
};

// Equals -100 dB. Without this floor a point at 0 would give log10 of zero, minus infinity, and no
// usable slope between it and its neighbour.
constexpr float minimumPointGain = 1.0e-5f;

float decibelsOf (float value) noexcept
{
    return 20.0f * std::log10 (std::max (value, minimumPointGain));
}

// NaN and negative times both land on 0; NaN would also break the sort's ordering.
double sanitisedTimeMs (double timeMs) noexcept
{
    return timeMs > 0.0 ? timeMs : 0.0;
}

// Needs at least two points. The first segment also claims the times before it and the last one
// the times after it, so a time outside the lane still belongs to a segment.
bool segmentHolds (const std::vector<AutomationPoint>& points, int64_t index, double timeMs) noexcept
{
    const auto last = (int64_t) points.size() - 2;
    return (index == 0 || points[(size_t) index].timeMs <= timeMs)
        && (index == last || timeMs < points[(size_t) index + 1].timeMs);
}
} // namespace

const char* trackParameterName (TrackParameterId id) noexcept
{
    const auto index = indexOf (id);
    return index >= 0 && index < trackParameterCount ? parameterNames[(size_t) index] : "";
}

bool trackParameterFromName (const juce::String& name, TrackParameterId& idOut)
{
    for (int index = 0; index < trackParameterCount; ++index)
    {
        if (name == parameterNames[(size_t) index])
        {
            idOut = static_cast<TrackParameterId> (index);
            return true;
        }
    }
    return false;
}

std::optional<TrackParameterId> trackParameterFromName (const juce::String& name)
{
    TrackParameterId id {};
    if (trackParameterFromName (name, id))
        return id;
    return std::nullopt;
}

//==============================================================================
void AutomationLane::addPoint (double timeMs, float value)
{
    points.push_back ({ sanitisedTimeMs (timeMs), value, mode == Mode::decibel ? decibelsOf (value) : 0.0f });
}

float AutomationLane::valueAt (double timeMs, int64_t& cursor) const noexcept
{
    const auto count = (int64_t) points.size();
    if (count == 0)
        return 0.0f;
    if (count == 1)
        return points.front().value;

    // The cursor names the segment whose first point is the last one at or
    // before timeMs. Playback moves at most one segment per sub-block; a seek
    // falls back to a binary search rather than a walk over every point.
    auto index = std::clamp (cursor, (int64_t) 0, count - 2);
    if (! segmentHolds (points, index, timeMs))
    {
        if (index + 1 <= count - 2 && segmentHolds (points, index + 1, timeMs))
        {
            ++index;
        }
        else
        {
            // upper_bound finds the first point later than timeMs, so the one before it starts the
            // segment. With points at 0, 100 and 200 ms, 150 ms gives 2 - 1 = 1; 250 ms gives 3 -
            // 1 = 2, clamped to 1, the last segment.
            const auto after = std::upper_bound (points.begin(), points.end(), timeMs,
                                                 [] (double t, const AutomationPoint& p) { return t < p.timeMs; });
            index = std::clamp ((int64_t) (after - points.begin()) - 1, (int64_t) 0, count - 2);
        }
    }
    cursor = index;

    const auto& a = points[(size_t) index];
    const auto& b = points[(size_t) index + 1];
    if (timeMs <= a.timeMs)
        return a.value;
    if (timeMs >= b.timeMs)
        return b.value;

    // Both tests above failed, so a.timeMs lies strictly below b.timeMs and the divisor is not
    // zero, even on lanes where points share a time.
    const auto t = (float) ((timeMs - a.timeMs) / (b.timeMs - a.timeMs));
    // Halfway from gain 1 (0 dB) to 0.01 (-40 dB) this gives -20 dB, a gain of 0.1, where the
    // linear branch would give 0.505.
    if (mode == Mode::decibel)
        return std::pow (10.0f, (a.valueDb + (b.valueDb - a.valueDb) * t) / 20.0f);
    return a.value + (b.value - a.value) * t;
}

AutomationLane parseAutomationLane (const juce::Array<juce::var>& points, AutomationLane::Mode mode)
{
    AutomationLane lane;
    lane.mode = mode;
    lane.points.reserve ((size_t) points.size());

    static const juce::Identifier timeKey ("timeMs"), valueKey ("value");
    for (const auto& point : readTimedPoints (points, timeKey, valueKey, 0.0).points)
        lane.addPoint (point.timeMs, (float) point.value);
    return lane;
}

//==============================================================================
TrackAutomation::TrackAutomation (std::array<AutomationLane, trackParameterCount> lanesToUse)
    : lanes (std::move (lanesToUse))
{
    for (size_t index = 0; index < lanes.size(); ++index)
    {
        auto& lane = lanes[index];
        active[index] = lane.points.size() >= 2;

        if (! active[index])
        {
            lane = {};
            continue;
        }

        // Lanes may come from any builder; re-establish what valueAt relies on.
        for (auto& point : lane.points)
        {
            point.timeMs = sanitisedTimeMs (point.timeMs);
            // Recomputed because the mode may have been set after the points were added, in which
            // case addPoint left valueDb at 0.
            point.valueDb = lane.mode == AutomationLane::Mode::decibel ? decibelsOf (point.value) : 0.0f;
        }
        std::sort (lane.points.begin(), lane.points.end(),
                   [] (const AutomationPoint& a, const AutomationPoint& b) { return a.timeMs < b.timeMs; });
    }
}

std::unique_ptr<const TrackAutomation> TrackAutomation::withLane (const TrackAutomation* previous, TrackParameterId id,
                                                                  AutomationLane lane)
{
    std::array<AutomationLane, trackParameterCount> lanes;
    // Points are copied, not moved, since the audio thread may still be reading `previous`.
    if (previous != nullptr)
        for (size_t index = 0; index < lanes.size(); ++index)
            if (previous->active[index])
                lanes[index] = previous->lanes[index];

    // A negative id becomes a huge unsigned index, so the single comparison below rejects both
    // ends of the range.
    const auto replaced = (size_t) indexOf (id);
    if (replaced < lanes.size())
        lanes[replaced] = std::move (lane);

    // The constructor empties a lane with fewer than two points, so passing an empty lane removes
    // the automation of `id`.
    auto next = std::make_unique<const TrackAutomation> (std::move (lanes));
    if (! next->hasActiveLanes())
        return nullptr;
    return next;
}

bool TrackAutomation::hasActiveLanes() const noexcept
{
    return std::any_of (active.begin(), active.end(), [] (bool isActive) { return isActive; });
}

//==============================================================================
float automatedTargetValue (TrackParameterId id, float v) noexcept
{
    // The same bounds the effects' own setters apply, so an automated value can
    // never reach a state a static setting cannot.
    switch (id)
    {
        // A centred filter is both filters off, as a non-finite position would be.
        case TrackParameterId::filter:
        case TrackParameterId::pan:             return clampPan (v);
        case TrackParameterId::toneBass:
        case TrackParameterId::toneMid:
        case TrackParameterId::toneTreble:      return clampToneDb (v);
        case TrackParameterId::reverbSend:
        case TrackParameterId::delaySend:
        case TrackParameterId::leveler:
        case TrackParameterId::punch:
        case TrackParameterId::saturationDrive:
        case TrackParameterId::bitCrusherBoost:
        case TrackParameterId::bitCrusherMix:   return clampUnitOrZero (v);
        // A non-finite value falls back to 1 here, where the cases above fall back to 0.
        case TrackParameterId::saturationMix:   return clampUnitOrOne (v);
        case TrackParameterId::bitCrusherRate:  return clampBitCrusherRate (v);
        case TrackParameterId::bitCrusherBits:  return (float) clampBitCrusherBits (v);
        case TrackParameterId::level:           return trackLevelDbToGain (v);
    }
    return 0.0f;
}

//==============================================================================
void AutomationEvaluator::restart() noexcept
{
    cursors.fill (0);
    expectedPositionSamples = -1;
}

bool AutomationEvaluator::evaluate (const TrackAutomation* automation, int64_t positionSamples, int numSamples,
                                    double sampleRateHz, AutomatedValues& out) noexcept
{
    // Cursors index the points of the object they were used on, so a different pointer, null
    // included, resets them and makes the next block that has automation a jump.
    if (automation != lastEvaluated)
    {
        restart();
        lastEvaluated = automation;
    }
    if (automation == nullptr)
        return false;

    const auto rateHz = sampleRateHz > 0.0 && std::isfinite (sampleRateHz) ? sampleRateHz : 44100.0;
    const auto timeMs = (double) positionSamples / rateHz * 1000.0;

    for (int index = 0; index < trackParameterCount; ++index)
    {
        const auto id = static_cast<TrackParameterId> (index);
        out.present[(size_t) index] = automation->isActive (id);
        out.targets[(size_t) index] = automation->isActive (id)
                                          ? automatedTargetValue (id, automation->getLane (id).valueAt (timeMs, cursors[(size_t) index]))
                                          : 0.0f;
    }

    // After 256 samples at position 1000 the next block is expected at 1256; another start counts
    // as a jump. The -1 set by restart matches no position from 0 up.
    out.isJump = positionSamples != expectedPositionSamples;
    expectedPositionSamples = positionSamples + numSamples;
    return true;
}

} // namespace quorvalen
