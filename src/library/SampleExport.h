#pragma once

#include <juce_core/juce_core.h>
#include <functional>
#include <memory>
#include <optional>

namespace juce
{
class AudioFormatManager;
}

namespace quorvalen
{
class ReplacementFile;

/** How a sample is time-stretched and pitch-shifted as its clip or item plays
    it. `mode` is a warp mode name; any other name renders as "rhythmic". */
struct SampleWarp
{
    bool enabled = false;
    juce::String mode { "rhythmic" };
    double tempoRatio = 1.0;  // source samples per output sample
    double semitones = 0.0;
    double cents = 0.0;
};

/** What renderSampleAudio wrote, or why it wrote nothing usable. */
struct SampleRender
{
    bool ok = false;
    juce::String error;  // a sentence for the user when not ok
    double durationMs = 0.0;
    double sampleRateHz = 0.0;
    int channelCount = 0;
};

/** Every channel as read: no channel copied into the others. */
inline constexpr int keepAllChannels = -1;

/** Writes the window [inMs, inMs + durationMs) of `source` (durationMs not above
    0: to the end of the file) into `output` as a 24-bit WAV at the source's rate
    and channel count, warped when `warp` is enabled and moves tempo or pitch.
    Nothing of the clip's gain, envelope, fades, reverse or stops is applied.
    With `copyChannel` 0 or more (and below the channel count of a file with at
    least two), that channel is written into every channel.

    Once complete, the file takes its target's name in one rename, and only
    while that name is free: a file that appeared there meanwhile is kept, and
    the render fails. So the target never holds a torn or empty file, and a
    render that fails or is killed leaves none (a kill leaves only the marked
    temporary, see OwnedTemporaries.h). `output` is usually a reservation's
    (reserveSampleFile). The window's frames are read, never anything outside
    it: a warped render feeds the stretcher silence beyond the window's ends.
    Thread: pool (blocking file I/O); `shouldStop` ends a render early as a failure. */
SampleRender renderSampleAudio (const juce::File& source, ReplacementFile& output, double inMs, double durationMs,
                                juce::AudioFormatManager& formats, const std::optional<SampleWarp>& warp, int copyChannel,
                                const std::function<bool()>& shouldStop = {});

/** The same into a new file for `target`, its folder created first. */
SampleRender renderSampleAudio (const juce::File& source, const juce::File& target, double inMs, double durationMs,
                                juce::AudioFormatManager& formats, const std::optional<SampleWarp>& warp, int copyChannel,
                                const std::function<bool()>& shouldStop = {});

/** A sample or folder name from what the user typed: trimmed; a trailing
    " sample" (any case) dropped; each of < > : " / \ | ? * made an underscore;
    "Sample" when nothing is left, or only dots (a folder named ".." would be
    the folder above). Thread: any. */
juce::String sanitizeSampleBaseName (const juce::String& name);

/** The file name of a path without its extension ("Drum Loop" of
    "/music/Drum Loop.wav"), for any path the project stores, relative or not.
    Thread: any. */
juce::String sampleSourceStem (const juce::String& sourcePath);

/** The artefact folder of one kind ("samples", "channels") of the project,
    with a sub-folder named after the source file (without its extension)
    when a source path is given. Creates nothing. Thread: any. */
juce::File sampleOutputFolder (const juce::String& projectPath, const juce::String& artefactKind,
                               const juce::String& sourcePath);

/** The first of base-sample-001.wav .. base-sample-9999.wav in the folder that
    does not exist as a file and that no export's temporary holds; past 9999,
    base-sample- and 8 hex digits of a new UUID, unchecked. Thread: any; the answer may be taken by the time it
    is used: writers reserve with reserveSampleFile. */
juce::File uniqueSampleFile (const juce::File& folder, const juce::String& baseName);

/** A free sample name, held by the temporary the render writes: its name is
    the sample's followed by the process's mark, so uniqueSampleFile passes
    over it, in this process and in another backend writing into the folder.
    Chosen and created (with the folder) under a process-wide lock and a lock
    on the folder shared by every process, so two exports running at once
    never pick the same name; nothing is at the sample's name until the render
    installs it. The error sentence when the folder or the temporary cannot be
    created, or something other than a file (a folder, a symlink) is at the
    name. Thread: any but audio. */
struct SampleFileReservation
{
    juce::File file;  // the sample's name
    juce::String error;  // empty when reserved
    juce::File createdFolder;  // the highest folder the reservation made; none when it made none
    std::shared_ptr<ReplacementFile> output;  // what the render writes into
};
SampleFileReservation reserveSampleFile (const juce::File& folder, const juce::String& baseName);

/** Gives up a reservation that was not installed: its temporary goes, and
    the folders the reservation made too, as far as nothing else is in them.
    Thread: any but audio. */
void releaseSampleFile (SampleFileReservation& reservation);

/** Error sentences the user may read. */
inline constexpr const char* noSourceAudioError = "Could not decode source file";
inline constexpr const char* emptyWindowError = "Clip has no audio to export";
inline constexpr const char* sampleFolderError = "Could not create sample folder";
inline constexpr const char* sampleFileError = "Could not create sample file";
inline constexpr const char* wavWriterError = "Could not create WAV writer";
inline constexpr const char* sampleWriteError = "Could not write sample audio";
inline constexpr const char* warpedSampleWriteError = "Could not write warped sample audio";

} // namespace quorvalen
