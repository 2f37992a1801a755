/*
 * Turns a raw capture into a finished WAV take and picks file names for takes and their copies.
 * finaliseRecordingFile settles rates, trim and length first, then fills a replacement file block
 * by block, either moving integers untouched or going through floats and one interpolator per
 * channel. The writer must be closed before the file is installed, because that completes the
 * header. Checking a name does not claim it, so a clash at install goes to moveUnderFreeTakeName,
 * which asks finishedTakeFile for another name.
 */
#include "recording/TakeFinalising.h"

#include "core/AtomicFileReplace.h"
#include "core/Logger.h"
#include "recording/TakeWavWriter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace quorvalen
{
namespace
{
constexpr int blockSamples = 8192;
constexpr int inputCapacitySamples = 16392;  // a block at the fastest ratio, and the interpolator's margin

FinaliseResult failed (const juce::String& error)
{
    FinaliseResult result;
    result.error = error;
    return result;
}

juce::String cleanTakeName (const juce::String& takeName)
{
    auto name = takeName.trim();
    if (name.isEmpty())
        return "Recording";
    for (auto* forbidden : { "<", ">", ":", "\"", "/", "\\", "|", "?", "*" })
        name = name.replace (forbidden, "_");
    name = name.trim();
    return name.isEmpty() ? juce::String ("Recording") : name;
}

/** Puts the flushed file at `wanted` or, when another job's take took that
    name meanwhile, at the next free one. */
juce::File installUnderFreeName (ReplacementFile& output, const juce::File& wanted, const TakenFileNames& taken)
{
    // Only a taken name is retried; another install failure gives an empty File, which the caller
    // reports as a write failure.
    if (output.install (ReplacementFile::ExistingTarget::keep).wasOk())
        return wanted;
    // The file is flushed and closed; only its name is left to choose.
    return output.wasNameTaken() ? moveUnderFreeTakeName (output.getFile(), wanted, taken) : juce::File();
}

bool isTaken (const juce::File& file, const TakenFileNames& taken)
{
    return file.exists() || taken.contains (file.getFileName());
}

/** Whether a take may be named `name` in `folder`: neither its file nor any
    of its copies' files is taken. */
bool isFreeTakeName (const juce::File& folder, const juce::String& name, const TakenFileNames& taken)
{
    if (isTaken (folder.getChildFile (name + ".wav"), taken))
        return false;
    for (const auto* suffix : takeCopySuffixes)
        if (isTaken (folder.getChildFile (name + suffix + ".wav"), taken))
            return false;
    return true;
}

juce::String numbered (const juce::String& name, int number)
{
    return number < 2 ? name : name + " (" + juce::String (number) + ")";
}
} // namespace

juce::File finishedTakeFile (const juce::File& folder, const juce::String& takeName, const TakenFileNames& taken)
{
    const auto name = cleanTakeName (takeName);
    int number = 1;
    // With "Take (left).wav" present, "Take" fails on a copy's name; "Take (2)" is then tested
    // with its own copies' names.
    while (! isFreeTakeName (folder, numbered (name, number), taken))
        ++number;
    return folder.getChildFile (numbered (name, number) + ".wav");
}

std::vector<juce::File> freeTakeCopyFiles (const juce::File& takeFile, std::initializer_list<const char*> suffixes,
                                           const TakenFileNames& taken)
{
    const auto folder = takeFile.getParentDirectory();
    const auto stem = takeFile.getFileNameWithoutExtension();
    for (int number = 1;; ++number)
    {
        // The set moves on together: if only "Take (left).wav" is taken, both sides become "Take
        // (2) (left).wav" and "Take (2) (right).wav". An empty suffix list returns an empty set at
        // once.
        std::vector<juce::File> files;
        for (const auto* suffix : suffixes)
            files.push_back (folder.getChildFile (numbered (stem, number) + suffix + ".wav"));
        if (std::none_of (files.begin(), files.end(), [&] (const juce::File& file) { return isTaken (file, taken); }))
            return files;
    }
}

juce::File moveUnderFreeTakeName (const juce::File& source, const juce::File& wanted, const TakenFileNames& taken)
{
    constexpr int maxAttempts = 100;  // each failed one found a name taken, so the next is another
    auto candidate = wanted;
    for (int attempt = 0; attempt < maxAttempts; ++attempt)
    {
        if (renameWithoutReplacing (source, candidate) == 0)
        {
            // The rename has already succeeded, so a failed folder sync is only logged; an empty
            // File would report as unmoved a take that is in place.
            if (const auto synced = syncFolderToDisk (candidate.getParentDirectory()); synced.failed())
                logMessage (logWarn, "recording", "take in place but " + synced.getErrorMessage());
            return candidate;
        }
        // errno must be read before another call can change it. Only a taken name is worth another
        // try.
        if (errno != EEXIST)
            break;
        // Numbering starts from the wanted name, not the last candidate, so "Take" leads to "Take
        // (2)" and then "Take (3)", not "Take (2) (2)".
        candidate = finishedTakeFile (wanted.getParentDirectory(), wanted.getFileNameWithoutExtension(), taken);
    }
    return {};
}

FinaliseResult finaliseRecordingFile (const FinaliseRequest& request, juce::AudioFormatManager& formats,
                                      const std::function<bool()>& stopRequested)
{
    if (! request.rawFile.existsAsFile())
        return failed ("The recording file is missing");
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (request.rawFile));
    if (reader == nullptr)
        return failed ("The recording could not be read back");

    const double rate = request.sampleRate > 0.0 ? request.sampleRate : reader->sampleRate;
    const int channels = (int) reader->numChannels;
    // The negated test also refuses a NaN rate, which rate <= 0.0 would let through.
    if (! (rate > 0.0) || channels < 1)
        return failed ("The recording has no usable audio");

    const double captureRate = request.captureRate > 0.0 ? request.captureRate : rate;
    const double playbackRate = request.playbackRate > 0.0 ? request.playbackRate : rate;
    const int64_t length = reader->lengthInSamples;
    // The trim counts capture samples, so it uses the input's clock: 10 ms at 48000 Hz is 480. A
    // negative trim cuts nothing, and one that reaches the end fails below, so at least one sample
    // is left to finish.
    const auto trim = (int64_t) (captureRate * request.headTrimMs / 1000.0);
    const int64_t skipped = trim < 0 ? 0 : std::min (trim, length);
    if (length - skipped <= 0)
        return failed ("The recording was shorter than the input latency");

    FinaliseResult result;
    // 48004.8 Hz captured against 48000 Hz played is 100 ppm, a ratio of 1.0001 input samples per
    // output sample. The reported drift is not clamped, though the ratio is.
    result.driftPpm = (captureRate - playbackRate) / playbackRate * 1.0e6;
    const bool resampling = std::abs (result.driftPpm) >= 1.0;
    const double ratio = resampling ? juce::jlimit (0.5, 2.0, captureRate / playbackRate) : 1.0;

    auto outputSamples = std::max<int64_t> ((int64_t) ((double) (length - skipped) / ratio), 1);
    if (request.maxLengthMs > 0.0)
    {
        const auto cap = std::max<int64_t> (std::llround (request.maxLengthMs * rate / 1000.0), 1);
        // A take exactly as long as the cap counts as capped too.
        if (outputSamples >= cap)
        {
            outputSamples = cap;
            result.cappedToLength = true;
        }
    }

    // Declared before the writer so that, on an early return, the writer and the stream it owns
    // are destroyed first.
    ReplacementFile finished (request.finishedFile);
    auto writer = makeTakeWavWriter (finished.createOutputStream(), rate, channels);
    if (writer == nullptr)
        return failed ("Could not create the finished recording");

    // Samples that are not resampled pass as the integers the capture holds.
    const bool copyingIntegers = ! resampling && ! reader->usesFloatingPointData;
    TakeSampleBlock exact (copyingIntegers ? channels : 1, copyingIntegers ? blockSamples : 1);
    juce::AudioBuffer<float> input (channels, inputCapacitySamples), output (channels, blockSamples);
    // Each interpolator remembers its channel's last samples, so it must live across blocks; a
    // fresh one per block would break the signal at the seams.
    std::vector<juce::LagrangeInterpolator> interpolators ((size_t) channels);
    int64_t inputPosition = skipped, written = 0;
    while (written < outputSamples)
    {
        if (stopRequested && stopRequested())
            return failed ("The recording was not finished: the backend is shutting down");

        const int block = (int) std::min<int64_t> (outputSamples - written, blockSamples);
        if (copyingIntegers)
        {
            if (! exact.read (*reader, inputPosition, block))
                return failed ("The recording could not be read back");
            if (! exact.write (*writer, block))
                return failed ("The finished recording could not be written");
            inputPosition += block;
            written += block;
            continue;
        }

        // At the top ratio of 2.0 a full block asks for 16384 + 4 = 16388 samples, within the
        // input buffer's 16392. A higher ratio limit or a larger block needs a larger buffer.
        const int wanted = resampling ? (int) std::ceil (block * ratio) + 4 : block;
        // Resampling can ask past the capture's end; available then falls short, down to 0, and
        // the cleared buffer supplies silence for the rest.
        const auto available = (int) std::clamp<int64_t> (length - inputPosition, 0, wanted);
        input.clear();
        if (available > 0 && ! reader->read (&input, 0, available, inputPosition, true, true))
            return failed ("The recording could not be read back");

        if (resampling)
        {
            int consumed = 0;
            for (int c = 0; c < channels; ++c)
                consumed = interpolators[(size_t) c].process (ratio, input.getReadPointer (c), output.getWritePointer (c), block);
            // Only the samples used are stepped over; the surplus read as margin is read again for
            // the next block. The channels agree on the number, sharing ratio, block size and
            // starting state.
            inputPosition += consumed;
        }
        else
        {
            for (int c = 0; c < channels; ++c)
                output.copyFrom (c, 0, input, c, 0, block);
            inputPosition += block;
        }

        if (! writer->writeFromAudioSampleBuffer (output, 0, block))
            return failed ("The finished recording could not be written");
        written += block;
    }
    writer.reset();  // completes the header
    // Flushed to disk before it counts as finished: the raw capture goes once it does.
    result.finishedFile = installUnderFreeName (finished, request.finishedFile, request.taken);
    if (result.finishedFile == juce::File())
        return failed ("The finished recording could not be written");

    result.ok = true;
    // Counted from the samples written, after resampling and the cap: 480000 at 48000 Hz is 10000
    // ms.
    result.durationMs = (double) outputSamples * 1000.0 / rate;
    result.sampleRate = rate;
    result.channelCount = channels;
    result.latencyOffsetMs = (double) skipped * 1000.0 / rate;
    logMessage (logInfo, "recording", "finalised " + result.finishedFile.getFileName() + " drift="
                                          + juce::String (result.driftPpm, 1) + "ppm latency="
                                          + juce::String (result.latencyOffsetMs, 1) + "ms");
    return result;
}

} // namespace quorvalen
