// Decoding, reversing and warping a clip window for a scratch session, and
// the cache of prepared windows beside the project.
#include "scratch/ScratchSourcePreparation.h"

#include "core/AtomicFileReplace.h"
#include "core/CheckedFileOutput.h"
#include "core/Logger.h"
#include "core/OwnedTemporaries.h"
#include "core/RegularFileInput.h"
#include "engine/AudioFileReader.h"
#include "engine/WarpMode.h"
#include "engine/WarpStretcher.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <vector>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "scratch";

constexpr const char* cancelledError = "Scratch preparation cancelled";
constexpr const char* loadBackError = "Could not load prepared scratch cache";
constexpr const char* writeError = "Could not write prepared scratch audio";

constexpr int cacheKeyVersion = 1;
constexpr const char* cacheFilePrefix = "prepared-";
constexpr int cacheBitsPerSample = 32;  // float: the entry reads back sample for sample

constexpr int readBlockFrames = 65536;  // a cancel is seen within one such read
constexpr int warpBlockFrames = 8192;

// JUCE buffers count frames in an int.
constexpr juce::int64 maxBufferFrames = std::numeric_limits<int>::max();

// Request numbers are clamped here before anything is converted to an
// integer: a window start of 1e300 ms is simply past every file's end.
constexpr double maxRequestMs = 1.0e12;  // about 31 years
constexpr double maxSemitones = 48.0;
constexpr double maxCents = 4800.0;

constexpr double readProgress = 0.25;
constexpr double warpProgressShare = 0.65;
constexpr double cacheWriteProgress = 0.92;

/** The request's numbers as the preparation uses them: every one finite and
    in range, the same for the cache name and the audio. */
struct ClampedRequest
{
    double inMs = 0.0;
    double durationMs = 0.0;  // 0: to the end of the file
    double tempoRatio = 1.0;
    double semitones = 0.0;
    double cents = 0.0;
    double pitchScale = 1.0;
    WarpMode mode = WarpMode::rhythmic;
    bool warped = false;  // warp enabled and the tempo or the pitch moves
};

double clampedOrZero (double value, double limit)
{
    return std::isnan (value) ? 0.0 : juce::jlimit (-limit, limit, value);
}

ClampedRequest clampRequest (const ScratchPreparationRequest& request)
{
    ClampedRequest clamped;
    clamped.inMs = juce::jmax (0.0, clampedOrZero (request.inMs, maxRequestMs));
    clamped.durationMs = juce::jmax (0.0, clampedOrZero (request.durationMs, maxRequestMs));
    clamped.tempoRatio = request.tempoRatio > 0.0 ? juce::jlimit (WarpStretcher::minRatio, WarpStretcher::maxRatio, request.tempoRatio)
                                                  : 1.0;  // NaN fails the comparison too
    clamped.semitones = clampedOrZero (request.semitones, maxSemitones);
    clamped.cents = clampedOrZero (request.cents, maxCents);
    clamped.pitchScale = WarpStretcher::clampRatio (std::pow (2.0, (clamped.cents / 100.0 + clamped.semitones) / 12.0));
    clamped.mode = parseWarpMode (request.warpMode).value_or (WarpMode::rhythmic);
    clamped.warped = request.warpEnabled
                  && (std::abs (clamped.tempoRatio - 1.0) > WarpStretcher::neutralTolerance
                      || std::abs (clamped.pitchScale - 1.0) > WarpStretcher::neutralTolerance);
    return clamped;
}

juce::String fixedPoint (double value, int decimals)
{
    char text[64];
    std::snprintf (text, sizeof (text), "%.*f", decimals, value);
    return text;
}

juce::String cacheKeyOf (const ScratchPreparationRequest& request)
{
    const auto clamped = clampRequest (request);
    const auto& source = request.sourceFile;
    return "v=" + juce::String (cacheKeyVersion) + "|path=" + source.getFullPathName()
           + "|size=" + juce::String (juce::jmax ((juce::int64) 0, source.getSize()))
           + "|mtime=" + juce::String (source.getLastModificationTime().toMilliseconds())
           + "|in=" + fixedPoint (clamped.inMs, 9) + "|duration=" + fixedPoint (clamped.durationMs, 9)
           + "|reverse=" + (request.reversed ? "1" : "0") + "|warp=" + (request.warpEnabled ? "1" : "0")
           + "|mode=" + warpModeName (clamped.mode) + "|ratio=" + fixedPoint (clamped.tempoRatio, 12)
           + "|semitones=" + fixedPoint (clamped.semitones, 9) + "|cents=" + fixedPoint (clamped.cents, 9);
}

void report (const std::function<void (double)>& progress, double value)
{
    if (progress)
        progress (value);
}

/** Frames in `ms` at the rate, truncated; `limit` for anything at or beyond it. `ms` is at least 0. */
juce::int64 framesIn (double ms, double rateHz, juce::int64 limit)
{
    const auto frames = ms * rateHz / 1000.0;
    return frames < (double) limit ? (juce::int64) frames : limit;
}

/** Whether a buffer of this shape may be made: frames an int holds, and all
    channels together within maxPreparedScratchSamples. */
bool fitsPreparedBounds (juce::int64 frames, int channels)
{
    return frames >= 1 && frames <= maxBufferFrames && frames <= maxPreparedScratchSamples / juce::jmax (1, channels);
}

struct Window
{
    juce::int64 start = 0;
    juce::int64 count = 0;
};

Window windowOf (const ClampedRequest& clamped, double rateHz, juce::int64 lengthFrames)
{
    Window window;
    window.start = framesIn (clamped.inMs, rateHz, lengthFrames);
    const auto remaining = lengthFrames - window.start;
    window.count = clamped.durationMs > 0.0 ? framesIn (clamped.durationMs, rateHz, remaining) : remaining;
    return window;
}

/** Reads the window block by block, asking for a cancel between blocks:
    decoding an hour of MP3 takes a while. */
bool readWindow (juce::AudioFormatReader& reader, Window window, juce::AudioBuffer<float>& buffer,
                 const std::function<bool()>& isCancelled, juce::String& error)
{
    const auto channels = buffer.getNumChannels();
    std::vector<float*> destination ((size_t) channels);
    for (juce::int64 done = 0; done < window.count; done += readBlockFrames)
    {
        if (checkScratchPreparationCancelled (isCancelled, error))
            return false;
        const auto frames = (int) juce::jmin ((juce::int64) readBlockFrames, window.count - done);
        for (int channel = 0; channel < channels; ++channel)
            destination[(size_t) channel] = buffer.getWritePointer (channel, (int) done);
        if (! reader.read (destination.data(), channels, window.start + done, frames))
        {
            error = "Could not read scratch clip window";
            return false;
        }
    }
    return true;
}

void reverseInPlace (juce::AudioBuffer<float>& buffer)
{
    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
    {
        auto* samples = buffer.getWritePointer (channel);
        std::reverse (samples, samples + buffer.getNumSamples());
    }
}

/** The window stretched and pitched into `output` (already sized), block by
    block straight into it, so memory grows only with the output. */
bool warpWindow (const juce::AudioBuffer<float>& window, const ClampedRequest& clamped, double rateHz,
                 juce::AudioBuffer<float>& output, const std::function<bool()>& isCancelled,
                 const std::function<void (double)>& progress, juce::String& error)
{
    const auto channels = window.getNumChannels();
    const auto windowFrames = (juce::int64) window.getNumSamples();
    WarpStretcher stretcher (channels, rateHz, WarpStretcher::optionsForMode (clamped.mode), clamped.pitchScale, warpBlockFrames);
    stretcher.prepare (warpBlockFrames);
    stretcher.tempoRatio = clamped.tempoRatio;
    stretcher.seekPosition = 0;
    stretcher.reseekRequested = true;

    // Silence before the window's start and after its end: the stretcher
    // reads ahead of what it plays.
    const auto readSource = [&] (float* const* destination, int64_t sourcePosition, int frames)
    {
        for (int channel = 0; channel < channels; ++channel)
            juce::FloatVectorOperations::clear (destination[channel], frames);
        const auto from = juce::jmax ((juce::int64) sourcePosition, (juce::int64) 0);
        const auto to = juce::jmin ((juce::int64) sourcePosition + frames, windowFrames);
        for (int channel = 0; channel < channels && from < to; ++channel)
            juce::FloatVectorOperations::copy (destination[channel] + (from - sourcePosition),
                                               window.getReadPointer (channel, (int) from), (int) (to - from));
    };

    const auto outputFrames = output.getNumSamples();
    std::vector<float*> block ((size_t) channels);
    for (int done = 0; done < outputFrames;)
    {
        if (checkScratchPreparationCancelled (isCancelled, error))
            return false;
        const auto frames = juce::jmin (warpBlockFrames, outputFrames - done);
        for (int channel = 0; channel < channels; ++channel)
            block[(size_t) channel] = output.getWritePointer (channel, done);
        stretcher.render (block.data(), frames, readSource);
        done += frames;
        report (progress, readProgress + warpProgressShare * (double) done / (double) outputFrames);
    }
    return true;
}

/** A prepared WAV under a name of its own beside its entry; the file goes
    with this object unless it was installed. Only files this object created
    are ever removed. */
class CacheTemporary
{
public:
    explicit CacheTemporary (const juce::File& entryFile)
        : entry (entryFile), file (entryFile.getSiblingFile (makeOwnedTemporaryName (entryFile.getFileName(), ".tmp")))
    {
    }

    ~CacheTemporary()
    {
        if (created && ! installed)
            file.deleteFile();
    }

    CacheTemporary (const CacheTemporary&) = delete;
    CacheTemporary& operator= (const CacheTemporary&) = delete;

    const juce::File& getFile() const noexcept { return file; }

    bool write (const juce::AudioBuffer<float>& buffer, double sampleRate, juce::String& error)
    {
        // Another preparation may create the folder at the same moment:
        // its mkdir winning is no failure of ours.
        const auto folder = entry.getParentDirectory();
        if (! folder.createDirectory().wasOk() && ! folder.isDirectory())
        {
            error = "Could not create scratch cache folder";
            return false;
        }

        CheckedFileOutput output (file);
        if (output.getStatus().failed())
        {
            error = "Could not create scratch cache file";
            return false;
        }
        created = true;

        {
            auto stream = output.createStream();
            std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (
                stream.get(), sampleRate, (unsigned int) buffer.getNumChannels(), cacheBitsPerSample, {}, 0));
            if (writer == nullptr)
            {
                error = "Could not create scratch cache writer";
                return false;
            }
            stream.release();  // the writer owns it now
            if (! writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples()))
            {
                error = writeError;
                return false;
            }
        }  // the writer completes the header here; the output keeps any failure for finish

        if (const auto finished = output.finish(); finished.failed())
        {
            logMessage (logWarn, logTag, "prepared scratch entry not written: " + finished.getErrorMessage());
            error = writeError;
            return false;
        }
        return true;
    }

    /** rename(2) over the entry: a reader sees the old entry or this one whole. */
    bool install (juce::String& error)
    {
        if (std::rename (file.getFullPathName().toRawUTF8(), entry.getFullPathName().toRawUTF8()) != 0)
        {
            logMessage (logWarn, logTag, "could not rename " + file.getFileName() + " to " + entry.getFullPathName());
            error = writeError;
            return false;
        }
        installed = true;
        // The entry is in place; a folder entry lost in a power cut only costs a later miss.
        (void) syncFolderToDisk (entry.getParentDirectory());
        return true;
    }

private:
    const juce::File entry, file;
    bool created = false, installed = false;
};

/** Drops the entries used least recently until the folder's entries fit in
    maxScratchCacheBytes, never `keep`, and the temporaries that killed
    processes left. Only regular files named like entries are looked at. */
void keepCacheUnderLimit (const juce::File& folder, const juce::File& keep)
{
    removeAbandonedTemporaries (folder, { 0, {}, 0, juce::String (cacheFilePrefix) + "*" });

    struct Entry
    {
        juce::File file;
        juce::int64 bytes = 0;
        juce::int64 usedMs = 0;  // the modification time, refreshed by every hit
    };
    std::vector<Entry> entries;
    juce::int64 totalBytes = 0;
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, juce::String (cacheFilePrefix) + "*.wav"))
    {
        if (file.isSymbolicLink() || ! isRegularFile (file))
            continue;
        entries.push_back ({ file, file.getSize(), file.getLastModificationTime().toMilliseconds() });
        totalBytes += entries.back().bytes;
    }
    if (totalBytes <= maxScratchCacheBytes)
        return;

    std::sort (entries.begin(), entries.end(), [] (const Entry& a, const Entry& b) { return a.usedMs < b.usedMs; });
    int dropped = 0;
    juce::int64 droppedBytes = 0;
    for (const auto& entry : entries)
    {
        if (totalBytes <= maxScratchCacheBytes)
            break;
        if (entry.file == keep || ! entry.file.deleteFile())
            continue;
        totalBytes -= entry.bytes;
        droppedBytes += entry.bytes;
        ++dropped;
    }
    logMessage (logInfo, logTag,
                "dropped " + juce::String (dropped) + " prepared scratch entries (" + juce::String (droppedBytes / (1024 * 1024))
                    + " MB) to keep " + folder.getFullPathName() + " under " + juce::String (maxScratchCacheBytes / (1024 * 1024))
                    + " MB");
}

/** A hit counts as a use for keepCacheUnderLimit. */
void markUsed (const juce::File& entry)
{
    (void) entry.setLastModificationTime (juce::Time::getCurrentTime());
}

/** Writes the prepared audio, reads it back into the result from the file
    written (never from an entry another job may be replacing), and only then
    puts it in place. */
bool cacheAndReadBack (const juce::File& entry, const juce::AudioBuffer<float>& prepared, double rateHz,
                       PreparedScratchSource& result, juce::String& error)
{
    CacheTemporary temporary (entry);
    if (! temporary.write (prepared, rateHz, error))
        return false;

    PreparedScratchSource readBack;
    if (! loadPreparedScratchCache (temporary.getFile(), readBack))
    {
        error = loadBackError;
        return false;
    }
    if (! temporary.install (error))
        return false;

    readBack.cacheFile = entry;
    result = readBack;
    keepCacheUnderLimit (entry.getParentDirectory(), entry);
    return true;
}

bool prepare (const ScratchPreparationRequest& request, const juce::File& cacheFolder, const AudioReaderFactory& createReader,
              PreparedScratchSource& result, juce::String& error, const std::function<bool()>& isCancelled,
              const std::function<void (double)>& progress)
{
    if (checkScratchPreparationCancelled (isCancelled, error))
        return false;
    if (! request.sourceFile.existsAsFile())
    {
        error = "Scratch source file does not exist";
        return false;
    }

    const auto entry = scratchCacheFileName (request, cacheFolder);
    if (entry.existsAsFile() && loadPreparedScratchCache (entry, result))
    {
        markUsed (entry);
        report (progress, 1.0);
        return true;
    }

    const auto reader = createReader ? createReader (request.sourceFile) : nullptr;
    const auto rateHz = reader != nullptr ? reader->sampleRate : 0.0;
    if (reader == nullptr || ! (rateHz > 0.0) || ! std::isfinite (rateHz) || reader->lengthInSamples < 1)
    {
        error = "Could not decode scratch source";
        return false;
    }

    // Every size is checked before the first buffer is made.
    const auto clamped = clampRequest (request);
    const auto channels = (int) juce::jlimit ((unsigned int) 1, (unsigned int) std::numeric_limits<int>::max(), reader->numChannels);
    const auto window = windowOf (clamped, rateHz, reader->lengthInSamples);
    if (! fitsPreparedBounds (window.count, channels))
    {
        error = "Scratch clip window is empty or too large";
        return false;
    }
    // The stretcher runs at the clamped ratio, so the output is measured by it too.
    const auto warpedFrames = clamped.warped ? stretchedLength (window.count, clamped.tempoRatio) : window.count;
    if (clamped.warped && channels > WarpStretcher::maxChannels)
    {
        error = "Scratch preparation cannot warp this channel count";
        return false;
    }
    if (! fitsPreparedBounds (warpedFrames, channels))
    {
        error = "Prepared scratch audio is too large";
        return false;
    }

    auto windowBuffer = std::make_shared<juce::AudioBuffer<float>> (channels, (int) window.count);
    if (! readWindow (*reader, window, *windowBuffer, isCancelled, error))
        return false;
    if (checkScratchPreparationCancelled (isCancelled, error))
        return false;
    report (progress, readProgress);

    if (request.reversed)
        reverseInPlace (*windowBuffer);

    if (! clamped.warped && (double) window.count / rateHz >= uncachedWindowSeconds)
    {
        result.buffer = std::move (windowBuffer);
        result.sampleRate = rateHz;
        return true;
    }

    auto prepared = std::move (windowBuffer);
    if (clamped.warped)
    {
        auto warped = std::make_shared<juce::AudioBuffer<float>> (channels, (int) warpedFrames);
        if (! warpWindow (*prepared, clamped, rateHz, *warped, isCancelled, progress, error))
            return false;
        prepared = std::move (warped);
    }

    if (checkScratchPreparationCancelled (isCancelled, error))
        return false;
    report (progress, cacheWriteProgress);

    if (! cacheAndReadBack (entry, *prepared, rateHz, result, error))
        return false;
    report (progress, 1.0);
    return true;
}
} // namespace

juce::File scratchCacheFileName (const ScratchPreparationRequest& request, const juce::File& cacheFolder)
{
    const auto hash = (juce::uint64) cacheKeyOf (request).hashCode64();
    return cacheFolder.getChildFile (cacheFilePrefix + juce::String::toHexString (hash) + ".wav");
}

bool writePreparedScratchCache (const juce::File& cacheFile, const juce::AudioBuffer<float>& buffer, double sampleRate,
                                juce::String& error)
{
    CacheTemporary temporary (cacheFile);
    return temporary.write (buffer, sampleRate, error) && temporary.install (error);
}

bool loadPreparedScratchCache (const juce::File& cacheFile, PreparedScratchSource& result)
{
    auto input = RegularFileInput::open (cacheFile);
    if (input == nullptr)
        return false;
    std::unique_ptr<juce::AudioFormatReader> reader (juce::WavAudioFormat().createReaderFor (input.release(), true));
    if (reader == nullptr || ! (reader->sampleRate > 0.0) || ! std::isfinite (reader->sampleRate))
        return false;

    // A header claiming more than the file holds is no entry this cache wrote,
    // and must not size a buffer.
    const auto frames = reader->lengthInSamples;
    const auto channels = (int) juce::jlimit ((unsigned int) 1, (unsigned int) std::numeric_limits<int>::max(), reader->numChannels);
    if (! fitsPreparedBounds (frames, channels) || frames > samplesTheFileCanHold (*reader))
        return false;

    auto buffer = std::make_shared<juce::AudioBuffer<float>> (channels, (int) frames);
    if (! reader->read (buffer->getArrayOfWritePointers(), channels, 0, (int) frames))
        return false;

    result.buffer = std::move (buffer);
    result.sampleRate = reader->sampleRate;
    result.cacheFile = cacheFile;
    return true;
}

bool checkScratchPreparationCancelled (const std::function<bool()>& isCancelled, juce::String& error)
{
    if (! isCancelled || ! isCancelled())
        return false;
    error = cancelledError;
    return true;
}

bool isWarpNeeded (const ScratchPreparationRequest& request)
{
    return clampRequest (request).warped;
}

bool prepareScratchSource (const ScratchPreparationRequest& request, const juce::File& cacheFolder,
                           const AudioReaderFactory& createReader, PreparedScratchSource& result, juce::String& error,
                           const std::function<bool()>& isCancelled, const std::function<void (double)>& progress)
{
    result = {};
    error.clear();
    report (progress, 0.0);
    try
    {
        return prepare (request, cacheFolder, createReader, result, error, isCancelled, progress);
    }
    catch (const std::bad_alloc&)
    {
        error = "Not enough memory to prepare the scratch source";
    }
    catch (const std::exception& failure)
    {
        error = "Scratch preparation failed: " + juce::String (failure.what());
    }
    result = {};
    return false;
}

} // namespace quorvalen
