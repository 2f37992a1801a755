#include "scratch/ScratchBake.h"

#include "core/AtomicFileReplace.h"
#include "core/CheckedFileOutput.h"
#include "core/FileMoves.h"
#include "core/Logger.h"
#include "core/OwnedTemporaries.h"
#include "scratch/ScratchPatternRender.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "scratch";
constexpr int bakedBitsPerSample = 24;
constexpr size_t bakedFileBufferBytes = 32768;
constexpr int highestTakeNumber = 9999;
// A name lost to another bake is asked for again; only a folder that keeps
// changing under the writer (or a broken file system) runs out of tries.
constexpr int maxTakeInstallAttempts = 64;

constexpr const char* noAudioError = "Baked scratch has no audio";
constexpr const char* folderError = "Could not create scratch folder";
constexpr const char* fileError = "Could not create scratch file";
constexpr const char* writerError = "Could not create WAV writer";
constexpr const char* writeError = "Could not write scratch audio";
constexpr const char* emptyRenderError = "Scratch pattern produced no audio";
constexpr const char* peaksError = "Could not create scratch peaks";
constexpr const char* stoppedError = "Scratch bake stopped";

/** A finished WAV under a marked temporary name, removed unless it was
    renamed into place. */
class WrittenTemporary
{
public:
    explicit WrittenTemporary (const juce::File& folder)
        : file (folder.getChildFile (makeOwnedTemporaryName (".scratch-bake", ".tmp")))
    {
    }

    ~WrittenTemporary()
    {
        if (owned)
            file.deleteFile();
    }

    WrittenTemporary (const WrittenTemporary&) = delete;
    WrittenTemporary& operator= (const WrittenTemporary&) = delete;

    /** Writes the whole file; false with `error` set. */
    bool write (const juce::AudioBuffer<float>& buffer, double sampleRateHz, juce::String& error)
    {
        CheckedFileOutput output (file, bakedFileBufferBytes);
        if (output.getStatus().failed())
        {
            logMessage (logWarn, logTag, "cannot create " + file.getFullPathName() + ": " + output.getStatus().getErrorMessage());
            error = fileError;
            return false;
        }
        owned = true;  // created exclusively: the name is ours

        {
            auto stream = output.createStream();
            std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (
                stream.get(), sampleRateHz, (unsigned int) buffer.getNumChannels(), bakedBitsPerSample, {}, 0));
            if (writer == nullptr)
            {
                error = writerError;
                return false;
            }
            stream.release();  // the writer owns it now
            if (! writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples()))
            {
                error = writeError;
                return false;
            }
        }  // the writer completes the header here; the output's status keeps any failure

        if (const auto finished = output.finish(); finished.failed())
        {
            logMessage (logWarn, logTag, "cannot write " + file.getFullPathName() + ": " + finished.getErrorMessage());
            error = writeError;
            return false;
        }
        return true;
    }

    /** 0, or -1 with errno: EEXIST when something is at `target`. */
    int installWithoutReplacing (const juce::File& target)
    {
        if (renameWithoutReplacing (file, target) != 0)
            return -1;
        owned = false;
        // The take is in place; a folder entry not yet on disk costs no more
        // than a take missing after a power cut.
        if (const auto flushed = syncFolderToDisk (target.getParentDirectory()); flushed.failed())
            logMessage (logWarn, logTag, "baked " + target.getFileName() + " but " + flushed.getErrorMessage());
        return 0;
    }

private:
    juce::File file;
    bool owned = false;
};

bool hasAudio (const juce::AudioBuffer<float>& buffer, double sampleRateHz)
{
    return buffer.getNumChannels() > 0 && buffer.getNumSamples() > 0 && sampleRateHz > 0.0;
}

/** The folder exists (made with its parents when missing); false with `error` set. */
bool makeFolder (const juce::File& folder, juce::String& error)
{
    if (folder != juce::File() && folder.createDirectory().wasOk() && folder.isDirectory())
        return true;
    error = folderError;
    return false;
}

juce::String takeFileName (const juce::String& name, const juce::String& number)
{
    return name + "-take-" + number + ".wav";
}

void writeNotation (const juce::File& folder, const juce::String& notationText)
{
    ReplacementFile notation (folder.getChildFile (scratchNotationFileName));
    auto result = notation.getStatus();
    if (result.wasOk())
    {
        const auto bytes = notationText.toStdString();
        result = notation.write (bytes.data(), bytes.size());
    }
    if (result.wasOk())
        result = notation.install (ReplacementFile::ExistingTarget::replace);
    if (result.failed())
        logMessage (logWarn, logTag, "SCRATCH_SAVE_AS_SAMPLE: notation write failed: " + result.getErrorMessage());
}

void writeSourceSnapshot (const ScratchBakeInput& input, const juce::File& sourceFile)
{
    if (sourceFile.existsAsFile())
        return;  // the first bake of the pattern wrote it; it is never replaced
    juce::String error;
    // A bake of the same pattern running beside this one may have put its
    // own there meanwhile: only a folder still without one is a failure.
    if (! writeBakedScratchWav (*input.source, input.sampleRateHz, sourceFile, error) && ! sourceFile.existsAsFile())
        logMessage (logWarn, logTag, "SCRATCH_SAVE_AS_SAMPLE: source snapshot failed: " + error);
}
} // namespace

juce::File nextScratchTakeFile (const juce::File& folder, const juce::String& name)
{
    // One listing, not a look-up per number: a pattern may have many takes.
    std::set<juce::String> present;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
        present.insert (entry.getFile().getFileName());

    for (int number = 1; number <= highestTakeNumber; ++number)
    {
        const auto candidate = folder.getChildFile (takeFileName (name, juce::String (number).paddedLeft ('0', 3)));
        // The listing is a moment old, and lists no dangling link: the entry itself decides.
        if (present.count (candidate.getFileName()) == 0 && entryKindOf (candidate) == EntryKind::missing)
            return candidate;
    }
    return folder.getChildFile (takeFileName (name, juce::Uuid().toString().substring (0, 8)));
}

bool writeBakedScratchWav (const juce::AudioBuffer<float>& buffer, double sampleRateHz, const juce::File& file,
                           juce::String& error)
{
    if (! hasAudio (buffer, sampleRateHz))
    {
        error = noAudioError;
        return false;
    }
    if (! makeFolder (file.getParentDirectory(), error))
        return false;

    WrittenTemporary temporary (file.getParentDirectory());
    if (! temporary.write (buffer, sampleRateHz, error))
        return false;
    if (temporary.installWithoutReplacing (file) != 0)
    {
        logMessage (logWarn, logTag, "cannot place " + file.getFullPathName() + ": " + juce::String (std::strerror (errno)));
        error = fileError;
        return false;
    }
    return true;
}

juce::File writeScratchTake (const juce::AudioBuffer<float>& buffer, double sampleRateHz, const juce::File& folder,
                             const juce::String& name, juce::String& error)
{
    if (! hasAudio (buffer, sampleRateHz))
    {
        error = noAudioError;
        return {};
    }
    if (! makeFolder (folder, error))
        return {};

    WrittenTemporary temporary (folder);
    if (! temporary.write (buffer, sampleRateHz, error))
        return {};
    for (int attempt = 0; attempt < maxTakeInstallAttempts; ++attempt)
    {
        const auto take = nextScratchTakeFile (folder, name);
        if (temporary.installWithoutReplacing (take) == 0)
            return take;
        if (errno != EEXIST)
        {
            logMessage (logWarn, logTag, "cannot place " + take.getFullPathName() + ": " + juce::String (std::strerror (errno)));
            break;
        }
    }
    error = fileError;
    return {};
}

ScratchBake bakeScratchSample (const ScratchBakeInput& input, const StoredPeaksMaker& makePeaks,
                               const std::function<bool()>& stopRequested)
{
    ScratchBake bake;
    bake.name = sanitizeScratchName (input.sampleName);
    bake.sourceFile = input.folder.getChildFile (scratchSourceFileName);
    const auto stopped = [&stopRequested, &bake]
    {
        if (! (stopRequested && stopRequested()))
            return false;
        bake.error = stoppedError;
        return true;
    };

    const auto render = renderScratchPattern (input.pattern, input.source, input.sampleRateHz, stopRequested);
    if (stopped())
        return bake;
    if (render.getNumSamples() < 1)
    {
        bake.error = emptyRenderError;
        return bake;
    }
    bake.takeFile = writeScratchTake (render, input.sampleRateHz, input.folder, bake.name, bake.error);
    if (bake.takeFile == juce::File())
        return bake;

    bake.channelCount = render.getNumChannels();
    bake.sampleRateHz = input.sampleRateHz;
    bake.durationMs = (double) render.getNumSamples() * 1000.0 / std::max (input.sampleRateHz, 1.0);

    if (stopped())
        return bake;
    writeSourceSnapshot (input, bake.sourceFile);
    writeNotation (input.folder, input.notationText);
    if (stopped())
        return bake;

    bake.peaks = makePeaks ? makePeaks (bake.takeFile) : std::optional<StoredPeaks>();
    if (! bake.peaks)
    {
        bake.error = peaksError;
        return bake;
    }
    bake.ok = true;
    return bake;
}

} // namespace quorvalen
