#include "library/WaveformPeaks.h"

#include "core/Logger.h"
#include "engine/AudioFileReader.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <limits>
#include <memory>
#include <vector>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "waveform";
constexpr int blockSamples = 32768;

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
} // namespace

double effectivePeaksPerSecond (const WaveformPeaks& peaks) noexcept
{
    if (peaks.sampleRateHz <= 0.0 || peaks.peaksPerSecond <= 0)
        return (double) peaks.peaksPerSecond;

    // The same whole-sample bucket as computeWaveformPeaks.
    const auto samplesPerPeak = juce::jmax ((juce::int64) 1, (juce::int64) (peaks.sampleRateHz / peaks.peaksPerSecond));
    return peaks.sampleRateHz / (double) samplesPerPeak;
}

WaveformPeaks computeWaveformPeaks (const juce::File& source, juce::AudioFormatManager& formats, int peaksPerSecond)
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
    const auto lengthSamples = juce::jmin (claimedSamples, samplesTheFileCanHold (*reader));
    const bool headerOverclaims = lengthSamples < claimedSamples;

    const auto samplesPerPeak = juce::jmax ((juce::int64) 1, (juce::int64) (reader->sampleRate / peaksPerSecond));
    const auto channelCount = (int) reader->numChannels;
    const bool isStereo = channelCount == 2;
    const int laneCount = isStereo ? 3 : 1;

    juce::AudioBuffer<float> buffer (juce::jmax (1, channelCount), blockSamples);
    const float mixScale = channelCount >= 1 ? 1.0f / (float) channelCount : 1.0f;

    LaneRange lanes[3];
    std::vector<float> lanePeaks[3];  // per lane, the (minimum, maximum) pairs of the peaks made so far
    juce::int64 samplesInPeak = 0;
    juce::int64 lastSoundingSample = -1;

    auto appendPeak = [&]
    {
        for (int lane = 0; lane < laneCount; ++lane)
        {
            lanePeaks[lane].push_back (lanes[lane].minimum);
            lanePeaks[lane].push_back (lanes[lane].maximum);
            lanes[lane] = LaneRange {};
        }
        samplesInPeak = 0;
    };

    for (juce::int64 blockStart = 0; blockStart < lengthSamples; blockStart += blockSamples)
    {
        const auto numSamples = (int) juce::jmin ((juce::int64) blockSamples, lengthSamples - blockStart);
        if (! reader->read (buffer.getArrayOfWritePointers(), channelCount, blockStart, numSamples))
        {
            // Peaks of part of the file would be drawn, and cached, as if they were all of it.
            logMessage (logWarn, logTag,
                        "read failure at sample " + juce::String (blockStart) + " of " + source.getFullPathName());
            return failed();
        }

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
                lastSoundingSample = blockStart + i;

            if (isStereo)
            {
                lanes[1].include (channels[0][i]);
                lanes[2].include (channels[1][i]);
            }

            if (++samplesInPeak == samplesPerPeak)
                appendPeak();
        }
    }

    // The tail shorter than samplesPerPeak.
    if (samplesInPeak > 0)
        appendPeak();

    if (headerOverclaims)
    {
        // Past its real audio, a file that overclaims reads as the reader's
        // silent padding: its peaks end with its last sounding sample.
        const auto keptPeaks = (size_t) ((lastSoundingSample + samplesPerPeak) / samplesPerPeak);
        for (int lane = 0; lane < laneCount; ++lane)
            lanePeaks[lane].resize (juce::jmin (lanePeaks[lane].size(), keptPeaks * 2));
        logMessage (logWarn, logTag,
                    "header of " + source.getFullPathName() + " claims " + juce::String (claimedSamples)
                        + " samples; the file holds at most " + juce::String (lengthSamples) + ", peaks end at sample "
                        + juce::String (lastSoundingSample + 1));
        if (keptPeaks == 0)
            return failed();
    }

    // Lane-major layout: lane l of peak p at (l × peakCount + p) × 2.
    result.sampleRateHz = reader->sampleRate;
    result.laneCount = laneCount;
    result.values = std::move (lanePeaks[0]);
    for (int lane = 1; lane < laneCount; ++lane)
        result.values.insert (result.values.end(), lanePeaks[lane].begin(), lanePeaks[lane].end());

    const auto elapsedMs = juce::Time::getMillisecondCounterHiRes() - startMs;
    logMessage (logInfo, logTag,
                "compute done " + source.getFileName() + " peaks=" + juce::String (result.getPeakCount()) + " lanes="
                    + juce::String (laneCount) + " ms=" + juce::String (elapsedMs, 1));
    return result;
}

} // namespace quorvalen
