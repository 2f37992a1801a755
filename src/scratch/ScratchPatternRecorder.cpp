/*
 * Builds a ScratchPattern from live input. begin() puts a point at time 0 in each lane, the add
 * methods append points with strictly rising times, and finish() closes both lanes at one end
 * time, simplifies them and moves them into the pattern that takeFinished() hands out. The mutex
 * guards the lanes, the start data and the finished pattern. State and start time are atomic, so
 * isRecording() and elapsedUs() read them without the lock.
 */
#include "scratch/ScratchPatternRecorder.h"

#include "core/MonotonicClock.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{
namespace
{
bool isStorableTurns (double turns) { return std::isfinite (turns) && std::abs (turns) <= maxScratchTurns; }

// These overloads let the templates below measure either lane type with the same code.
double valueOf (const PlatterSample& point) { return point.turns; }
double valueOf (const CrossfaderSample& point) { return point.value; }

/** Marks the points of [first, last] that lie further than the tolerance from
    the chord of their range. An explicit work list: a lane of 100 000 points
    must not recurse that deep. */
template <typename Sample>
void markKeptPoints (const std::vector<Sample>& lane, size_t first, size_t last, double tolerance,
                     std::vector<bool>& kept)
{
    // The ends stay whatever the tolerance. first may equal last (a run of one point); the range
    // is then skipped below. Marks are only ever set here, so those the caller made earlier
    // survive.
    kept[first] = kept[last] = true;
    std::vector<std::pair<size_t, size_t>> ranges { { first, last } };
    while (! ranges.empty())
    {
        const auto [i, j] = ranges.back();
        ranges.pop_back();
        if (j - i < 2)
            continue;

        const auto& a = lane[i];
        const auto& b = lane[j];
        const auto span = static_cast<double> (b.timeUs - a.timeUs);
        size_t furthest = i;
        // Starts below any real deviation, so the first inner point replaces it and furthest ends
        // up strictly between i and j.
        double largest = -1.0;
        for (auto k = i + 1; k < j; ++k)
        {
            // Vertical distance at the point's own time. With points (0, 0.0), (10, 0.5) and (20,
            // 0.4), the chord at 10 is 0.2 and the deviation 0.3. A span of 0 would divide by
            // zero, so the start value stands in for the chord.
            const auto onChord = span > 0.0
                                     ? valueOf (a) + static_cast<double> (lane[k].timeUs - a.timeUs) / span * (valueOf (b) - valueOf (a))
                                     : valueOf (a);
            const auto deviation = std::abs (valueOf (lane[k]) - onChord);
            if (deviation > largest)
            {
                largest = deviation;
                furthest = k;
            }
        }

        // A deviation equal to the tolerance is dropped. Both halves are shorter than the range
        // they came from, so the loop ends.
        if (largest > tolerance)
        {
            kept[furthest] = true;
            ranges.push_back ({ i, furthest });
            ranges.push_back ({ furthest, j });
        }
    }
}

template <typename Sample>
void keepMarked (std::vector<Sample>& lane, const std::vector<bool>& kept)
{
    // Compacts in place: written never passes k, so no point is overwritten before it is read.
    // Marks {1, 0, 1} copy point 2 to slot 1 and leave two points.
    size_t written = 0;
    for (size_t k = 0; k < lane.size(); ++k)
        if (kept[k])
            lane[written++] = lane[k];
    lane.resize (written);
}

/** The final value lands at the end time: on the last point when it is there,
    as a new point when the lane ends earlier. */
template <typename Sample>
void closeLane (std::vector<Sample>& lane, const Sample& last)
{
    // back() needs a non-empty lane. begin() gives each lane its first point, and nothing removes
    // it while the recording runs.
    if (lane.back().timeUs == last.timeUs)
        lane.back() = last;
    else if (lane.back().timeUs < last.timeUs)
        lane.push_back (last);
}
} // namespace

void simplifyPlatterLane (std::vector<PlatterSample>& lane, double toleranceTurns)
{
    // Without an inner point there is nothing to drop. This also keeps size() - 1 below from
    // wrapping round on an empty lane.
    if (lane.size() < 3)
        return;

    std::vector<bool> kept (lane.size(), false);
    size_t runStart = 0;
    for (size_t k = 1; k < lane.size(); ++k)
    {
        if (lane[k].touched == lane[k - 1].touched)
            continue;
        // Keeps both sides of a flag change, so its timing stays exact. For flags 1 1 1 0 0 the
        // change is seen at k = 3: points 2 and 3 are kept, 0 to 2 are simplified as one run, and
        // the next run starts at 3.
        kept[k - 1] = kept[k] = true;
        markKeptPoints (lane, runStart, k - 1, toleranceTurns, kept);
        runStart = k;
    }
    // The last run has no flag change after it, so the loop never reaches it.
    markKeptPoints (lane, runStart, lane.size() - 1, toleranceTurns, kept);
    keepMarked (lane, kept);
}

void simplifyCrossfaderLane (std::vector<CrossfaderSample>& lane, double tolerance)
{
    if (lane.size() < 3)
        return;

    std::vector<bool> kept (lane.size(), false);
    markKeptPoints (lane, 0, lane.size() - 1, tolerance, kept);
    keepMarked (lane, kept);
}

/** Thins a recording too large for a project with coarser tolerances, each
    round twice the last, so a long dense performance is kept, less finely,
    rather than refused when it is saved. Every touch and release stays. */
void fitStoredSize (ScratchPattern& pattern)
{
    // Bounds the loop for a pattern that stays too large because its remaining points are all
    // touches and releases.
    constexpr int maxRounds = 30;
    auto platterTolerance = ScratchPatternRecorder::platterToleranceTurns;
    auto crossfaderTolerance = ScratchPatternRecorder::crossfaderTolerance;
    // The size is checked first, so a pattern that already fits is left alone. The first round
    // uses 0.004 turns and 0.02, the second 0.008 and 0.04. Each round works on the lanes the last
    // one left, so deviations from the performance can add up.
    for (int round = 0; round < maxRounds && scratchPatternBytes (pattern) > maxScratchPatternBytes; ++round)
    {
        platterTolerance *= 2.0;
        crossfaderTolerance *= 2.0;
        simplifyPlatterLane (pattern.platter, platterTolerance);
        simplifyCrossfaderLane (pattern.crossfader, crossfaderTolerance);
    }
}

//==============================================================================
juce::int64 ScratchPatternRecorder::nowSinceStartUs() const
{
    // Must not take the lock: the crossfader methods and finish() call this while holding it, and
    // std::mutex is not recursive.
    return clock.nowUs() - startUs.load();
}

bool ScratchPatternRecorder::begin (const PatternRecordingStart& start)
{
    const std::lock_guard<std::mutex> guard (lock);
    if (state.load() == State::recording)
        return false;

    started = start;
    startUs.store (clock.nowUs());
    finished.reset();
    platter.assign ({ PlatterSample { 0, start.initialTurns, start.initialTouched } });
    crossfader.assign ({ CrossfaderSample { 0, start.initialCrossfader } });
    // Stored last, so an unlocked reader that sees recording also sees the new start time.
    state.store (State::recording);
    return true;
}

void ScratchPatternRecorder::addPlatterSample (double turns, bool touched)
{
    const auto timeUs = nowSinceStartUs();
    const std::lock_guard<std::mutex> guard (lock);
    if (state.load() != State::recording)
        return;

    if (! platter.empty())
    {
        if (timeUs <= 0)
            return;
        const auto& last = platter.back();
        // With the last point touched at 20000, a touched sample at 25000 is dropped (5000 is
        // below 8000) while a released one is stored. Equal or earlier times are refused even when
        // the flag changes.
        if (last.timeUs >= timeUs || (touched == last.touched && timeUs - last.timeUs < minPlatterSpacingUs))
            return;
    }
    if (platter.size() < maxSampledPoints && isStorableTurns (turns))
        platter.push_back ({ timeUs, turns, touched });
}

// The time is stored as given, so it must already count microseconds from begin(), like the other
// points of the lane.
void ScratchPatternRecorder::addPlatterSampleAt (juce::int64 timeUs, double turns, bool touched)
{
    const std::lock_guard<std::mutex> guard (lock);
    if (state.load() != State::recording || (timeUs <= 0 && ! platter.empty()))
        return;

    if (! platter.empty())
    {
        const auto& last = platter.back();
        if (timeUs <= last.timeUs || (touched == last.touched && timeUs - last.timeUs < minPlatterSpacingUs))
            return;
    }
    if (platter.size() < maxSampledPoints && isStorableTurns (turns))
        platter.push_back ({ timeUs, turns, touched });
}

void ScratchPatternRecorder::addCrossfaderSample (double value)
{
    const std::lock_guard<std::mutex> guard (lock);
    if (state.load() != State::recording)
        return;

    const auto timeUs = nowSinceStartUs();
    if (timeUs <= 0 && ! crossfader.empty())
        return;
    if (! crossfader.empty())
    {
        const auto lastUs = crossfader.back().timeUs;
        if (lastUs >= timeUs || timeUs - lastUs < minCrossfaderSpacingUs)
            return;
    }
    // A value outside 0 to 1 is dropped, not clamped.
    if (crossfader.size() < maxSampledPoints && std::isfinite (value) && value >= 0.0 && value <= 1.0)
        crossfader.push_back ({ timeUs, value });
}

void ScratchPatternRecorder::addCrossfaderJump (double value)
{
    const std::lock_guard<std::mutex> guard (lock);
    if (state.load() != State::recording || ! std::isfinite (value) || value < 0.0 || value > 1.0)
        return;

    // Raised to at least 0, so a jump right at the start overwrites the point begin() made.
    const auto timeUs = std::max<juce::int64> (nowSinceStartUs(), 0);
    // Replacing the value in place keeps the times strictly rising, and works even when the lane
    // is full.
    if (! crossfader.empty() && crossfader.back().timeUs >= timeUs)
        crossfader.back().value = value;
    else if (crossfader.size() < maxSampledPoints)
        crossfader.push_back ({ timeUs, value });
}

void ScratchPatternRecorder::setOwnerDeck (int deck)
{
    // finish() copies the deck into the pattern, so the last one set during the recording wins.
    const std::lock_guard<std::mutex> guard (lock);
    if (state.load() == State::recording)
        started.ownerDeck = deck;
}

juce::int64 ScratchPatternRecorder::elapsedUs() const
{
    return state.load() == State::recording ? nowSinceStartUs() : 0;
}

bool ScratchPatternRecorder::finish (double finalTurns, bool finalTouched, double finalCrossfader)
{
    const std::lock_guard<std::mutex> guard (lock);
    if (state.load() != State::recording)
        return false;

    // Read once, so both lanes and the pattern's duration share the same end.
    const auto endUs = nowSinceStartUs();
    closeLane (platter, PlatterSample { endUs, finalTurns, finalTouched });
    closeLane (crossfader, CrossfaderSample { endUs, finalCrossfader });
    // Runs after the lanes are closed, so the final point is an end of its lane and is kept.
    simplifyPlatterLane (platter, platterToleranceTurns);
    simplifyCrossfaderLane (crossfader, crossfaderTolerance);

    ScratchPattern pattern;
    pattern.id = started.patternId;
    pattern.name = started.name;
    pattern.durationUs = endUs;
    pattern.cropStartUs = 0;
    pattern.cropEndUs = endUs;
    pattern.sourceOffsetTurns = started.initialTurns;
    pattern.ownerDeck = started.ownerDeck;
    pattern.platter = std::move (platter);
    pattern.crossfader = std::move (crossfader);
    pattern.provenance = ScratchProvenance { started.clipId, std::nullopt };
    // Needs the lanes already moved in, as it measures and thins the pattern's own.
    fitStoredSize (pattern);
    finished = std::move (pattern);

    // A moved-from vector has unspecified contents; clearing makes it empty for certain.
    platter.clear();
    crossfader.clear();
    state.store (State::finished);
    return true;
}

// Works in every state, and also discards a finished pattern not yet taken. begin() may follow.
void ScratchPatternRecorder::cancel()
{
    const std::lock_guard<std::mutex> guard (lock);
    platter.clear();
    crossfader.clear();
    finished.reset();
    state.store (State::cancelled);
}

std::optional<ScratchPattern> ScratchPatternRecorder::takeFinished()
{
    const std::lock_guard<std::mutex> guard (lock);
    if (state.load() != State::finished)
        return std::nullopt;
    auto pattern = std::move (finished);
    // Moving out of an optional leaves it engaged, so it has to be reset explicitly.
    finished.reset();
    state.store (State::idle);
    return pattern;
}

} // namespace quorvalen
