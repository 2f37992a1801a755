/*
 * Filters and clamps the elements in one pass, then sorts what is left, so the input may come in
 * any order.
 */
#include "core/TimedPoints.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{
TimedPointList readTimedPoints (const juce::Array<juce::var>& elements, const juce::Identifier& timeKey,
                                const juce::Identifier& valueKey, double missingValue)
{
    TimedPointList list;
    list.points.reserve ((size_t) elements.size());

    for (const auto& element : elements)
    {
        if (element.getDynamicObject() == nullptr)
        {
            ++list.droppedCount;
            continue;
        }

        const auto timeMs = static_cast<double> (element.getProperty (timeKey, 0.0));
        const auto value = static_cast<double> (element.getProperty (valueKey, missingValue));
        // Tested before the clamp, which would turn a time of minus infinity into 0 and let NaN
        // through.
        if (! std::isfinite (timeMs) || ! std::isfinite (value))
        {
            ++list.droppedCount;
            continue;
        }

        list.points.push_back ({ std::max (timeMs, 0.0), value });
    }

    // Times 500, -20, 0 come out as 0 (the former -20), 0, 500: clamped points tie, and the stable
    // sort keeps their order.
    std::stable_sort (list.points.begin(), list.points.end(),
                      [] (const TimedPoint& a, const TimedPoint& b) { return a.timeMs < b.timeMs; });
    return list;
}

} // namespace quorvalen
