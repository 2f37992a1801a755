#pragma once

#include <vector>

namespace quorvalen
{

/** The median offset of envelope peaks from the beats of a grid. */
struct PhaseOffsets
{
    double medianSec = 0.0;
    int matched = 0;
    double interquartileSec = 0.0;
};

/** A grid fitted to the rise points of the envelope's onset peaks. */
struct GridRefit
{
    double periodSec = 0.0;
    double anchorSec = 0.0;
    int matched = 0;
};

/** One onset detection value per whole hop of the signal (frame 1,024 samples),
    0 where the detector gave nothing usable. Thread: any. */
std::vector<double> onsetEnvelope (const std::vector<float>& samples, int hopSamples);

/** The envelope less its running median over about one beat period either side,
    floored at 0: slow swells of loudness drop out and onsets stay.
    Fewer than 16 frames or fps ≤ 0: a copy. */
std::vector<double> detrendEnvelope (const std::vector<double>& envelope, double framesPerSecond, double periodSec);

/** The lag (frames, refined between frames) in lo..hi with the strongest mean
    autocorrelation, weighted towards the expected lag. 0 when the best lag is an
    edge of the window (the true peak lies outside it) or the arguments do not fit. */
double autocorrelationLag (const std::vector<double>& envelope, int lowestLag, int highestLag, double expectedLag);

/** The phase (seconds from the start) at which a comb of this period collects the
    most envelope; the fallback when the envelope is shorter than two periods. */
double envelopeCombPhase (const std::vector<double>& envelope, double framesPerSecond, double periodSec, double fallbackAnchorSec);

/** Offsets of the strongest envelope peak near each grid beat (within
    min (period / 4, maximumHalfWidthSec)); false with fewer than 8. */
bool measurePhaseOffsets (const std::vector<double>& envelope, double framesPerSecond, double periodSec, double anchorSec,
                          double maximumHalfWidthSec, PhaseOffsets& offsets);

/** Where the rise into the peak at peakIndex crosses `fraction` of its height
    (frames), never later than the refined peak position. */
double onsetRisePosition (const std::vector<double>& envelope, int peakIndex, double refinedPeak, double framesPerSecond, double fraction);

/** A grid refitted to the rise points of the peaks near the given grid's beats,
    less the detector's latency; false with too few matches. */
bool refitGridToOnsets (const std::vector<double>& envelope, double framesPerSecond, double latencySec, double periodSec, double anchorSec,
                        GridRefit& refit);

} // namespace quorvalen
