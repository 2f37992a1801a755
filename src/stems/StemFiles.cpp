#include "stems/StemFiles.h"

#include "stems/HugePages.h"
#include "stems/OnnxRuntime.h"
#include "stems/StemWavWriter.h"

#include <chrono>

namespace quorvalen
{
namespace
{
using Clock = std::chrono::steady_clock;

// A long stem is packed and written in pieces of this many frames, with a
// look at the stop flag between them: a cancelled job never waits for the
// whole of a forty-minute file.
constexpr int framesPerPiece = 1 << 18;
} // namespace

struct StemFiles::Streamed
{
    StemResultFile file;
    std::shared_ptr<juce::AudioBuffer<float>> stem;  // sized before it is handed over, and not touched as an object again
    float* channels[2] {};
    std::unique_ptr<StemWavStream> stream;
    std::optional<StemResultFile> restFile;
    std::unique_ptr<StemWavStream> restStream;
    juce::AudioBuffer<float> restPiece;
    Clock::duration writing {};  // the worker's time on this stem, for its timing line
};

StemFiles::StemFiles (const juce::AudioBuffer<float>& normalisedMixture, MixtureStatistics statisticsToUse, bool withResidual,
                      juce::String jobIdToLog)
    : mixture (normalisedMixture), statistics (statisticsToUse), jobId (std::move (jobIdToLog))
{
    if (withResidual)
    {
        sum.setSize (2, mixture.getNumSamples());
        adviseHugePages (sum);
        sum.clear();
        for (int channel = 0; channel < 2; ++channel)
            sumChannels[channel] = sum.getWritePointer (channel);
    }
}

StemFiles::~StemFiles() = default;

std::shared_ptr<StemFiles::Streamed> StemFiles::beginStreamed (const StemResultFile& file,
                                                                std::shared_ptr<juce::AudioBuffer<float>> normalisedStem,
                                                                std::optional<StemResultFile> restAlongside)
{
    auto streamed = std::make_shared<Streamed>();
    streamed->file = file;
    streamed->stem = std::move (normalisedStem);
    jassert (streamed->stem->getNumChannels() == 2 && streamed->stem->getNumSamples() == mixture.getNumSamples());
    for (int channel = 0; channel < 2; ++channel)
        streamed->channels[channel] = streamed->stem->getWritePointer (channel);
    streamed->stream = std::make_unique<StemWavStream> (juce::File (file.filePath));
    if (restAlongside)
    {
        streamed->restFile = restAlongside;
        streamed->restStream = std::make_unique<StemWavStream> (juce::File (restAlongside->filePath));
    }
    return streamed;
}

void StemFiles::appendStreamed (const std::shared_ptr<Streamed>& streamed, int from, int to)
{
    worker.post ([this, streamed, from, to]
    {
        const auto start = Clock::now();
        float* const* stem = streamed->channels;
        for (int channel = 0; channel < 2; ++channel)
            denormaliseSamples (stem[channel] + from, to - from, statistics);
        if (sumChannels[0] != nullptr)
            addToSum (stem, from, to);
        writeInPieces (*streamed->stream, stem[0] + from, stem[1] + from, to - from);
        if (streamed->restStream != nullptr)
        {
            auto& piece = streamed->restPiece;
            piece.setSize (2, to - from, false, false, true);
            restInto (from, to, piece.getWritePointer (0), piece.getWritePointer (1));
            writeInPieces (*streamed->restStream, piece.getReadPointer (0), piece.getReadPointer (1), to - from);
        }
        streamed->writing += Clock::now() - start;
    });
}

void StemFiles::endStreamed (const std::shared_ptr<Streamed>& streamed)
{
    worker.post ([this, streamed]
    {
        const auto start = Clock::now();
        streamed->stream->finish();
        finished (streamed->file);
        if (streamed->restStream != nullptr)
        {
            streamed->restStream->finish();
            finished (*streamed->restFile);
        }
        streamed->writing += Clock::now() - start;
        logStemStep (jobId, "write-wav", Clock::now() - streamed->writing, "stem=" + streamed->file.stem + " streamed");
    });
}

void StemFiles::writeWhole (const StemResultFile& file, std::shared_ptr<juce::AudioBuffer<float>> stem, bool summed)
{
    worker.post ([this, file, stem = std::move (stem), summed]
    {
        const auto start = Clock::now();
        if (summed)
            addToSum (stem->getArrayOfReadPointers(), 0, stem->getNumSamples());
        StemWavStream stream (juce::File (file.filePath));
        writeInPieces (stream, stem->getReadPointer (0), stem->getReadPointer (1), stem->getNumSamples());
        stream.finish();
        finished (file);
        logStemStep (jobId, "write-wav", start, "stem=" + file.stem);
    });
}

void StemFiles::addToSumNow (const juce::AudioBuffer<float>& stem)
{
    worker.waitUntilIdle();
    addToSum (stem.getArrayOfReadPointers(), 0, stem.getNumSamples());
}

juce::AudioBuffer<float> StemFiles::restNow()
{
    worker.waitUntilIdle();
    juce::AudioBuffer<float> rest (2, mixture.getNumSamples());
    adviseHugePages (rest);
    restInto (0, mixture.getNumSamples(), rest.getWritePointer (0), rest.getWritePointer (1));
    return rest;
}

void StemFiles::writeRest (const StemResultFile& file)
{
    worker.post ([this, file]
    {
        const auto start = Clock::now();
        StemWavStream stream (juce::File (file.filePath));
        juce::AudioBuffer<float> piece (2, std::min (framesPerPiece, mixture.getNumSamples()));
        for (int from = 0; from < mixture.getNumSamples(); from += piece.getNumSamples())
        {
            const int to = std::min (mixture.getNumSamples(), from + piece.getNumSamples());
            restInto (from, to, piece.getWritePointer (0), piece.getWritePointer (1));
            writeInPieces (stream, piece.getReadPointer (0), piece.getReadPointer (1), to - from);
        }
        stream.finish();
        finished (file);
        logStemStep (jobId, "write-wav", start, "stem=" + file.stem);
    });
}

void StemFiles::deliver (const StemPartialCallback& report)
{
    std::vector<StemResultFile> files;
    {
        const std::scoped_lock lock (finishedLock);
        files.swap (finishedFiles);
    }
    // What was finished before a failure is on disk and reported, as it
    // would have been had the failure come later.
    for (const auto& file : files)
        report (file);
    worker.rethrowFailure();
}

void StemFiles::finish (const StemPartialCallback& report)
{
    try
    {
        worker.waitUntilIdle();
    }
    catch (...)
    {
        deliver (report);
        throw;
    }
    deliver (report);
}

void StemFiles::restInto (int from, int to, float* left, float* right) const
{
    // The same steps as the stems': back to the source's scale, then less the sum.
    float* const out[] = { left, right };
    for (int channel = 0; channel < 2; ++channel)
    {
        const float* normalised = mixture.getReadPointer (channel, from);
        const float* summed = sumChannels[channel] + from;
        float* rest = out[channel];
        for (int i = 0; i < to - from; ++i)
            rest[i] = statistics.std * normalised[i] + statistics.mean;
        for (int i = 0; i < to - from; ++i)
            rest[i] -= summed[i];
    }
}

void StemFiles::addToSum (const float* const* stem, int from, int to)
{
    for (int channel = 0; channel < 2; ++channel)
        juce::FloatVectorOperations::add (sumChannels[channel] + from, stem[channel] + from, to - from);
}

void StemFiles::writeInPieces (StemWavStream& stream, const float* left, const float* right, int count) const
{
    for (int done = 0; done < count; done += framesPerPiece)
    {
        if (worker.shouldStop())
            throw StemSeparationError (StemFailureCode::cancelled, "Cancelled");
        const int frames = std::min (framesPerPiece, count - done);
        stream.append (left + done, right + done, frames);
    }
}

void StemFiles::finished (const StemResultFile& file)
{
    const std::scoped_lock lock (finishedLock);
    finishedFiles.push_back (file);
}

} // namespace quorvalen
