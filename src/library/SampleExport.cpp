// Rendering a window of an audio file into a sample WAV, and the names and
// folders samples and channel splits are written under.
#include "library/SampleExport.h"

#include "core/AtomicFileReplace.h"
#include "core/FileMoves.h"
#include "core/Logger.h"
#include "core/OwnedTemporaries.h"
#include "engine/AudioFileReader.h"
#include "engine/WarpStretcher.h"
#include "project/ProjectWorkDir.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "samples";
constexpr int blockFrames = 8192;
constexpr int sampleBitsPerSample = 24;
constexpr int highestSampleNumber = 9999;

/** A reader of the user's file through any registered format, content first:
    the extension may lie, and a FIFO or device must never hold the pool thread. */
std::unique_ptr<juce::AudioFormatReader> openSourceReader (const juce::File& source, juce::AudioFormatManager& formats,
                                                           const std::function<bool()>& shouldStop)
{
    if (! juce::File::isAbsolutePath (source.getFullPathName()))
        return {};
    return openAudioFileReader (formats, source, { FormatSearch::byContent, shouldStop });
}

/** The frames of the window, in source samples. */
struct Window
{
    juce::int64 start = 0;
    juce::int64 count = 0;
};

/** Truncated like a cast, but a value beyond `limit` (or not finite) gives
    `limit`: client numbers can be anything. */
juce::int64 framesAt (double ms, double rateHz, juce::int64 limit)
{
    const auto frames = ms * rateHz / 1000.0;
    return frames < (double) limit ? (juce::int64) frames : limit;
}

std::optional<Window> windowOf (double inMs, double durationMs, double rateHz, juce::int64 lengthFrames)
{
    Window window;
    window.start = inMs > 0.0 ? juce::jlimit ((juce::int64) 0, lengthFrames, framesAt (inMs, rateHz, lengthFrames)) : 0;
    const auto available = lengthFrames - window.start;
    window.count = durationMs > 0.0 ? juce::jmin (available, framesAt (durationMs, rateHz, available)) : available;
    if (window.count < 1)
        return std::nullopt;
    return window;
}

double pitchScaleOf (const SampleWarp& warp)
{
    return std::pow (2.0, (warp.semitones + warp.cents / 100.0) / 12.0);
}

/** The one ratio the stretcher plays and the output length is measured by:
    were they clamped apart, a ratio beyond the stretcher's range would cut the
    window short or pad it with silence. */
double effectiveTempoRatio (const SampleWarp& warp)
{
    return std::isfinite (warp.tempoRatio) && warp.tempoRatio > 0.0 ? WarpStretcher::clampRatio (warp.tempoRatio) : 1.0;
}

bool warpMoves (const std::optional<SampleWarp>& warp)
{
    return warp && warp->enabled
        && (std::abs (effectiveTempoRatio (*warp) - 1.0) > WarpStretcher::neutralTolerance
            || std::abs (WarpStretcher::clampRatio (pitchScaleOf (*warp)) - 1.0) > WarpStretcher::neutralTolerance);
}

void copyChannelIntoAll (juce::AudioBuffer<float>& block, int copyChannel, int frames)
{
    if (copyChannel < 0 || copyChannel >= block.getNumChannels() || block.getNumChannels() < 2)
        return;
    for (int channel = 0; channel < block.getNumChannels(); ++channel)
        if (channel != copyChannel)
            block.copyFrom (channel, 0, block, copyChannel, 0, frames);
}

SampleRender failure (const juce::String& error)
{
    SampleRender render;
    render.error = error;
    return render;
}

/** Writes the window's frames as read. */
bool writePlain (juce::AudioFormatReader& reader, juce::AudioFormatWriter& writer, Window window, int channels,
                 int copyChannel, const std::function<bool()>& shouldStop)
{
    juce::AudioBuffer<float> block (channels, blockFrames);
    for (juce::int64 done = 0; done < window.count; done += blockFrames)
    {
        if (shouldStop && shouldStop())
            return false;
        const auto frames = (int) juce::jmin ((juce::int64) blockFrames, window.count - done);
        block.clear();
        if (! reader.read (block.getArrayOfWritePointers(), channels, window.start + done, frames))
            return false;
        copyChannelIntoAll (block, copyChannel, frames);
        if (! writer.writeFromAudioSampleBuffer (block, 0, frames))
            return false;
    }
    return true;
}

/** Writes the window as the stretcher plays it; the output length follows the
    same ratio the stretcher runs at. */
bool writeWarped (juce::AudioFormatReader& reader, juce::AudioFormatWriter& writer, Window window, int channels,
                  double rateHz, const SampleWarp& warp, int copyChannel, const std::function<bool()>& shouldStop,
                  juce::int64& outputFrames)
{
    const auto ratio = effectiveTempoRatio (warp);
    auto stretcher = makeWarpStretcher (channels, rateHz, blockFrames, parseWarpMode (warp.mode).value_or (WarpMode::rhythmic),
                                        ratio, warp.semitones, warp.cents);
    if (stretcher == nullptr)
        return false;
    stretcher->seekPosition = window.start;
    stretcher->reseekRequested = true;

    const auto windowEnd = window.start + window.count;
    std::vector<float*> readPointers ((size_t) channels);
    const auto readWindow = [&] (float* const* destination, int64_t sourcePosition, int frames)
    {
        for (int channel = 0; channel < channels; ++channel)
            juce::FloatVectorOperations::clear (destination[channel], frames);
        const auto from = juce::jmax ((juce::int64) sourcePosition, window.start);
        const auto to = juce::jmin ((juce::int64) sourcePosition + frames, windowEnd);
        if (to <= from)
            return;
        for (int channel = 0; channel < channels; ++channel)
            readPointers[(size_t) channel] = destination[channel] + (from - sourcePosition);
        reader.read (readPointers.data(), channels, from, (int) (to - from));
    };

    outputFrames = stretchedLength (window.count, ratio);
    juce::AudioBuffer<float> block (channels, blockFrames);
    for (juce::int64 done = 0; done < outputFrames; done += blockFrames)
    {
        if (shouldStop && shouldStop())
            return false;
        const auto frames = (int) juce::jmin ((juce::int64) blockFrames, outputFrames - done);
        stretcher->render (block.getArrayOfWritePointers(), frames, readWindow);
        copyChannelIntoAll (block, copyChannel, frames);
        if (! writer.writeFromAudioSampleBuffer (block, 0, frames))
            return false;
    }
    return true;
}
} // namespace

SampleRender renderSampleAudio (const juce::File& source, ReplacementFile& output, double inMs, double durationMs,
                                juce::AudioFormatManager& formats, const std::optional<SampleWarp>& warp, int copyChannel,
                                const std::function<bool()>& shouldStop)
{
    const auto reader = openSourceReader (source, formats, shouldStop);
    if (reader == nullptr || ! (reader->sampleRate > 0.0) || reader->lengthInSamples < 1)
        return failure (noSourceAudioError);

    const auto rateHz = reader->sampleRate;
    const auto channels = juce::jmax (1, (int) reader->numChannels);
    const auto window = windowOf (inMs, durationMs, rateHz, reader->lengthInSamples);
    if (! window)
        return failure (emptyWindowError);

    const bool warped = warpMoves (warp);
    if (warped && channels > WarpStretcher::maxChannels)
        return failure ("Warped export supports audio with up to " + juce::String (WarpStretcher::maxChannels) + " channels");

    auto stream = output.createOutputStream();
    if (stream == nullptr)
        return failure (sampleFileError);

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), rateHz, (unsigned int) channels, sampleBitsPerSample, {}, 0));
    if (writer == nullptr)
        return failure (wavWriterError);
    stream.release();  // the writer owns it now

    juce::int64 outputFrames = window->count;
    const bool written = warped ? writeWarped (*reader, *writer, *window, channels, rateHz, *warp, copyChannel, shouldStop, outputFrames)
                                : writePlain (*reader, *writer, *window, channels, copyChannel, shouldStop);
    writer.reset();  // completes the header
    if (! written)
        return failure (warped ? warpedSampleWriteError : sampleWriteError);

    if (const auto installed = output.install (ReplacementFile::ExistingTarget::keep); installed.failed())
    {
        logMessage (logWarn, logTag, "could not install " + output.getTarget().getFileName() + ": " + installed.getErrorMessage());
        return failure (sampleWriteError);
    }

    SampleRender render;
    render.ok = true;
    render.durationMs = (double) outputFrames * 1000.0 / rateHz;
    render.sampleRateHz = rateHz;
    render.channelCount = channels;
    return render;
}

SampleRender renderSampleAudio (const juce::File& source, const juce::File& target, double inMs, double durationMs,
                                juce::AudioFormatManager& formats, const std::optional<SampleWarp>& warp, int copyChannel,
                                const std::function<bool()>& shouldStop)
{
    if (target.getParentDirectory().createDirectory().failed())
        return failure (sampleFolderError);
    ReplacementFile output (target);
    if (output.getStatus().failed())
        return failure (sampleFileError);
    return renderSampleAudio (source, output, inMs, durationMs, formats, warp, copyChannel, shouldStop);
}

juce::String sanitizeSampleBaseName (const juce::String& name)
{
    static const juce::String fallback ("Sample");
    static const juce::String suffix (" sample");

    auto cleaned = name.trim();
    if (cleaned.isEmpty())
        return fallback;
    if (cleaned.endsWithIgnoreCase (suffix))
        cleaned = cleaned.dropLastCharacters (suffix.length()).trim();
    for (const auto unsafe : juce::String ("<>:\"/\\|?*"))
        cleaned = cleaned.replaceCharacter (unsafe, '_');
    cleaned = cleaned.trim();
    // ".." as a folder name is the folder above, "." the folder itself.
    if (cleaned.isEmpty() || cleaned.containsOnly ("."))
        return fallback;
    return cleaned;
}

juce::String sampleSourceStem (const juce::String& sourcePath)
{
    const auto nameStart = juce::jmax (sourcePath.lastIndexOfChar ('/'), sourcePath.lastIndexOfChar ('\\')) + 1;
    const auto dot = sourcePath.lastIndexOfChar ('.');
    return dot > nameStart ? sourcePath.substring (nameStart, dot) : sourcePath.substring (nameStart);
}

juce::File sampleOutputFolder (const juce::String& projectPath, const juce::String& artefactKind,
                               const juce::String& sourcePath)
{
    const auto folder = projectWorkDir (projectPath, artefactKind);
    return sourcePath.isEmpty() ? folder : folder.getChildFile (sanitizeSampleBaseName (sampleSourceStem (sourcePath)));
}

juce::File uniqueSampleFile (const juce::File& folder, const juce::String& baseName)
{
    // One listing, not a look-up per number: a folder may hold thousands of samples.
    std::set<juce::String> present, held;
    for (const auto& entry : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*",
                                                    juce::File::FollowSymlinks::no))
    {
        const auto name = entry.getFileName();
        if (const auto owned = parseOwnedTemporaryName (name); owned && owned->isFile)
            held.insert (owned->prefix);
        else
            present.insert (name);
    }

    for (int number = 1; number <= highestSampleNumber; ++number)
    {
        const auto name = baseName + "-sample-" + juce::String (number).paddedLeft ('0', 3) + ".wav";
        if (held.count (name) == 0 && (present.count (name) == 0 || ! folder.getChildFile (name).existsAsFile()))
            return folder.getChildFile (name);
    }
    return folder.getChildFile (baseName + "-sample-" + juce::Uuid().toString().removeCharacters ("-").substring (0, 8) + ".wav");
}

namespace
{
// Choosing a name and creating the file are one step under this lock, and a
// folder is only removed under it, so no export loses its folder between the two.
std::mutex& reservationLock()
{
    static std::mutex lock;
    return lock;
}

/** flock(2) on the folder for as long as it lives: another backend choosing
    a name in the same folder waits. Without it (a file system that has no
    such locks) names are still never replaced: a render whose name was taken
    meanwhile fails instead. */
struct FolderLock
{
    explicit FolderLock (const juce::File& folder)
        : fd (::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd >= 0)
            ::flock (fd, LOCK_EX);
    }
    ~FolderLock()
    {
        if (fd >= 0)
            ::close (fd);  // releases the lock
    }
    const int fd;
};

/** From `folder` up to `highest`, each folder that is empty (a folder with
    anything in it stays, and so do those above it). Nothing without `highest`. */
void removeEmptyFolders (const juce::File& folder, const juce::File& highest)
{
    if (highest == juce::File() || (folder != highest && ! folder.isAChildOf (highest)))
        return;
    for (auto current = folder; current.deleteFile() && current != highest;)
        current = current.getParentDirectory();
}
} // namespace

SampleFileReservation reserveSampleFile (const juce::File& folder, const juce::String& baseName)
{
    const std::lock_guard<std::mutex> lock (reservationLock());

    juce::File createdFolder;
    for (auto missing = folder; ! missing.isDirectory() && missing != missing.getParentDirectory();
         missing = missing.getParentDirectory())
        createdFolder = missing;
    if (folder.createDirectory().failed())
        return { {}, sampleFolderError, {}, {} };

    const FolderLock folderLock (folder);
    const auto file = uniqueSampleFile (folder, baseName);
    // A folder or a symlink at the free name is never replaced nor written through.
    auto output = entryKindOf (file) == EntryKind::missing ? std::make_shared<ReplacementFile> (file) : nullptr;
    if (output == nullptr || output->getStatus().failed())
    {
        logMessage (logWarn, logTag, "cannot reserve " + file.getFileName() + ": "
                                         + (output == nullptr ? juce::String ("something else is there") : output->getStatus().getErrorMessage()));
        output.reset();
        removeEmptyFolders (folder, createdFolder);
        return { {}, sampleFileError, {}, {} };
    }
    return { file, {}, createdFolder, std::move (output) };
}

void releaseSampleFile (SampleFileReservation& reservation)
{
    const std::lock_guard<std::mutex> lock (reservationLock());
    if (reservation.file == juce::File())
        return;
    reservation.output.reset();
    removeEmptyFolders (reservation.file.getParentDirectory(), reservation.createdFolder);
}

} // namespace quorvalen
