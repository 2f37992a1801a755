/*
 * Cuts a crop window out of a recorded platter lane and crossfader lane, then answers what the
 * performance does at a given time of that window. The building step allocates, shifts times to
 * start at 0 and makes sure each lane has a point at both ends. Sampling then only searches the
 * finished lanes, combining position, slope and touch from the platter with a gain from the
 * crossfader. Both steps share the same lane lookups, which rely on points sorted by time.
 */
#include "engine/scratch/PatternReplaySnapshot.h"

#include <algorithm>

namespace quorvalen
{
namespace
{
// These overloads let the lane templates below read either point type; a crossfader point has no
// touch and counts as untouched.
double valueOf (const PlatterSample& point) noexcept { return point.turns; }
double valueOf (const CrossfaderSample& point) noexcept { return point.value; }
bool touchedOf (const PlatterSample& point) noexcept { return point.touched; }
bool touchedOf (const CrossfaderSample&) noexcept { return false; }

/** The first point whose time is greater than t. */
template <typename Point>
typename std::vector<Point>::const_iterator firstAfter (const std::vector<Point>& lane, juce::int64 t) noexcept
{
    // Where several points share the time t, this lands behind all of them, so the point before
    // the result is the last of the group.
    return std::upper_bound (lane.begin(), lane.end(), t, [] (juce::int64 time, const Point& p) { return time < p.timeUs; });
}

template <typename Point>
double laneValueAt (const std::vector<Point>& lane, juce::int64 t, double emptyValue) noexcept
{
    if (lane.empty())
        return emptyValue;
    // The two end checks hold the outer values beyond the lane. They also ensure that the search
    // below finds a point on both sides of t.
    if (t <= lane.front().timeUs)
        return valueOf (lane.front());
    if (t >= lane.back().timeUs)
        return valueOf (lane.back());
    const auto next = firstAfter (lane, t);
    const auto& p = *(next - 1);
    const auto& n = *next;
    if (n.timeUs == p.timeUs)
        return valueOf (p);
    // Linear between the neighbours: with 0 at 1000 us and 0.5 at 3000 us, t = 1500 gives 500 /
    // 2000 * 0.5 = 0.125.
    return valueOf (p) + (double) (t - p.timeUs) / (double) (n.timeUs - p.timeUs) * (valueOf (n) - valueOf (p));
}

template <typename Point>
bool laneTouchedAt (const std::vector<Point>& lane, juce::int64 t) noexcept
{
    if (lane.empty())
        return false;
    if (t <= lane.front().timeUs)
        return touchedOf (lane.front());
    // Touch is not interpolated: the latest point at or before t decides. Past the last point the
    // search returns end(), and the step back gives the last point.
    return touchedOf (*(firstAfter (lane, t) - 1));
}

double platterSlopeAt (const std::vector<PlatterSample>& lane, juce::int64 t) noexcept
{
    // No motion at or outside the lane's end points. At an inner point the slope is that of the
    // segment starting there.
    if (lane.size() < 2 || t <= lane.front().timeUs || t >= lane.back().timeUs)
        return 0.0;
    const auto next = firstAfter (lane, t);
    const auto& p = *(next - 1);
    if (next->timeUs == p.timeUs)
        return 0.0;
    return (next->turns - p.turns) / (double) (next->timeUs - p.timeUs);
}

/** The window's points rebased to 0, with interpolated points at 0 and at
    the window's length where the lane has none. */
template <typename Point>
std::vector<Point> cutWindow (const std::vector<Point>& lane, juce::int64 cropStartUs, juce::int64 lengthUs,
                              double emptyValue, Point (*makePoint) (juce::int64, double, bool))
{
    // The whole lane is shifted, not just the window, because the points outside it are needed to
    // interpolate its ends. With a crop at 1000 us, points of 0 at 500 and 0.3 at 2000 move to
    // -500 and 1000, which gives 0.1 at time 0.
    std::vector<Point> rebased (lane);
    for (auto& point : rebased)
        point.timeUs -= cropStartUs;

    std::vector<Point> window;
    for (const auto& point : rebased)
    {
        if (point.timeUs < 0)
            continue;
        if (point.timeUs > lengthUs)
            break;
        window.push_back (point);
    }
    // Must come before the check of the far end: it leaves the window non-empty, so back() is
    // valid. An empty lane thus becomes two points at emptyValue.
    if (window.empty() || window.front().timeUs > 0)
        window.insert (window.begin(), makePoint (0, laneValueAt (rebased, 0, emptyValue), laneTouchedAt (rebased, 0)));
    if (window.back().timeUs < lengthUs)
        window.push_back (makePoint (lengthUs, laneValueAt (rebased, lengthUs, emptyValue), laneTouchedAt (rebased, lengthUs)));
    return window;
}

PlatterSample makePlatterPoint (juce::int64 timeUs, double turns, bool touched) { return { timeUs, turns, touched }; }
CrossfaderSample makeCrossfaderPoint (juce::int64 timeUs, double value, bool) { return { timeUs, value }; }
} // namespace

std::shared_ptr<const PatternReplaySnapshot> makePatternReplaySnapshot (const PatternReplayWindow& window,
                                                                        const std::vector<PlatterSample>& platter,
                                                                        const std::vector<CrossfaderSample>& crossfader)
{
    auto snapshot = std::make_shared<PatternReplaySnapshot>();
    snapshot->cropStartUs = window.cropStartUs;
    snapshot->cropEndUs = window.cropEndUs;
    snapshot->sourceOffsetTurns = window.sourceOffsetTurns;
    // Any deck number other than 2 counts as deck 1.
    snapshot->ownerDeck = window.ownerDeck == 2 ? 2 : 1;
    const auto lengthUs = snapshot->lengthUs();
    // A crop that is empty or reversed leaves both lanes empty, which samplePatternAt reports as
    // finished.
    if (lengthUs > 0)
    {
        snapshot->platter = cutWindow (platter, window.cropStartUs, lengthUs, 0.0, makePlatterPoint);
        // An empty crossfader lane reads as fully over to deck 2.
        snapshot->crossfader = cutWindow (crossfader, window.cropStartUs, lengthUs, 1.0, makeCrossfaderPoint);
    }
    return snapshot;
}

PatternReplayFrame samplePatternAt (const PatternReplaySnapshot& snapshot, juce::int64 t) noexcept
{
    PatternReplayFrame frame;
    // The end is exclusive: t equal to the length is already finished, and the deck is silent
    // there.
    if (snapshot.platter.empty() || snapshot.crossfader.empty() || t < 0 || t >= snapshot.lengthUs())
    {
        frame.deckGain = 0.0;
        frame.finished = true;
        return frame;
    }
    constexpr double microsecondsPerSecond = 1000000.0;
    // The position is relative to the pattern; sourceOffsetTurns is not added here.
    frame.turns = laneValueAt (snapshot.platter, t, 0.0);
    frame.touched = laneTouchedAt (snapshot.platter, t);
    // Turns per microsecond to seconds of audio per second: multiples of normal speed.
    frame.velocity = platterSlopeAt (snapshot.platter, t) * microsecondsPerSecond * secondsPerTurn;
    frame.crossfader = laneValueAt (snapshot.crossfader, t, 1.0);
    const auto x = std::clamp (frame.crossfader, 0.0, 1.0);
    // The gain uses the clamped value while the frame keeps the stored one. At 0.25 deck 1 gets
    // 0.75 and deck 2 gets 0.25.
    frame.deckGain = snapshot.ownerDeck == 1 ? 1.0 - x : x;
    return frame;
}

} // namespace quorvalen
