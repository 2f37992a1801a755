/*
 * Turns a "MIXDOWN_START" payload into a request with defaults filled in, and puts what is wrong
 * with it into refusal texts instead of throwing. Values are read first, then logged, then
 * checked, so a refused request is in the log too. The path and the settings are judged
 * separately, each reporting its first problem, and an empty text means no problem. The checks
 * read fields of the request that is being filled, so the order of the reads matters. The failure
 * code names and the empty test for tags live here as well.
 */
#include "mixdown/MixdownRequest.h"

#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "mixdown/MixdownJob.h"

#include <array>
#include <charconv>
#include <cmath>

namespace quorvalen
{
namespace
{
/** A present field converted as juce::var converts it; absent gives the default. */
double numberOr (const juce::var& payload, const char* field, double fallback)
{
    // A field present as null counts as present and converts to 0: a null "ceilingDbtp" gives 0,
    // not -1.
    return payload.hasProperty (field) ? (double) payload[field] : fallback;
}

int integerOr (const juce::var& payload, const char* field, int fallback)
{
    // A fraction is cut off by the conversion: 24.7 is read as 24.
    return payload.hasProperty (field) ? (int) payload[field] : fallback;
}

juce::String textOr (const juce::var& payload, const char* field, const juce::String& fallback)
{
    // Unlike the number readers, an empty value counts as absent here: a "format" of "" gives
    // "wav".
    const auto text = readOptionalString (payload, field);
    return text && text->isNotEmpty() ? *text : fallback;
}

/** The shortest text that reads back as the value ("86400001", "1e+308"). */
juce::String shortestText (double value)
{
    // The longest shortest form of a double takes 24 characters, so 32 leave room and the error
    // code needs no look.
    std::array<char, 32> digits {};
    const auto written = std::to_chars (digits.data(), digits.data() + digits.size(), value);
    // to_chars writes no terminating zero, so the length has to be passed along.
    return juce::String (digits.data(), (size_t) (written.ptr - digits.data()));
}

/** The value with the given decimals, unless that would spell out hundreds
    of digits (1e308 with three decimals): a refusal or a log line names
    what the request held in a line, whatever its size. */
juce::String readableNumber (double value, int decimals)
{
    // Below this a number has at most 15 digits before the point. NaN and infinity fail the
    // comparison as well and come out as "nan" or "inf".
    constexpr double largestSpelledOut = 1.0e15;
    return std::abs (value) < largestSpelledOut ? juce::String (value, decimals) : shortestText (value);
}

// The comparison is exact and case-sensitive, so "MP3" in capitals ends up as WAV just like an
// unknown name.
MixdownFormat formatFromText (const juce::String& text)
{
    if (text == "mp3")
        return MixdownFormat::mp3;
    if (text == "flac")
        return MixdownFormat::flac;
    if (text == "aiff")
        return MixdownFormat::aiff;
    return MixdownFormat::wav;
}

/** The bit depth's refusal for the format; empty when it is allowed. */
juce::String bitDepthProblem (MixdownFormat format, int bitDepth)
{
    const auto got = " (got " + juce::String (bitDepth) + ").";
    switch (format)
    {
        case MixdownFormat::wav:
            return bitDepth == 16 || bitDepth == 24 || bitDepth == 32 ? juce::String() : "WAV export supports 16, 24 or 32-bit only" + got;
        case MixdownFormat::flac:
            return bitDepth == 16 || bitDepth == 24 ? juce::String() : "FLAC export supports 16 or 24-bit only" + got;
        case MixdownFormat::aiff:
            return bitDepth == 16 || bitDepth == 24 ? juce::String() : "AIFF export supports 16 or 24-bit only" + got;
        case MixdownFormat::mp3: break;
    }
    // MP3 ends here with its bit depth unchecked, so a "bitDepth" of 8 is no reason for refusal
    // there.
    return {};
}

/** The "loudness" object into the request; the refusal text, or empty. */
juce::String readLoudness (const juce::var& loudness, MixdownRequest& request)
{
    // Without an object the request keeps its loudness defaults, mode off included.
    if (! loudness.isObject())
        return {};
    // Only an absent mode means off; one that is present but empty is refused below.
    const auto mode = loudness.hasProperty ("mode") ? loudness["mode"].toString() : juce::String ("off");
    if (mode == "off")
        request.loudnessMode = LoudnessMode::off;
    else if (mode == "analyze")
        request.loudnessMode = LoudnessMode::analyze;
    else if (mode == "normalize")
        request.loudnessMode = LoudnessMode::normalize;
    else
        return "loudness.mode must be one of off, analyze, normalize (got \"" + mode + "\").";
    // Analysing may fall back on -14, but normalising changes the audio, so its target must be
    // given.
    if (request.loudnessMode == LoudnessMode::normalize && ! loudness.hasProperty ("targetLufs"))
        return "loudness.targetLufs is required when loudness.mode == normalize.";
    const auto target = numberOr (loudness, "targetLufs", -14.0);
    // NaN compares false with both bounds and would pass as in range without the isfinite test.
    if (! std::isfinite (target) || target < -30.0 || target > -6.0)
        return "loudness.targetLufs must be in [-30, -6] (got " + readableNumber (target, 2) + ").";
    const auto ceiling = numberOr (loudness, "ceilingDbtp", -1.0);
    if (! std::isfinite (ceiling) || ceiling < -9.0 || ceiling > 0.0)
        return "loudness.ceilingDbtp must be in [-9, 0] (got " + readableNumber (ceiling, 2) + ").";
    // Both numbers are stored only after both passed, while the mode was already written above, so
    // a refused request can carry the new mode with the old numbers.
    request.targetLufs = target;
    request.ceilingDbtp = ceiling;
    // Needs request.sampleRate to be read beforehand. With loudness off the rate is not checked
    // here, so 96000 passes.
    if (request.loudnessMode != LoudnessMode::off && request.sampleRate != 44100 && request.sampleRate != 48000)
        return "Loudness analysis requires 44.1 or 48 kHz output (got " + juce::String (request.sampleRate) + ").";
    return {};
}

// The table pairs each key with the member it fills; a key without text leaves its member as it
// was.
void readMetadata (const juce::var& metadata, ExportMetadata& tags)
{
    if (! metadata.isObject())
        return;
    const std::pair<const char*, juce::String*> fields[] = { { "title", &tags.title }, { "artist", &tags.artist },
                                                             { "album", &tags.album }, { "year", &tags.year },
                                                             { "genre", &tags.genre }, { "comment", &tags.comment } };
    for (const auto& [key, field] : fields)
        if (const auto text = readOptionalString (metadata, key))
            *field = *text;
}

juce::String outputPathProblem (const juce::String& outputPath)
{
    // A missing path arrives here as empty text too, because the reader's empty result is replaced
    // by an empty string.
    if (outputPath.isEmpty())
        return "MIXDOWN_START requires outputPath.";
    // A relative path would name a file in whatever folder the backend runs in.
    if (! juce::File::isAbsolutePath (outputPath))
        return relativeOutputPathText (outputPath);
    return {};
}

/** A fixed length is checked whether or not the length mode uses it, as
    the loudness target is whether or not loudness is on. Not above 0 means
    none (the project's length); 1e999 reads as infinity. */
juce::String lengthProblem (double lengthMsHint)
{
    // 86400000 passes and 86400001 is refused; a negative length passes, an infinite one of either
    // sign does not.
    if (std::isfinite (lengthMsHint) && lengthMsHint <= maxMixdownLengthMs)
        return {};
    // The shortest exact form keeps a value just over the limit apart from it: 86400000.04 with
    // one decimal would look like the limit itself.
    return "lengthMs must be in [0, " + shortestText (maxMixdownLengthMs) + "] (got " + shortestText (lengthMsHint) + ").";
}

// Expects format, bit depth, tail and sample rate to be in the job already. It stops at the first
// problem, so a refused bit depth leaves the loudness object unread.
juce::String settingsProblem (const juce::var& payload, MixdownRequest& job, double lengthMsHint)
{
    if (const auto problem = bitDepthProblem (job.format, job.bitDepth); problem.isNotEmpty())
        return problem;
    if (! std::isfinite (job.tailSeconds) || job.tailSeconds < 0.0 || job.tailSeconds > 60.0)
        return "tailSeconds must be in [0, 60] (got " + readableNumber (job.tailSeconds, 3) + ").";
    if (const auto problem = readLoudness (payload["loudness"], job); problem.isNotEmpty())
        return problem;
    return lengthProblem (lengthMsHint);
}
} // namespace

MixdownStartFields readMixdownStartFields (const juce::var& payload)
{
    MixdownStartFields fields;
    auto& job = fields.request;
    const auto outputPath = readRequiredNonEmptyString (payload, "outputPath").value_or (juce::String());
    job.sampleRate = integerOr (payload, "sampleRate", 44100);
    const auto formatText = textOr (payload, "format", "wav");
    const auto lengthMode = textOr (payload, "lengthMode", "trim-to-last-clip");
    const auto startMs = numberOr (payload, "startMs", 0.0);
    fields.lengthMsHint = numberOr (payload, "lengthMs", 0.0);
    job.bitrateKbps = integerOr (payload, "bitrateKbps", 192);
    job.bitDepth = integerOr (payload, "bitDepth", 16);
    job.tailSeconds = numberOr (payload, "tailSeconds", 0.0);
    job.dither = payload.hasProperty ("dither") ? (bool) payload["dither"] : true;
    // Logs the texts as requested, before the format is mapped, so an unknown format shows under
    // its own name.
    logMessage (logInfo, "mixdown", "MIXDOWN_START path=" + outputPath + " sr=" + juce::String (job.sampleRate) + " format=" + formatText
                                        + " lengthMode=" + lengthMode + " lengthMsHint=" + readableNumber (fields.lengthMsHint, 1)
                                        + " bitDepth=" + juce::String (job.bitDepth) + " tailSeconds=" + readableNumber (job.tailSeconds, 3)
                                        + " dither=" + (job.dither ? "true" : "false"));

    fields.pathRefusal = outputPathProblem (outputPath);
    // The File is built only from a path known to be absolute, which its constructor expects; a
    // refused path leaves job.outputPath empty.
    if (fields.pathRefusal.isEmpty())
        job.outputPath = juce::File (outputPath).getFullPathName();
    // Must come before settingsProblem, which picks the allowed bit depths by format: 32 is fine
    // for WAV and refused for FLAC.
    job.format = formatFromText (formatText);
    fields.settingsRefusal = settingsProblem (payload, job, fields.lengthMsHint);
    fields.trimToLastClip = lengthMode == "trim-to-last-clip";
    // A negative or NaN start becomes 0.
    job.startMs = startMs > 0.0 ? startMs : 0.0;
    readMetadata (payload["metadata"], job.metadata);
    return fields;
}

const char* mixdownFailureCodeName (MixdownFailureCode code) noexcept
{
    switch (code)
    {
        case MixdownFailureCode::cancelled: return "cancelled";
        case MixdownFailureCode::io: return "io";
        case MixdownFailureCode::decode: return "decode";
        case MixdownFailureCode::encode: return "encode";
        case MixdownFailureCode::invalid: break;
    }
    // A value cast from a number outside the enumerators lands here too.
    return "invalid";
}

// Sees just what fields() lists, so a new tag has to be added there to count.
bool ExportMetadata::isEmpty() const noexcept
{
    for (const auto* field : fields())
        if (field->isNotEmpty())
            return false;
    return true;
}

} // namespace quorvalen
