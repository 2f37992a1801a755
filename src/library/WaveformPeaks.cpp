#include "library/WaveformPeaks.h"

#include "core/Logger.h"
#include "engine/AudioFileReader.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <limits>
#include <memory>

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

    result.sampleRateHz = reader->sampleRate;
    const auto samplesPerPeak = juce::jmax ((juce::int64) 1, (juce::int64) (reader->sampleRate / peaksPerSecond));
    const auto lengthSamples = reader->lengthInSamples;
    const auto peakCount = (int) ((lengthSamples + samplesPerPeak - 1) / samplesPerPeak);
    const auto channelCount = (int) reader->numChannels;
    const bool isStereo = channelCount == 2;
    const int laneCount = isStereo ? 3 : 1;
    result.laneCount = laneCount;
    result.values.assign ((size_t) laneCount * (size_t) juce::jmax (0, peakCount) * 2, 0.0f);

    juce::AudioBuffer<float> buffer (juce::jmax (1, channelCount), blockSamples);
    const float mixScale = channelCount >= 1 ? 1.0f / (float) channelCount : 1.0f;

    LaneRange lanes[3];
    juce::int64 samplesInPeak = 0;
    int peakIndex = 0;

    // Lane-major layout: lane l of peak p at (l × peakCount + p) × 2.
    auto writePeak = [&]
    {
        for (int lane = 0; lane < laneCount; ++lane)
        {
            const auto at = ((size_t) lane * (size_t) peakCount + (size_t) peakIndex) * 2;
            result.values[at] = lanes[lane].minimum;
            result.values[at + 1] = lanes[lane].maximum;
        }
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
            for (int channel = 0; channel < channelCount; ++channel)
                sum += channels[channel][i];
            lanes[0].include (sum * mixScale);

            if (isStereo)
            {
                lanes[1].include (channels[0][i]);
                lanes[2].include (channels[1][i]);
            }

            if (++samplesInPeak == samplesPerPeak)
            {
                if (peakIndex < peakCount)
                    writePeak();
                ++peakIndex;
                for (auto& lane : lanes)
                    lane = LaneRange {};
                samplesInPeak = 0;
            }
        }
    }

    // The tail shorter than samplesPerPeak.
    if (samplesInPeak > 0 && peakIndex < peakCount)
        writePeak();

    const auto elapsedMs = juce::Time::getMillisecondCounterHiRes() - startMs;
    logMessage (logInfo, logTag,
                "compute done " + source.getFileName() + " peaks=" + juce::String (peakCount) + " lanes="
                    + juce::String (laneCount) + " ms=" + juce::String (elapsedMs, 1));
    return result;
}

} // namespace quorvalen
