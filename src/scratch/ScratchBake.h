#pragma once

#include "core/StoredPeaks.h"
#include "scratch/ScratchNames.h"
#include "scratch/ScratchPatternRecord.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <optional>

namespace quorvalen
{

/*  A scratch pattern baked to a sample: the pattern performed offline over
    the session's prepared source, kept as a numbered take WAV in a folder of
    the pattern's own beside the source it was scratched from ("source.wav")
    and the pattern itself ("notation.json"). */

/** The first of name-take-001.wav .. name-take-9999.wav at which nothing
    exists in the folder (no file, folder or link, dangling or not); past
    9999, name-take- and the first 8 hex digits of a new UUID. The answer may
    be taken by the time it is used: writers install without replacing and
    ask again (writeScratchTake). Thread: any but audio (reads the folder). */
juce::File nextScratchTakeFile (const juce::File& folder, const juce::String& name);

/** Writes the buffer as a 24-bit integer WAV (its channels, the rate) into a
    new temporary beside `file`, every write, the flush and the close checked,
    and renames it to `file` only while nothing is there: an existing entry is
    never replaced. The folder is created when missing. False with one of the
    user's sentences in `error` ("Baked scratch has no audio", "Could not
    create scratch folder", "Could not create scratch file", "Could not
    create WAV writer", "Could not write scratch audio"); no temporary is left.
    Thread: any but audio. */
bool writeBakedScratchWav (const juce::AudioBuffer<float>& buffer, double sampleRateHz, const juce::File& file,
                           juce::String& error);

/** writeBakedScratchWav to the next free take of `name` in `folder`: written
    once, then renamed to nextScratchTakeFile's answer without replacing; a
    name another bake took meanwhile makes it ask for the next one, so two
    bakes at once never share a take. The take, or an invalid file with
    `error` set. Thread: any but audio. */
juce::File writeScratchTake (const juce::AudioBuffer<float>& buffer, double sampleRateHz, const juce::File& folder,
                             const juce::String& name, juce::String& error);

/** What a bake is given: copies and shared read-only audio only, so closing
    or re-preparing the session while it runs disturbs nothing. */
struct ScratchBakeInput
{
    ScratchPattern pattern;
    juce::String notationText;  // the pattern as the request sent it, as multi-line JSON
    std::shared_ptr<const juce::AudioBuffer<float>> source;
    double sampleRateHz = 0.0;
    juce::File folder;  // the pattern's own folder under the project's "scratches"
    juce::String sampleName;  // as asked for; sanitised by the bake
};

/** What a bake made. `ok` only with the take written and its peaks made. */
struct ScratchBake
{
    bool ok = false;
    juce::String error;  // the user's sentence when not ok
    juce::String name;   // the sanitised sample name
    juce::File takeFile;
    double durationMs = 0.0;
    double sampleRateHz = 0.0;
    int channelCount = 0;
    std::optional<StoredPeaks> peaks;
    juce::File sourceFile;  // "source.wav" of the folder, written or not
};

inline constexpr const char* scratchSourceFileName = "source.wav";
inline constexpr const char* scratchNotationFileName = "notation.json";

/** Renders the pattern, writes the take, then (only after a written take)
    "source.wav" when the folder has none yet and "notation.json" (replaced
    whole, through a temporary), and makes the take's peaks with `makePeaks`.
    The source and notation are extras: their failures are logged and the
    bake goes on. `stopRequested` ends it early (before each render block
    and between its steps), with nothing made and `error` saying so.
    Thread: a job's. */
ScratchBake bakeScratchSample (const ScratchBakeInput& input, const StoredPeaksMaker& makePeaks,
                               const std::function<bool()>& stopRequested = {});

} // namespace quorvalen
