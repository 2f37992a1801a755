#include "library/WaveformPeaks.h"

#include "core/Logger.h"
#include "engine/AudioFileReader.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "waveform";
constexpr int blockSamples = 32768;

int laneCountFor (int channelCount) noexcept
{
    return channelCount == 2 ? 3 : 1;
}

juce::int64 maxPeaksFor (int laneCount) noexcept
{
    return maxWaveformPeaksBytes / ((juce::int64) laneCount * 2 * (juce::int64) sizeof (float));
}

juce::int64 samplesPerPeakAt (double sampleRateHz, int peaksPerSecond) noexcept
{
    return juce::jmax ((juce::int64) 1, (juce::int64) (sampleRateHz / peaksPerSecond));
}

/** The samples a computation reads: no more than the file can hold, whatever its header claims. */
juce::int64 readableSamples (juce::AudioFormatReader& reader)
{
    return juce::jmin (reader.lengthInSamples, samplesTheFileCanHold (reader));
}

/** Running minimum and maximum of one lane over the current peak. */
struct LaneRange
{
    float minimum = std::numeric_limits<float>::infinity();
    float maximum = -std::numeric_limits<float>::infinity();

    void include (float value) noexcept
    {
        minimum = juce::jmin (minimum, value);
        maximum = juce::jmax (maximum, value);
    }
};

/** The peaks made so far. Lanes grow in small blocks (a deque), so growing
    never holds a lane twice, as a reallocating vector would. Silent peaks
    that may be a reader's padding are only counted until a sounding one
    follows, and dropped when none does: the silence a reader pads a claimed
    length with is never held. */
class PeaksUnderConstruction
{
public:
    explicit PeaksUnderConstruction (int lanes) : laneCount (lanes) {}

    juce::int64 getPeakCount() const noexcept { return heldPeaks + pendingSilentPeaks; }

    /** A peak the file certainly holds (sounding, or read where the reader
        cannot be padding) is held at once, with the silence counted before it. */
    void add (const LaneRange* ranges, bool certainlyHeld)
    {
        if (! certainlyHeld)
        {
            ++pendingSilentPeaks;
            return;
        }
        holdPendingSilence();
        for (int lane = 0; lane < laneCount; ++lane)
        {
            lanes[lane].push_back (ranges[lane].minimum);
            lanes[lane].push_back (ranges[lane].maximum);
        }
        ++heldPeaks;
    }

    /** Ends the peaks with the last one held; the count of silent peaks dropped. */
    juce::int64 dropTrailingSilence() noexcept { return std::exchange (pendingSilentPeaks, 0); }

    /** The lane-major values; the lanes are emptied as they are copied. */
    std::vector<float> takeValues()
    {
        jassert (pendingSilentPeaks == 0);
        std::vector<float> values;
        values.reserve ((size_t) (heldPeaks * laneCount * 2));
        for (int lane = 0; lane < laneCount; ++lane)
        {
            values.insert (values.end(), lanes[lane].begin(), lanes[lane].end());
            std::deque<float>().swap (lanes[lane]);
        }
        heldPeaks = 0;
        return values;
    }

private:
    void holdPendingSilence()
    {
        for (int lane = 0; lane < laneCount; ++lane)
            lanes[lane].insert (lanes[lane].end(), (size_t) pendingSilentPeaks * 2, 0.0f);
        heldPeaks += pendingSilentPeaks;
        pendingSilentPeaks = 0;
    }

    const int laneCount;
    std::deque<float> lanes[3];  // per lane, the (minimum, maximum) pairs of the held peaks
    juce::int64 heldPeaks = 0;
    juce::int64 pendingSilentPeaks = 0;
};
} // namespace

int peaksPerSecondWithinBound (double sampleRateHz, juce::int64 lengthSamples, int channelCount, int peaksPerSecond) noexcept
{
    if (! (sampleRateHz > 0.0) || lengthSamples < 1 || peaksPerSecond <= 0)
        return peaksPerSecond;

    const auto maxPeaks = maxPeaksFor (laneCountFor (channelCount));
    const auto samplesPerPeak = samplesPerPeakAt (sampleRateHz, peaksPerSecond);
    if ((lengthSamples + samplesPerPeak - 1) / samplesPerPeak <= maxPeaks)
        return peaksPerSecond;

    // The fewest samples per peak that fit, then the highest whole rate whose
    // bucket is at least that wide: rate ≤ sampleRate / fewest gives
    // floor (sampleRate / rate) ≥ fewest.
    const auto fewestSamplesPerPeak = (lengthSamples + maxPeaks - 1) / maxPeaks;
    const auto rate = (juce::int64) std::floor (sampleRateHz / (double) fewestSamplesPerPeak);
    return (int) juce::jlimit ((juce::int64) 1, (juce::int64) peaksPerSecond, rate);
}

int peaksPerSecondFor (const juce::File& source, juce::AudioFormatManager& formats, int peaksPerSecond)
{
    if (peaksPerSecond <= 0)
        return peaksPerSecond;
    const auto reader = openAudioFileReader (formats, source, { FormatSearch::byExtensionThenContent });
    if (reader == nullptr)
        return peaksPerSecond;
    return peaksPerSecondWithinBound (reader->sampleRate, readableSamples (*reader), (int) reader->numChannels, peaksPerSecond);
}

double effectivePeaksPerSecond (const WaveformPeaks& peaks) noexcept
{
    if (peaks.sampleRateHz <= 0.0 || peaks.peaksPerSecond <= 0)
        return (double) peaks.peaksPerSecond;

    // The same whole-sample bucket as computeWaveformPeaks.
    return peaks.sampleRateHz / (double) samplesPerPeakAt (peaks.sampleRateHz, peaks.peaksPerSecond);
}

WaveformPeaks computeWaveformPeaks (const juce::File& source, juce::AudioFormatManager& formats, int peaksPerSecond,
                                    const std::function<bool()>& stopRequested)
{
    const auto startMs = juce::Time::getMillisecondCounterHiRes();
    logMessage (logInfo, logTag, "compute start " + source.getFileName() + " ppS=" + juce::String (peaksPerSecond));

    WaveformPeaks result;
    result.peaksPerSecond = peaksPerSecond;

    // Every failure gives the same empty result: no values, one lane, rate unknown.
    auto failed = [peaksPerSecond]
    {
        WaveformPeaks empty;
        empty.peaksPerSecond = peaksPerSecond;
        return empty;
    };

    if (! source.existsAsFile() || peaksPerSecond <= 0)
    {
        logMessage (logWarn, logTag, "compute abort: file missing or bad ppS for " + source.getFileName());
        return result;
    }

    const auto reader = openAudioFileReader (formats, source, { FormatSearch::byExtensionThenContent });
    if (reader == nullptr || reader->sampleRate <= 0.0 || reader->lengthInSamples < 1)
    {
        logMessage (logWarn, logTag, "could not open reader for " + source.getFullPathName());
        return result;
    }

    // A header may claim hours in a file of a few kilobytes, and readers pad
    // what lies past the file's end with silence: the read stops where the
    // file's bytes run out, and the peaks grow as they are made, never sized
    // from the claim.
    const auto claimedSamples = reader->lengthInSamples;
    const auto lengthSamples = readableSamples (*reader);
    const bool headerOverclaims = lengthSamples < claimedSamples;

    const auto channelCount = (int) reader->numChannels;
    const int laneCount = laneCountFor (channelCount);
    const auto rate = peaksPerSecondWithinBound (reader->sampleRate, lengthSamples, channelCount, peaksPerSecond);
    if (rate != peaksPerSecond)
        logMessage (logInfo, logTag,
                    "peaks of " + source.getFileName() + " at " + juce::String (peaksPerSecond)
                        + " per second would pass the bound; computed at " + juce::String (rate));
    result.peaksPerSecond = rate;

    const auto samplesPerPeak = samplesPerPeakAt (reader->sampleRate, rate);
    // Only a file of weeks reaches it even at one peak a second.
    const auto maxPeaks = maxPeaksFor (laneCount);
    const bool isStereo = channelCount == 2;

    juce::AudioBuffer<float> buffer (juce::jmax (1, channelCount), blockSamples);
    const float mixScale = channelCount >= 1 ? 1.0f / (float) channelCount : 1.0f;

    LaneRange lanes[3];
    PeaksUnderConstruction peaks (laneCount);
    juce::int64 samplesInPeak = 0;
    bool peakSounds = false;
    juce::int64 lastSoundingSample = -1;
    // Past the file's bytes an overclaiming header reads as padding, and so
    // does what a reader gives once it has run out of input short of the
    // header's length.
    bool readerMayPad = headerOverclaims;

    auto appendPeak = [&]
    {
        peaks.add (lanes, peakSounds || ! readerMayPad);
        for (auto& lane : lanes)
            lane = LaneRange {};
        samplesInPeak = 0;
        peakSounds = false;
    };

    for (juce::int64 blockStart = 0; blockStart < lengthSamples && peaks.getPeakCount() < maxPeaks; blockStart += blockSamples)
    {
        if (stopRequested && stopRequested())
        {
            logMessage (logInfo, logTag, "compute stopped " + source.getFileName());
            return failed();
        }
        const auto numSamples = (int) juce::jmin ((juce::int64) blockSamples, lengthSamples - blockStart);
        // A block begun once the reader has run out of input holds the rest
        // of what it had decoded, then its padding: it is the last one read.
        const bool lastBlock = hasRunOutOfInput (*reader);
        if (! reader->read (buffer.getArrayOfWritePointers(), channelCount, blockStart, numSamples))
        {
            // Peaks of part of the file would be drawn, and cached, as if they were all of it.
            logMessage (logWarn, logTag,
                        "read failure at sample " + juce::String (blockStart) + " of " + source.getFullPathName());
            return failed();
        }
        const bool ranOutShort = hasRunOutOfInput (*reader) && blockStart + numSamples < lengthSamples;
        readerMayPad = headerOverclaims || lastBlock || ranOutShort;

        const auto* const* channels = buffer.getArrayOfReadPointers();
        for (int i = 0; i < numSamples; ++i)
        {
            float sum = 0.0f;
            bool sounding = false;
            for (int channel = 0; channel < channelCount; ++channel)
            {
                sum += channels[channel][i];
                sounding = sounding || channels[channel][i] != 0.0f;
            }
            lanes[0].include (sum * mixScale);
            if (sounding)
            {
                lastSoundingSample = blockStart + i;
                peakSounds = true;
            }

            if (isStereo)
            {
                lanes[1].include (channels[0][i]);
                lanes[2].include (channels[1][i]);
            }

            if (++samplesInPeak == samplesPerPeak)
            {
                appendPeak();
                if (peaks.getPeakCount() == maxPeaks)
                    break;
            }
        }
        if (lastBlock)
            break;
    }

    // The tail shorter than samplesPerPeak.
    if (samplesInPeak > 0 && peaks.getPeakCount() < maxPeaks)
        appendPeak();

    if (peaks.getPeakCount() == maxPeaks && maxPeaks * samplesPerPeak < lengthSamples)
        logMessage (logWarn, logTag,
                    "peaks of " + source.getFullPathName() + " end at sample " + juce::String (maxPeaks * samplesPerPeak)
                        + " of " + juce::String (lengthSamples) + ": the bound of " + juce::String (maxPeaks) + " peaks");

    // Past its real audio, a file reads as its reader's silent padding: the
    // peaks end with the last one it certainly holds.
    const auto droppedPeaks = peaks.dropTrailingSilence();
    if (headerOverclaims)
        logMessage (logWarn, logTag,
                    "header of " + source.getFullPathName() + " claims " + juce::String (claimedSamples)
                        + " samples; the file holds at most " + juce::String (lengthSamples) + ", peaks end at sample "
                        + juce::String (lastSoundingSample + 1));
    else if (readerMayPad)
        logMessage (logInfo, logTag,
                    "peaks of " + source.getFullPathName() + " end where its audio does, at sample "
                        + juce::String (lastSoundingSample + 1) + " of the " + juce::String (lengthSamples)
                        + " its header states (" + juce::String (droppedPeaks) + " silent peaks dropped)");
    if (peaks.getPeakCount() == 0)
        return failed();

    // Lane-major layout: lane l of peak p at (l × peakCount + p) × 2.
    result.sampleRateHz = reader->sampleRate;
    result.laneCount = laneCount;
    result.values = peaks.takeValues();

    const auto elapsedMs = juce::Time::getMillisecondCounterHiRes() - startMs;
    logMessage (logInfo, logTag,
                "compute done " + source.getFileName() + " peaks=" + juce::String (result.getPeakCount()) + " lanes="
                    + juce::String (laneCount) + " ms=" + juce::String (elapsedMs, 1));
    return result;
}

} // namespace quorvalen
