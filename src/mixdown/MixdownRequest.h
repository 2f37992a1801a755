#pragma once

#include <juce_core/juce_core.h>

#include <array>

namespace quorvalen
{

/** The container and codec of a mixdown; the values are the wire numbers. */
enum class MixdownFormat : int
{
    wav = 0,
    mp3 = 1,
    flac = 2,
    aiff = 3,
};

/** Whether a mixdown measures its loudness, and whether it then normalises. */
enum class LoudnessMode : int
{
    off = 0,
    analyze = 1,
    normalize = 2,
};

/** Why a mixdown failed; the value 4 marks a rejected request. */
enum class MixdownFailureCode : int
{
    cancelled = 0,
    io = 1,
    decode = 2,
    encode = 3,
    invalid = 4,
};

/** The code's wire text: "cancelled", "io", "decode", "encode", and "invalid"
    for every other value. Thread: any. */
const char* mixdownFailureCodeName (MixdownFailureCode code) noexcept;

/** The user's tags for the exported file; a field is written only when not empty. */
struct ExportMetadata
{
    juce::String title, artist, album, year, genre, comment;

    /** Thread: any. */
    bool isEmpty() const noexcept;

    /** The six fields in their order (title, artist, album, year, genre,
        comment), which every format's tag table follows. Thread: any. */
    std::array<const juce::String*, 6> fields() const noexcept
    {
        return { &title, &artist, &album, &year, &genre, &comment };
    }
};

/** A validated mixdown request, copied by value into the job. */
struct MixdownRequest
{
    juce::String outputPath;                        // full path of the file to produce
    int sampleRate = 44100;                         // Hz
    MixdownFormat format = MixdownFormat::wav;
    int bitDepth = 16;                              // of the final file; MP3 forces 16
    bool dither = true;                             // when the final file is integer PCM
    double tailSeconds = 0.0;                       // rendered after the length, 0..60
    LoudnessMode loudnessMode = LoudnessMode::off;
    double targetLufs = -14.0;                      // integrated loudness to normalise to
    double ceilingDbtp = -1.0;                      // true-peak ceiling when normalising
    int bitrateKbps = 192;                          // MP3 only
    double lengthMs = 0.0;                          // timeline length to render
    double startMs = 0.0;                           // timeline position the render starts at
    ExportMetadata metadata;
};

/** The longest timeline a mixdown renders, in ms: one day, the longest a
    project may be. A longer "lengthMs" is refused: it would write days of
    audio to disk. */
constexpr double maxMixdownLengthMs = 24.0 * 60.0 * 60.0 * 1000.0;

/** A "MIXDOWN_START" payload read and checked, what needs the project left
    to the start: the timeline length (to the last clip, or the hint, or the
    project's) and the render rate. */
struct MixdownStartFields
{
    MixdownRequest request;           // outputPath full; lengthMs left at 0
    bool trimToLastClip = true;       // "lengthMode" is "trim-to-last-clip" (the default)
    double lengthMsHint = 0.0;        // "lengthMs"; above 0 it sets a fixed length
    /** Why the output path is refused; empty when it is usable. */
    juce::String pathRefusal;
    /** Why the settings (bit depth, tail, loudness) are refused; empty when they are not. */
    juce::String settingsRefusal;
};

/** Reads the payload as the frontend sends it: absent fields take their
    defaults, a present one converted as juce::var converts it; an unknown
    format is WAV. Logs the request. Thread: any. */
MixdownStartFields readMixdownStartFields (const juce::var& payload);

} // namespace quorvalen
