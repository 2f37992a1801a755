/*
 * Runs the second pass of a normalising mixdown: reads the float intermediate block by block,
 * applies one fixed gain, meters, dithers where needed and writes the final format. Success is
 * decided only when the writer has closed without error, since data may still fail to reach the
 * disk then. A guard object removes the files on the way out, so each early return just reports
 * its failure.
 */
#include "mixdown/NormalizePass.h"

#include "core/CheckedFileOutput.h"
#include "core/ProgressThrottle.h"
#include "mixdown/MixdownEvents.h"
#include "mixdown/TpdfDither.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <memory>

namespace quorvalen
{
namespace
{
constexpr int blockFrames = 4096;
// The loop covers 46 to 90 percent; the 90 sent after it is the sum of these two.
constexpr double firstPercent = 46.0, percentSpan = 44.0;
constexpr const char* passStage = "normalize-pass2";

// Starts from a fresh result, so peak, clip count and frames gathered before a failure are not
// passed on.
NormalizePassResult failure (MixdownFailureCode code, const juce::String& text)
{
    NormalizePassResult result;
    result.code = code;
    result.error = text;
    return result;
}

/** Peak and clipped frames of the gained audio, before any dither. */
void meter (const float* left, const float* right, int numFrames, NormalizePassResult& result) noexcept
{
    // A frame counts once even if both channels exceed full scale, and a sample at exactly 1.0
    // does not count.
    for (int i = 0; i < numFrames; ++i)
    {
        const auto l = std::abs (left[i]), r = std::abs (right[i]);
        result.postGainPeak = std::max ({ result.postGainPeak, (double) l, (double) r });
        if (l > 1.0f || r > 1.0f)
            ++result.clippedSamples;
    }
}

/** The pass's files: on every way out the intermediate goes, and the output
    too unless the pass succeeded. Declared before the reader and the writer,
    so both are closed before their files are deleted. */
struct PassFiles
{
    // Held by reference, so both files must outlive this object.
    const juce::File& intermediate;
    const juce::File& output;
    bool outputOpened = false;
    bool succeeded = false;

    /** The pass succeeded: only the intermediate goes, now. */
    void keepOutput()
    {
        succeeded = true;
        intermediate.deleteFile();
    }

    ~PassFiles()
    {
        intermediate.deleteFile();
        // Until this pass has opened the output itself, a file at that name is not its own to
        // delete.
        if (outputOpened && ! succeeded)
            output.deleteFile();
    }
};
} // namespace

NormalizePassResult runNormalizePass (const juce::File& intermediate, const juce::File& output,
                                      const MixdownRequest& request, const juce::File& encoder,
                                      const FinalSampleFormat& finalFormat, double gainDb,
                                      const LoudnessAnalyser& analyser, TpdfDitherStates& ditherStates,
                                      Replies& replies, const std::atomic<bool>& cancel)
{
    PassFiles files { intermediate, output };

    // The reader owns the stream, and `true` has it deleted when no reader can be made.
    std::unique_ptr<juce::AudioFormatReader> reader (
        juce::WavAudioFormat().createReaderFor (new juce::FileInputStream (intermediate), true));
    if (reader == nullptr)
        return failure (MixdownFailureCode::io, "Pass 2: could not open intermediate file for read-back.");

    // A stale file of a killed job goes; the new one is created exclusively,
    // so whatever appears at the name meanwhile is never written through.
    output.deleteFile();
    CheckedFileOutput file (output);
    if (file.getStatus().failed())
        return failure (MixdownFailureCode::io, "Pass 2: cannot open output for writing: " + output.getFullPathName());
    files.outputOpened = true;

    const ExportWriterOptions options { (double) request.sampleRate, 2, finalFormat.bitDepth, finalFormat.sampleKind, output };
    auto stream = file.createStream();
    auto writer = createExportWriter (request.format, options, encoder, request.metadata, request.bitrateKbps, stream);
    if (writer == nullptr)
    {
        stream.reset();  // closed before the file goes
        return failure (MixdownFailureCode::io,
                        "Pass 2: failed to create final writer (bitDepth=" + juce::String (finalFormat.bitDepth) + ").");
    }

    // Dither goes only into 16-bit integer output; 24-bit and float files get the gained samples
    // as they are.
    const bool dither = request.dither && finalFormat.bitDepth == 16 && ! writer->isFloatingPoint();
    // Decibels to an amplitude factor: -20 dB gives 0.1, 0 dB gives 1.
    const auto gain = (float) std::pow (10.0, gainDb / 20.0);
    const juce::int64 totalFrames = reader->lengthInSamples;
    juce::AudioBuffer<float> buffer (2, blockFrames);
    ProgressThrottle progress;
    NormalizePassResult result;

    // An empty intermediate skips the loop and still goes through the close below.
    for (juce::int64 position = 0; position < totalFrames;)
    {
        if (cancel.load())
        {
            writer.reset();
            return failure (MixdownFailureCode::cancelled, "Cancelled.");
        }
        // The last block may be short: 10000 frames go as 4096, 4096 and 1808.
        const auto n = (int) std::min<juce::int64> (totalFrames - position, blockFrames);
        buffer.clear (0, n);
        if (! reader->read (&buffer, 0, n, position, true, true))
        {
            writer.reset();
            return failure (MixdownFailureCode::io, "Pass 2: read failure.");
        }
        buffer.applyGain (0, n, gain);
        auto* left = buffer.getWritePointer (0);
        auto* right = buffer.getWritePointer (1);
        // Metering sits between gain and dither, so the peak shows the gain's effect without the
        // added noise. The dither state belongs to the caller and carries on from block to block.
        meter (left, right, n, result);
        if (dither)
            addTpdfDither (left, right, n, ditherStates);
        if (! writer->writeFromFloatArrays (buffer.getArrayOfReadPointers(), 2, n))
        {
            writer.reset();
            return failure (MixdownFailureCode::io, "Pass 2: writer failed mid-stream.");
        }
        position += n;
        result.framesWritten += n;

        // Halfway through the frames this reports 0.5 * 44 + 46 = 68 percent.
        if (progress.isDue())
            sendMixdownProgress (replies, (double) position / (double) std::max<juce::int64> (totalFrames, 1) * percentSpan
                                              + firstPercent,
                                 passStage);
    }

    sendMixdownProgress (replies, 90.0, passStage);
    // Failing here still deletes the output, because the guard has not been told of success yet.
    if (const auto closed = closeExportWriter (std::move (writer), file, cancel); ! closed.ok)
        return failure (closed.code, closed.error);
    // Derived from the analyser's figures and the gain; the written file is not read again.
    result.measurement = analyser.loudnessWithGain (gainDb);
    // The intermediate must be closed before keepOutput deletes it, as Windows may refuse to
    // delete an open file.
    reader.reset();
    files.keepOutput();
    result.ok = true;
    sendMixdownProgress (replies, 92.0, "finalize");
    return result;
}

} // namespace quorvalen
