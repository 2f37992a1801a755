/*
 * Estimates one tempo, a beat anchor and confidence flags for an audio file. The file is decoded,
 * checked for silence and run through a beat tracker, and a grid fitted to the tracked beats gives
 * the baseline. The onset envelope may then replace the period, with a second estimator as arbiter
 * when the beats do not support the change, and may shift or refit the grid. Each stage starts
 * from the tempo and anchor left by the one before, so their order matters. One watchdog is asked
 * along the way, and when it fires the result carries a timed-out or cancelled flag instead of a
 * tempo.
 */
#include "library/tempo/TempoEstimate.h"

#include "core/Logger.h"
#include "library/tempo/AnalysisDecode.h"
#include "library/tempo/AnalysisWatchdog.h"
#include "library/tempo/BeatGridFit.h"
#include "library/tempo/BeatTracker.h"
#include "library/tempo/OnsetEnvelope.h"
#include "library/tempo/SecondOpinionEstimator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "bpm";

constexpr double analysisRateHz = 44100.0;
constexpr double longestDecodeSec = 600.0;
constexpr int trackerHopSamples = 256;
constexpr int trackerFrameSamples = 1024;
constexpr size_t longestTrackedSamples = 2646000;  // 60 s
// 4096 hops are about 23.8 s of audio, so the 60 s the tracker hears at most bring three checks,
// at hops 0, 4096 and 8192.
constexpr int hopsBetweenBudgetChecks = 4096;
constexpr double envelopeFramesPerSecond = analysisRateHz / trackerHopSamples;
// At 172.27 envelope frames per second this is about 3.1 ms, taken off positions measured on the
// envelope to bring them back to signal time.
constexpr double envelopeLatencyFrames = 0.53;
constexpr int fewestEnvelopeFrames = 64;

constexpr double slowestPlausibleBpm = 40.0;
constexpr double fastestPlausibleBpm = 240.0;
constexpr int fewestBeatsForAGrid = 6;
constexpr int fewestIntervalsForAGrid = 4;
constexpr double shortestIntervalSec = 0.05;
constexpr double longestIntervalSec = 2.0;

constexpr double lagWindowBelow = 0.9, lagWindowAbove = 1.1;
constexpr int narrowestLagWindow = 4;
constexpr double largestAutocorrelationDrift = 0.1;
// A new period must keep at least 0.8 of the baseline's beats and may raise the RMS residual by 5%
// at most. From 100 beats at 6 ms, that means 80 beats and 6.3 ms.
constexpr double keptShareToAccept = 0.8;
constexpr double residualGrowthToAccept = 1.05;

constexpr double secondOpinionSlowestBpm = 55.0, secondOpinionFastestBpm = 190.0;
constexpr double decisiveCandidateGap = 0.05;
// The upper bound is exactly twice the lower, so a tempo doubled from below the band cannot land
// above it and be halved again.
constexpr double foldUpBelow = 0.71, foldDownAbove = 1.42;
constexpr int mostFolds = 8;
constexpr double arbiterAgreementBpm = 2.0;
constexpr double arbiterMarginBpm = 0.25;

constexpr double phaseWindowSec = 0.12;
constexpr double consistentSpreadSec = 0.03;
constexpr double largestCorrectionSec = 0.12;
constexpr double smallestCorrectionSec = 0.004;
constexpr double matchedShareNeeded = 0.5;
constexpr double refitAgreement = 0.05;

constexpr int fewestTempoValuesForVariability = 16;
constexpr int settlingTempoValues = 4;
constexpr double variableTempoSpread = 0.05;
constexpr double poorRelativeResidual = 0.08;
constexpr double poorKeptShare = 0.6;
constexpr double veryPoorKeptShare = 0.5;

// The tracker's score never falls to 0, so it keeps reporting beats at its
// starting period through silence. When not one hop of the span it hears
// comes up to this level, those beats are its own and there is no tempo:
// 16-bit dither and a converter's hiss sit 30 dB and more below it, while the
// loudest moment of any stretch of music lies far above it.
constexpr double silenceFloorDbfs = -60.0;

const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");

juce::String fixed (double value, int decimals)
{
    char text[64];
    std::snprintf (text, sizeof (text), "%.*f", decimals, value);
    return text;
}

juce::String plain (double value)
{
    char text[64];
    std::snprintf (text, sizeof (text), "%g", value);
    return text;
}

juce::String ms (double seconds)
{
    return fixed (seconds * 1000.0, 2);
}

juce::String flag (bool value)
{
    return value ? "1" : "0";
}

void info (const juce::String& text)
{
    logMessage (logInfo, logTag, text);
}

// A requested stop is logged as plain information and flagged as cancelled, apart from the warning
// and flag of a spent budget.
TempoEstimate cancelledTempoEstimate (const juce::String& stage, const juce::File& file)
{
    info ("analysis stopped (" + stage + ") for " + file.getFileName() + " " + dash + " stop requested");
    TempoEstimate estimate;
    estimate.cancelled = true;
    return estimate;
}

/** The watchdog fired: tell a stop request from a spent budget. */
TempoEstimate abandoned (const AnalysisWatchdog& watchdog, const juce::String& stage, const juce::File& file)
{
    return watchdog.isStopRequested() ? cancelledTempoEstimate (stage, file) : timedOutTempoEstimate (stage, file, watchdog.getBudgetSeconds());
}

// The two vectors run in parallel: tempoHistory[i] is the tracker's tempo at beats[i]. When
// abandoned is set, they hold just the part reached so far and tempoBpm is still 0.
struct TrackedBeats
{
    std::vector<double> beats, tempoHistory;
    double tempoBpm = 0.0;
    bool abandoned = false;
};

// Feeds the tracker whole hops from the first 60 s at most; a remainder shorter than a hop is
// dropped.
TrackedBeats trackBeats (const std::vector<float>& x, const AnalysisWatchdog& watchdog)
{
    TrackedBeats tracked;
    BeatTracker tracker (trackerHopSamples, trackerFrameSamples);
    const auto n = std::min (x.size(), longestTrackedSamples);
    std::vector<double> hop (trackerHopSamples);
    int hopIndex = 0;
    for (size_t off = 0; off + trackerHopSamples <= n; off += trackerHopSamples, ++hopIndex)
    {
        if (hopIndex % hopsBetweenBudgetChecks == 0 && watchdog())
        {
            tracked.abandoned = true;
            return tracked;
        }
        std::copy (x.begin() + (long) off, x.begin() + (long) off + trackerHopSamples, hop.begin());
        tracker.processFrame (hop.data());
        if (tracker.beatInFrame())
        {
            // A beat is dated to the start of its hop, so beat times lie on a 5.8 ms raster. The
            // grid fit and the envelope stages exist to get finer than that.
            tracked.beats.push_back ((double) off / analysisRateHz);
            tracked.tempoHistory.push_back (tracker.tempoEstimate());
        }
    }
    tracked.tempoBpm = tracker.tempoEstimate();
    return tracked;
}

/** The level (dBFS) of the loudest whole hop among the first n samples, as the
    RMS about the hop's own mean: a constant offset, which a converter can add to
    silence, is no sound. -infinity when nothing moves. */
double loudestHopLevelDbfs (const std::vector<float>& samples, size_t n)
{
    double loudestMeanSquare = 0.0;
    for (size_t off = 0; off + trackerHopSamples <= n; off += trackerHopSamples)
    {
        double sum = 0.0, sumOfSquares = 0.0;
        for (size_t i = off; i < off + trackerHopSamples; ++i)
        {
            sum += samples[i];
            sumOfSquares += (double) samples[i] * samples[i];
        }
        const auto mean = sum / trackerHopSamples;
        // Mean square less squared mean is the variance: a constant 0.1 gives 0.01 - 0.01, which
        // is 0 up to rounding. Starting the maximum at 0 keeps out a slightly negative rounding
        // result.
        loudestMeanSquare = std::max (loudestMeanSquare, sumOfSquares / trackerHopSamples - mean * mean);
    }
    // The value is already a square, hence 10 and not 20 times the logarithm. The -60 dBFS floor
    // corresponds to a mean square of 0.000001, an RMS of 0.001.
    return loudestMeanSquare > 0.0 ? 10.0 * std::log10 (loudestMeanSquare) : -std::numeric_limits<double>::infinity();
}

/** Doubles or halves a tempo until it lies within the octave band around reference. */
double foldTowards (double bpm, double reference)
{
    for (int i = 0; i < mostFolds && bpm < foldUpBelow * reference; ++i)
        bpm *= 2.0;
    for (int i = 0; i < mostFolds && bpm > foldDownAbove * reference; ++i)
        bpm /= 2.0;
    return bpm;
}
} // namespace

TempoEstimate timedOutTempoEstimate (const juce::String& stage, const juce::File& file, double budgetSeconds)
{
    logMessage (logWarn, logTag,
                "analysis timed out (" + stage + ") after " + plain (budgetSeconds) + "s for " + file.getFileName() + " " + dash + " abandoning");
    TempoEstimate estimate;
    estimate.timedOut = true;
    return estimate;
}

// Returns a default estimate when the file is missing, cannot be decoded, is silent or gives a
// tempo outside 40 to 240 BPM. A baseline that cannot be fitted is no failure: the tracker's own
// tempo then goes on to the range check.
TempoEstimate estimateTempo (const juce::File& file, juce::AudioFormatManager& formats, const TempoAnalysisOptions& options)
{
    if (! file.existsAsFile())
        return {};

    const AnalysisWatchdog watchdog (options.stopRequested, options.budgetSeconds);
    const auto name = file.getFileName();

    const auto decoded = decodeForAnalysis (file, formats, longestDecodeSec, analysisRateHz, watchdog);
    // The decoder reports a stop request with this status too, so the watchdog is asked which of
    // the two it was.
    if (decoded.status == AnalysisDecodeStatus::timedOut)
        return abandoned (watchdog, "decode", file);
    if (decoded.status != AnalysisDecodeStatus::succeeded)
        return {};

    // The tracker and the onset envelope work on this weighted signal. The silence check and the
    // second opinion take the decoded samples as they are.
    const auto x = weightAnalysisBands (decoded.samples, analysisRateHz);
    if (watchdog())
        return abandoned (watchdog, "resample", file);

    // Beats tracked through silence would give it a tempo of the tracker's own
    // making. Fewer samples than a hop track nothing and keep the starting tempo.
    const auto trackedSamples = std::min (decoded.samples.size(), longestTrackedSamples);
    if (trackedSamples >= (size_t) trackerHopSamples)
    {
        const auto loudestDbfs = loudestHopLevelDbfs (decoded.samples, trackedSamples);
        // Total silence gives -infinity, which is also below the floor and is logged as "silent".
        if (loudestDbfs < silenceFloorDbfs)
        {
            info ("no tempo for " + name + ": the tracked audio stays below the silence floor (loudest hop "
                  + (std::isfinite (loudestDbfs) ? fixed (loudestDbfs, 1) + " dBFS" : juce::String ("silent")) + ", floor "
                  + plain (silenceFloorDbfs) + " dBFS)");
            return {};
        }
    }

    auto tracked = trackBeats (x, watchdog);
    if (tracked.abandoned)
        return abandoned (watchdog, "beat tracking", file);
    const auto& beats = tracked.beats;
    auto tempo = tracked.tempoBpm;
    info ("beat tracker running estimate " + name + ": " + fixed (tempo, 3) + " (beats=" + juce::String ((int) beats.size())
          + ", srcSR=" + plain (decoded.sourceSampleRateHz) + ")");

    double anchor = 0.0;
    // The anchor over all beats needs a believable period to wrap them by. Without one the first
    // beat serves, and without beats the anchor stays 0.
    if (! beats.empty())
        anchor = tempo >= slowestPlausibleBpm && tempo <= fastestPlausibleBpm ? circularBeatAnchor (beats, 60.0 / tempo) : beats.front();

    // Baseline: a grid through the tracked beats at their median interval.
    auto baselineResidual = std::numeric_limits<double>::infinity();
    int baselineKept = 0;
    if ((int) beats.size() >= fewestBeatsForAGrid)
    {
        std::vector<double> intervals;
        for (size_t i = 1; i < beats.size(); ++i)
        {
            const auto interval = beats[i] - beats[i - 1];
            // Leaves out double triggers and long gaps, so that neither pulls on the median.
            if (interval > shortestIntervalSec && interval < longestIntervalSec)
                intervals.push_back (interval);
        }
        if ((int) intervals.size() >= fewestIntervalsForAGrid)
        {
            std::sort (intervals.begin(), intervals.end());
            // Intervals of 0.47, 0.48, 0.48 and 0.96 s give 0.48 s, or 125 BPM, although one beat
            // was missed; their mean would be near 0.6 s. An even count takes the upper of the
            // middle two.
            const auto median = intervals[intervals.size() / 2];
            GridFit fit;
            // When the fit fails, the tracker's tempo and anchor stay in force.
            if (fitBeatGrid (beats, median, circularBeatAnchor (beats, median), fit))
            {
                tempo = 60.0 / fit.periodSec;
                anchor = fit.anchorSec;
                baselineResidual = fit.rmsSec;
                baselineKept = fit.kept;
            }
        }
    }

    // The tracker's tempo is coarse and its beats jitter by a hop; the period that
    // repeats best across the whole file's onsets usually says it finer.
    double fps = 0.0;
    std::vector<double> envelope;
    // The envelope is built only when there is a baseline to compare with. Otherwise it stays
    // empty, which also skips the phase alignment and the refit further down.
    if (! x.empty() && (int) beats.size() >= fewestBeatsForAGrid && baselineKept >= 1)
    {
        if (watchdog())
            return abandoned (watchdog, "odf", file);
        fps = envelopeFramesPerSecond;
        envelope = detrendEnvelope (onsetEnvelope (x, trackerHopSamples), fps, tempo > 0.0 ? 60.0 / tempo : 0.5);

        const auto expected = (tempo > 0.0 ? 60.0 / tempo : 0.5) * fps;
        // At 120 BPM the expected lag is 86.13 frames and the window runs from 77 to 95. For very
        // short lags the minimum width keeps room for a peak between the edges.
        const auto lo = std::max ((int) std::floor (lagWindowBelow * expected), 2);
        const auto hi = std::max (lo + narrowestLagWindow, (int) std::ceil (lagWindowAbove * expected));
        const auto lag = (int) envelope.size() >= fewestEnvelopeFrames ? autocorrelationLag (envelope, lo, hi, expected) : 0.0;
        if (lag > 0.0)
        {
            const auto period = lag / fps;
            const auto acBpm = 60.0 / period;
            // The window is ±10% in lag, but 0.9 of the lag is 11% more tempo. A peak near the
            // short end can therefore still be turned down here.
            const auto drift = std::abs (acBpm - tempo) / std::max (tempo, 1.0);
            if (drift > largestAutocorrelationDrift)
            {
                info ("autocorr period rejected for " + name + " (drift=" + fixed (drift * 100.0, 2) + "% baselineBPM=" + fixed (tempo, 3)
                      + " acBPM=" + fixed (acBpm, 3) + ")");
            }
            else
            {
                const auto combAnchor = envelopeCombPhase (envelope, fps, period, anchor);
                const auto residual = gridResidual (beats, period, combAnchor);
                juce::String method;
                // The tracked beats judge the new grid: it passes if enough of them lie near it
                // and their residual is hardly worse than the baseline's.
                if (residual.near >= keptShareToAccept * baselineKept && residual.rmsSec <= residualGrowthToAccept * baselineResidual)
                {
                    method = "residual";
                }
                else
                {
                    // Asked only when the beats did not settle the matter. It hears the whole
                    // decoded signal and not just the 60 s given to the tracker.
                    const auto opinion =
                        runSecondOpinion (decoded.samples, analysisRateHz, secondOpinionSlowestBpm, secondOpinionFastestBpm, watchdog);
                    if (opinion.timedOut)
                        return abandoned (watchdog, "second-opinion arbiter", file);
                    const auto& candidates = opinion.candidates;
                    // Leading candidates of 120 and 124 BPM differ by 4, within 5% of 120, so the
                    // opinion counts as undecided; 120 and 90 are decisive. A lone candidate has
                    // no rival.
                    const auto decisive =
                        candidates.size() < 2 || std::abs (candidates[0] - candidates[1]) > decisiveCandidateGap * candidates[0];
                    if (opinion.bpm > 0.0 && tempo > 0.0 && decisive)
                    {
                        // The opinion may sit an octave away, so it is folded first. With a
                        // baseline of 125 and an autocorrelation tempo of 127.5, an opinion of
                        // 63.7 becomes 127.4: it is 0.1 from the one and 2.4 from the other, and
                        // the margin of 2.3 favours the autocorrelation.
                        const auto aligned = foldTowards (opinion.bpm, tempo);
                        const auto fromAc = std::abs (aligned - acBpm);
                        const auto margin = std::abs (aligned - tempo) - fromAc;
                        const auto prefersAc = fromAc <= arbiterAgreementBpm && margin >= arbiterMarginBpm;
                        if (prefersAc)
                            method = "second-opinion arbiter";
                        info ("second-opinion arbiter for " + name + ": bpm=" + fixed (opinion.bpm, 3) + " (aligned " + fixed (aligned, 3)
                              + ") baseline=" + fixed (tempo, 3) + " ac=" + fixed (acBpm, 3) + " margin=" + fixed (margin, 3) + " -> "
                              + (prefersAc ? "prefers autocorr" : "no clear preference"));
                    }
                    else
                    {
                        info ("second-opinion arbiter declined for " + name + " (no decisive second opinion)");
                    }
                }

                // An empty method means that neither the beats nor the arbiter backed the new
                // period, so the baseline tempo and anchor stay.
                if (method.isNotEmpty())
                {
                    info ("autocorr period accepted (" + method + ") for " + name + ": " + fixed (tempo, 4) + " -> " + fixed (acBpm, 4)
                          + " BPM (lag=" + fixed (lag, 2) + " envFrames, residual " + ms (baselineResidual) + "ms -> " + ms (residual.rmsSec)
                          + "ms, kept " + juce::String (residual.near) + "/" + juce::String (baselineKept) + ")");
                    tempo = acBpm;
                    // The comb phase was found on the envelope, so the detector's latency comes
                    // off here. Tempo and anchor change together because a phase only fits its own
                    // period.
                    anchor = combAnchor - envelopeLatencyFrames / fps;
                }
                else
                {
                    info ("autocorr period rejected (worse residual) for " + name + " (baselineBPM=" + fixed (tempo, 3) + " acBPM="
                          + fixed (acBpm, 3) + " residual " + ms (baselineResidual) + "ms vs " + ms (residual.rmsSec) + "ms, kept "
                          + juce::String (residual.near) + "/" + juce::String (baselineKept) + ")");
                }
            }
        }
    }

    // Also stops NaN and infinity. The stages below divide by the tempo and can rely on it being
    // between 40 and 240 BPM at this point.
    if (! std::isfinite (tempo) || tempo < slowestPlausibleBpm || tempo > fastestPlausibleBpm)
    {
        info ("derived BPM out of range for " + name + ": " + plain (tempo));
        return {};
    }

    if (! envelope.empty() && fps > 0.0 && tempo > 0.0)
    {
        const auto latencySec = envelopeLatencyFrames / fps;
        PhaseOffsets offsets;
        if (measurePhaseOffsets (envelope, fps, 60.0 / tempo, anchor, phaseWindowSec, offsets))
        {
            // Counts beats over the whole envelope, not just the tracked minute: 180 s at 120 BPM
            // expect about 360, of which half must have a matching peak. The minimum of 1 protects
            // the division below.
            const auto expectedBeats = std::max (1, (int) std::floor ((double) envelope.size() / fps / (60.0 / tempo)));
            // A median offset of 12 ms less 3.1 ms of latency moves the grid 8.9 ms later. A
            // negative result moves it earlier.
            const auto correction = offsets.medianSec - latencySec;
            const auto consistent = offsets.interquartileSec <= consistentSpreadSec;
            const auto plausible = std::abs (correction) <= largestCorrectionSec;
            const auto significant = std::abs (correction) > smallestCorrectionSec;
            const auto enough = (double) offsets.matched / expectedBeats >= matchedShareNeeded;
            const auto counts = "matched " + juce::String (offsets.matched) + "/" + juce::String (expectedBeats) + ", iqr "
                                + ms (offsets.interquartileSec) + "ms";
            // All four must hold: the offsets agree to within 30 ms, the shift is at most 120 ms,
            // it is more than 4 ms and thus worth making, and enough beats had a peak.
            if (consistent && plausible && significant && enough)
            {
                info ("phase-aligned grid for " + name + " by " + ms (correction) + "ms (anchor " + fixed (anchor, 4) + "s -> "
                      + fixed (anchor + correction, 4) + "s, raw offset " + ms (offsets.medianSec) + "ms, " + counts + ")");
                anchor += correction;
            }
            else
            {
                info ("phase alignment skipped for " + name + " (correction " + ms (correction) + "ms, raw offset " + ms (offsets.medianSec)
                      + "ms, " + counts + "; consistent=" + flag (consistent) + " plausible=" + flag (plausible)
                      + " significant=" + flag (significant) + " enough=" + flag (enough) + ")");
            }
        }

        GridRefit refit;
        // Runs on the anchor as just corrected, since the refit picks the peaks near the given
        // beats. The latency is passed in and must not be taken off the result again.
        if (refitGridToOnsets (envelope, fps, latencySec, 60.0 / tempo, anchor, refit))
        {
            const auto refitBpm = 60.0 / refit.periodSec;
            // A refit that moves the tempo by 5% or more has probably locked on to other peaks and
            // is dropped, anchor included.
            if (std::abs (refitBpm - tempo) / std::max (tempo, 1.0) < refitAgreement)
            {
                info ("odf-peak grid refit for " + name + ": " + fixed (tempo, 4) + " -> " + fixed (refitBpm, 4) + " BPM (anchor "
                      + fixed (anchor, 4) + "s -> " + fixed (refit.anchorSec, 4) + "s, matched " + juce::String (refit.matched) + ")");
                tempo = refitBpm;
                anchor = refit.anchorSec;
            }
        }
    }

    TempoEstimate estimate;
    const auto& history = tracked.tempoHistory;
    // Sixteen values less the four skipped leave at least twelve, so the range and the mean below
    // are never taken over nothing.
    if ((int) history.size() >= fewestTempoValuesForVariability)
    {
        // The first values still carry the tracker's starting tempo.
        const auto settled = history.begin() + settlingTempoValues;
        const auto [lowest, highest] = std::minmax_element (settled, history.end());
        double mean = 0.0;
        for (auto it = settled; it != history.end(); ++it)
            mean += *it;
        mean /= (double) std::distance (settled, history.end());
        // Tempi from 120 to 127 around a mean of 123 spread by 5.7% and count as variable.
        if (mean > 0.0 && (*highest - *lowest) / mean > variableTempoSpread)
        {
            estimate.variableTempo = true;
            info (name + " marked variable-tempo (min=" + fixed (*lowest, 2) + " max=" + fixed (*highest, 2) + " mean=" + fixed (mean, 2) + ")");
        }
    }

    const auto period = tempo > 0.0 ? 60.0 / tempo : 0.5;
    // Both figures describe the baseline fit, even when a later stage replaced the tempo. A
    // residual of 45 ms at 120 BPM is 0.09 of a beat, above the 0.08 limit. Without a fit both are
    // 0.
    const auto relResidual = baselineResidual > 0.0 && std::isfinite (baselineResidual) ? baselineResidual / period : 0.0;
    const auto keptFrac = baselineKept > 0 && ! beats.empty() ? (double) baselineKept / (double) beats.size() : 0.0;
    // A weak fit needs a second sign. With 55 of 100 beats kept the result is doubted only if the
    // tempo also varies; with 45 kept it is doubted in any case. Without a fit the first part is
    // false, so only a truncated decode lowers the confidence.
    estimate.lowConfidence = ((relResidual > poorRelativeResidual || (baselineKept > 0 && keptFrac < poorKeptShare))
                              && (estimate.variableTempo || keptFrac < veryPoorKeptShare))
                             || decoded.truncated;

    info ("estimated " + name + " -> " + fixed (tempo, 4) + " BPM" + (estimate.variableTempo ? " (variable)" : "")
          + (estimate.lowConfidence ? " (low-confidence)" : "") + (decoded.truncated ? " (truncated decode)" : "") + " anchor=" + fixed (anchor, 4)
          + "s beats=" + juce::String ((int) beats.size()) + " relResidual=" + fixed (relResidual, 3) + " keptFrac=" + fixed (keptFrac, 3));

    estimate.bpm = tempo;
    estimate.beatAnchorSec = anchor;
    // `beats` refers to this vector, so the move has to come after its last use, the log line
    // above.
    estimate.beats = std::move (tracked.beats);
    return estimate;
}

} // namespace quorvalen
