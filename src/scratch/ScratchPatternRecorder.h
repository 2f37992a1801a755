#pragma once

#include "scratch/ScratchPatternRecord.h"

#include <atomic>
#include <mutex>
#include <optional>

namespace quorvalen
{
class MonotonicClock;

/** What a recording starts from. */
struct PatternRecordingStart
{
    juce::String patternId;
    juce::String name;
    juce::String sessionId;
    juce::String clipId;
    int ownerDeck = 1;
    double initialTurns = 0.0;
    double initialCrossfader = 0.0;
    bool initialTouched = false;
};

/** Turns a live scratch performance into a ScratchPattern: platter and
    crossfader samples stamped with the time since the recording began, thinned
    by minimum spacings while recording and by a line simplification at the end.

    Thread: message; the session controller calls it under its own lock, so
    this lock is always the inner one. */
class ScratchPatternRecorder
{
public:
    /** Platter points closer than this are dropped unless the hand flag changes. */
    static constexpr juce::int64 minPlatterSpacingUs = 8000;
    static constexpr juce::int64 minCrossfaderSpacingUs = 16000;
    /** Sampling stops one short of the stored limit: finish adds the last point. */
    static constexpr size_t maxSampledPoints = maxScratchLanePoints - 1;
    /** Simplification tolerances: 0.002 turns is 3.6 ms of audio. */
    static constexpr double platterToleranceTurns = 0.002;
    static constexpr double crossfaderTolerance = 0.01;

    enum class State { idle, recording, finished, cancelled };

    explicit ScratchPatternRecorder (const MonotonicClock& clockToUse) : clock (clockToUse) {}

    /** False while a recording runs. Drops a finished pattern nobody took. */
    bool begin (const PatternRecordingStart& start);
    /** A sample stamped now (the frontend's platter gestures). */
    void addPlatterSample (double turns, bool touched);
    /** A sample stamped by its caller (the scratch source's gesture ring). */
    void addPlatterSampleAt (juce::int64 timeUs, double turns, bool touched);
    void addCrossfaderSample (double value);
    /** A crossfader change that must not be thinned away (the fader turning
        to the deck that claims the platter): kept however close it follows
        the last point, which it replaces when both fall on the same time. */
    void addCrossfaderJump (double value);
    void setOwnerDeck (int deck);
    /** Microseconds since begin while recording, else 0. */
    juce::int64 elapsedUs() const;
    /** Ends the recording with the final values; false when none runs. */
    bool finish (double finalTurns, bool finalTouched, double finalCrossfader);
    void cancel();
    /** The finished pattern, handed out once. */
    std::optional<ScratchPattern> takeFinished();

    bool isRecording() const noexcept { return state.load() == State::recording; }

private:
    juce::int64 nowSinceStartUs() const;

    const MonotonicClock& clock;
    mutable std::mutex lock;
    std::atomic<State> state { State::idle };
    PatternRecordingStart started;
    std::atomic<juce::int64> startUs { 0 };
    std::vector<PlatterSample> platter;
    std::vector<CrossfaderSample> crossfader;
    std::optional<ScratchPattern> finished;

    JUCE_DECLARE_NON_COPYABLE (ScratchPatternRecorder)
};

/** Ramer-Douglas-Peucker on vertical distance, each run of equal hand flags on
    its own so every touch and release survives; first and last points kept. */
void simplifyPlatterLane (std::vector<PlatterSample>& lane, double toleranceTurns);
void simplifyCrossfaderLane (std::vector<CrossfaderSample>& lane, double tolerance);
/** Thins the lanes with ever coarser tolerances until the pattern's JSON
    text fits maxScratchPatternBytes (or only touches and releases are left). */
void fitStoredSize (ScratchPattern& pattern);

} // namespace quorvalen
