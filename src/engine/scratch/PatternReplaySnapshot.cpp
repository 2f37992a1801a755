#include "engine/scratch/PatternReplaySnapshot.h"

#include <algorithm>

namespace quorvalen
{
namespace
{
double valueOf (const PlatterSample& point) noexcept { return point.turns; }
double valueOf (const CrossfaderSample& point) noexcept { return point.value; }

/** The first point later than t (lane sorted by time). */
template <typename Sample>
typename std::vector<Sample>::const_iterator firstAfter (const std::vector<Sample>& lane, juce::int64 timeUs) noexcept
{
    return std::upper_bound (lane.begin(), lane.end(), timeUs,
                             [] (juce::int64 t, const Sample& point) { return t < point.timeUs; });
}

/** The lane's value at t, linear between its points and held beyond its ends. */
template <typename Sample>
double valueAt (const std::vector<Sample>& lane, juce::int64 timeUs) noexcept
{
    if (lane.empty())
        return 0.0;
    if (timeUs <= lane.front().timeUs)
        return valueOf (lane.front());
    if (timeUs >= lane.back().timeUs)
        return valueOf (lane.back());

    const auto next = firstAfter (lane, timeUs);
    const auto& p = *(next - 1);
    const auto& n = *next;
    if (n.timeUs == p.timeUs)
        return valueOf (p);
    const auto fraction = static_cast<double> (timeUs - p.timeUs) / static_cast<double> (n.timeUs - p.timeUs);
    return valueOf (p) + fraction * (valueOf (n) - valueOf (p));
}

/** The hand flag of the last point at or before t (the first point's before it). */
bool touchedAt (const std::vector<PlatterSample>& lane, juce::int64 timeUs) noexcept
{
    if (lane.empty())
        return false;
    if (timeUs <= lane.front().timeUs)
        return lane.front().touched;
    return (firstAfter (lane, timeUs) - 1)->touched;
}

/** Turns per microsecond of the segment around t; 0 at and beyond the ends. */
double slopeAt (const std::vector<PlatterSample>& lane, juce::int64 timeUs) noexcept
{
    if (lane.size() < 2 || timeUs <= lane.front().timeUs || timeUs >= lane.back().timeUs)
        return 0.0;
    const auto next = firstAfter (lane, timeUs);
    const auto& p = *(next - 1);
    const auto& n = *next;
    if (n.timeUs == p.timeUs)
        return 0.0;
    return (n.turns - p.turns) / static_cast<double> (n.timeUs - p.timeUs);
}

template <typename Sample>
Sample pointAt (const std::vector<Sample>& rebased, juce::int64 timeUs, double emptyValue);

template <>
PlatterSample pointAt (const std::vector<PlatterSample>& rebased, juce::int64 timeUs, double emptyValue)
{
    if (rebased.empty())
        return { timeUs, emptyValue, false };
    return { timeUs, valueAt (rebased, timeUs), touchedAt (rebased, timeUs) };
}

template <>
CrossfaderSample pointAt (const std::vector<CrossfaderSample>& rebased, juce::int64 timeUs, double emptyValue)
{
    return { timeUs, rebased.empty() ? emptyValue : valueAt (rebased, timeUs) };
}

/** The points inside [0, window] of a lane rebased to the crop start, with
    interpolated points added at 0 and at the window's end where missing. */
template <typename Sample>
std::vector<Sample> cropLane (const std::vector<Sample>& lane, juce::int64 cropStartUs, juce::int64 windowUs,
                              double emptyValue)
{
    std::vector<Sample> rebased (lane);
    for (auto& point : rebased)
        point.timeUs -= cropStartUs;

    std::vector<Sample> cropped;
    cropped.reserve (rebased.size() + 2);
    for (const auto& point : rebased)
    {
        if (point.timeUs < 0)
            continue;
        if (point.timeUs > windowUs)
            break;
        cropped.push_back (point);
    }

    if (cropped.empty() || cropped.front().timeUs > 0)
        cropped.insert (cropped.begin(), pointAt (rebased, 0, emptyValue));
    if (cropped.back().timeUs < windowUs)
        cropped.push_back (pointAt (rebased, windowUs, emptyValue));
    return cropped;
}

/** An empty crossfader lane reads as fully open toward deck 2. */
constexpr double emptyCrossfaderValue = 1.0;
} // namespace

std::shared_ptr<const PatternReplaySnapshot> makePatternReplaySnapshot (const PatternReplayWindow& window,
                                                                        const std::vector<PlatterSample>& platter,
                                                                        const std::vector<CrossfaderSample>& crossfader)
{
    auto snapshot = std::make_shared<PatternReplaySnapshot>();
    snapshot->cropStartUs = window.cropStartUs;
    snapshot->cropEndUs = window.cropEndUs;
    snapshot->sourceOffsetTurns = window.sourceOffsetTurns;
    snapshot->ownerDeck = window.ownerDeck == 2 ? 2 : 1;

    const auto lengthUs = snapshot->lengthUs();
    if (lengthUs > 0)
    {
        snapshot->platter = cropLane (platter, window.cropStartUs, lengthUs, 0.0);
        snapshot->crossfader = cropLane (crossfader, window.cropStartUs, lengthUs, emptyCrossfaderValue);
    }
    return snapshot;
}

PatternReplayFrame samplePatternAt (const PatternReplaySnapshot& snapshot, juce::int64 timeUs) noexcept
{
    PatternReplayFrame frame;
    frame.deckGain = 1.0;
    if (snapshot.platter.empty() || snapshot.crossfader.empty() || timeUs < 0 || timeUs >= snapshot.lengthUs())
    {
        frame.deckGain = 0.0;
        frame.finished = true;
        return frame;
    }

    constexpr double microsecondsPerSecond = 1000000.0;
    frame.turns = valueAt (snapshot.platter, timeUs);
    frame.touched = touchedAt (snapshot.platter, timeUs);
    frame.velocity = slopeAt (snapshot.platter, timeUs) * microsecondsPerSecond * secondsPerTurn;
    frame.crossfader = valueAt (snapshot.crossfader, timeUs);
    const auto x = std::clamp (frame.crossfader, 0.0, 1.0);
    frame.deckGain = snapshot.ownerDeck == 1 ? 1.0 - x : x;
    return frame;
}

} // namespace quorvalen
