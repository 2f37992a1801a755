#pragma once

#include <juce_core/juce_core.h>
#include <vector>

namespace quorvalen
{
/** One breakpoint of a clip envelope or an automation lane: a time in ms from
    the start of its clip or of the timeline, and a value in the owner's units. */
struct TimedPoint
{
    double timeMs = 0.0;
    double value = 0.0;
};

struct TimedPointList
{
    std::vector<TimedPoint> points;  // by time; equal times keep their input order
    int droppedCount = 0;            // elements that were not usable points
};

/** Thread: any. Reads an array of {timeKey, valueKey} objects, the one reader
    of envelope and automation points. A missing property reads as its default
    (time 0, value `missingValue`) and a negative time as 0. An element that is
    not an object, or whose time or value is not a finite number, is left out
    and counted: NaN must not reach a stored envelope or the audio thread, and
    it would break the ordering by time. */
TimedPointList readTimedPoints (const juce::Array<juce::var>& elements, const juce::Identifier& timeKey,
                                const juce::Identifier& valueKey, double missingValue);

} // namespace quorvalen
