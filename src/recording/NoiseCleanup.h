#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <functional>

namespace quorvalen
{

/** What the noise clean-up of a finished take works on. */
struct CleanupRequest
{
    juce::File file;
    double sampleRate = 0.0;  // not above 0: the file's own
};

struct CleanupResult
{
    bool ok = false;
    juce::String error;
    double floorDb = 0.0;     // the noise floor before cleaning
    double residualDb = 0.0;  // the floor after denoising; 0 when skipped
    bool skipped = false;     // already clean: the file was not touched
};

/** Cleans a finished take in place: a take whose noise floor is already at
    -75 dB or lower is left alone; otherwise rumble is filtered out below
    80 Hz, steady noise denoised (RNNoise, 80 % wet) and what remains gated,
    and the cleaned audio (24-bit WAV) replaces the file in one rename, so a
    crash leaves either the take or its cleaned form, never neither. On any
    failure the file stays as it was, as it does when `stopRequested` (asked
    between steps and every few denoised frames) answers true. The whole
    take is held in memory. Thread: a worker. */
CleanupResult cleanRecordingNoise (const CleanupRequest& request, juce::AudioFormatManager& formats,
                                   const std::function<bool()>& stopRequested = {});

/** The level (dB) of the quietest tenth of the buffer's 20 ms windows of its
    channels' mean; -100 for silence, an empty buffer or no rate. Thread: any. */
double noiseFloorDb (const juce::AudioBuffer<float>& buffer, double sampleRateHz);

/** A downward expander over all channels linked: at or above the threshold
    the signal passes, 9 dB or more below it is attenuated by 18 dB (5 ms
    attack, 30 ms release). Thread: any. */
void applyNoiseGate (juce::AudioBuffer<float>& buffer, double sampleRateHz, double thresholdDb);

} // namespace quorvalen
