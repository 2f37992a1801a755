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

/** A stem written as its ranges become final. The run's worker brings each
    range back to the source's scale and adds it to the sum; packing and
    writing the file (and "other"'s beside the last stem) then run on threads
    of the file's own, so the files of a run go to disk side by side and the
    last stem's two files do not wait for each other, their flushes included. */
struct StemFiles::Streamed
{
    StemResultFile file;
    int place = 0, restPlace = 0;  // in the order of delivery
    std::optional<Summing> summing;  // when the stems are summed
    std::shared_ptr<juce::AudioBuffer<float>> stem;  // sized before it is handed over, and not touched as an object again
    float* channels[2] {};
    std::unique_ptr<StemWavStream> stream;
    std::optional<StemResultFile> restFile;
    std::unique_ptr<StemWavStream> restStream;
    juce::AudioBuffer<float> restPiece;  // the rest writer's
    Clock::duration writing {}, restWriting {};  // each writer's time on its file, for the timing lines
    // Last: gone first, so no write outlives the file or samples it uses.
    StemWorker writer;
    std::unique_ptr<StemWorker> restWriter;
};

StemFiles::StemFiles (const juce::AudioBuffer<float>& normalisedMixture, MixtureStatistics statisticsToUse, bool withResidual,
                      juce::String jobIdToLog)
    : mixture (normalisedMixture), statistics (statisticsToUse), jobId (std::move (jobIdToLog))
{
    if (withResidual)
    {
        // Not cleared: the first stem summed is added to nothing (summing
        // starts); clearing megabytes first would be a pass for nothing.
        sum.setSize (2, mixture.getNumSamples());
        adviseHugePages (sum);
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
    streamed->place = nextPlace++;
    if (sumChannels[0] != nullptr)
        streamed->summing = nextSumming();
    streamed->stem = std::move (normalisedStem);
    jassert (streamed->stem->getNumChannels() == 2 && streamed->stem->getNumSamples() == mixture.getNumSamples());
    for (int channel = 0; channel < 2; ++channel)
        streamed->channels[channel] = streamed->stem->getWritePointer (channel);
    streamed->stream = std::make_unique<StemWavStream> (juce::File (file.filePath));
    if (restAlongside)
    {
        startSumIfNone();
        streamed->restFile = restAlongside;
        streamed->restPlace = nextPlace++;
        streamed->restStream = std::make_unique<StemWavStream> (juce::File (restAlongside->filePath));
        streamed->restWriter = std::make_unique<StemWorker>();
    }
    streams.push_back (streamed);  // kept until every write is done: its writers' tasks hold it by pointer
    return streamed;
}

void StemFiles::appendStreamed (const std::shared_ptr<Streamed>& streamed, int from, int to)
{
    worker.post ([this, stem = streamed.get(), from, to]
    {
        for (int channel = 0; channel < 2; ++channel)
            denormaliseSamples (stem->channels[channel] + from, to - from, statistics);
        if (stem->summing)
            addToSum (stem->channels, from, to, *stem->summing);
        // The range is final in the stem and, the last stem's being added,
        // in the sum: the writers read them from here on, this worker no more.
        stem->writer.post ([stem, from, to]
        {
            const auto start = Clock::now();
            writeInPieces (stem->writer, *stem->stream, stem->channels[0] + from, stem->channels[1] + from, to - from);
            stem->writing += Clock::now() - start;
        });
        if (stem->restWriter != nullptr)
            stem->restWriter->post ([this, stem, from, to]
            {
                const auto start = Clock::now();
                auto& piece = stem->restPiece;
                piece.setSize (2, to - from, false, false, true);
                restInto (from, to, piece.getWritePointer (0), piece.getWritePointer (1));
                writeInPieces (*stem->restWriter, *stem->restStream, piece.getReadPointer (0), piece.getReadPointer (1), to - from);
                stem->restWriting += Clock::now() - start;
            });
    });
}

void StemFiles::endStreamed (const std::shared_ptr<Streamed>& streamed)
{
    // Through the worker, behind the ranges it hands on.
    worker.post ([this, stem = streamed.get()]
    {
        stem->writer.post ([this, stem]
        {
            const auto start = Clock::now();
            stem->stream->finish();
            finished (stem->place, stem->file);
            // Nothing reads the stem's samples any more (the worker handed
            // this writer its last range before this): its megabytes go now,
            // not with the run's last file.
            stem->stem.reset();
            stem->writing += Clock::now() - start;
            logStemStep (jobId, "write-wav", Clock::now() - stem->writing, "stem=" + stem->file.stem + " streamed");
        });
        if (stem->restWriter != nullptr)
            stem->restWriter->post ([this, stem]
            {
                const auto start = Clock::now();
                stem->restStream->finish();
                finished (stem->restPlace, *stem->restFile);
                stem->restWriting += Clock::now() - start;
                logStemStep (jobId, "write-wav", Clock::now() - stem->restWriting, "stem=" + stem->restFile->stem + " streamed");
            });
    });
}

void StemFiles::writeWhole (const StemResultFile& file, std::shared_ptr<juce::AudioBuffer<float>> stem, bool summed)
{
    const auto summing = summed ? std::optional<Summing> (nextSumming()) : std::nullopt;
    worker.post ([this, file, place = nextPlace++, stem = std::move (stem), summing]
    {
        const auto start = Clock::now();
        if (summing)
            addToSum (stem->getArrayOfReadPointers(), 0, stem->getNumSamples(), *summing);
        StemWavStream stream (juce::File (file.filePath));
        writeInPieces (worker, stream, stem->getReadPointer (0), stem->getReadPointer (1), stem->getNumSamples());
        stream.finish();
        finished (place, file);
        logStemStep (jobId, "write-wav", start, "stem=" + file.stem);
    });
}

void StemFiles::addToSumNow (const juce::AudioBuffer<float>& stem)
{
    const auto summing = nextSumming();
    worker.waitUntilIdle();
    addToSum (stem.getArrayOfReadPointers(), 0, stem.getNumSamples(), summing);
}

juce::AudioBuffer<float> StemFiles::restNow()
{
    startSumIfNone();
    worker.waitUntilIdle();
    juce::AudioBuffer<float> rest (2, mixture.getNumSamples());
    adviseHugePages (rest);
    restInto (0, mixture.getNumSamples(), rest.getWritePointer (0), rest.getWritePointer (1));
    return rest;
}

void StemFiles::writeRest (const StemResultFile& file)
{
    startSumIfNone();
    worker.post ([this, file, place = nextPlace++]
    {
        const auto start = Clock::now();
        StemWavStream stream (juce::File (file.filePath));
        juce::AudioBuffer<float> piece (2, std::min (framesPerPiece, mixture.getNumSamples()));
        for (int from = 0; from < mixture.getNumSamples(); from += piece.getNumSamples())
        {
            const int to = std::min (mixture.getNumSamples(), from + piece.getNumSamples());
            restInto (from, to, piece.getWritePointer (0), piece.getWritePointer (1));
            writeInPieces (worker, stream, piece.getReadPointer (0), piece.getReadPointer (1), to - from);
        }
        stream.finish();
        finished (place, file);
        logStemStep (jobId, "write-wav", start, "stem=" + file.stem);
    });
}

void StemFiles::deliver (const StemPartialCallback& report)
{
    try
    {
        rethrowWriteFailure();
    }
    catch (...)
    {
        // What was finished before a failure is on disk and reported, as it
        // would have been had the failure come later.
        handOver (report, Order::asFinished);
        throw;
    }
    handOver (report, Order::asGiven);
}

void StemFiles::rethrowWriteFailure()
{
    worker.rethrowFailure();
    for (const auto& stream : streams)
    {
        stream->writer.rethrowFailure();
        if (stream->restWriter != nullptr)
            stream->restWriter->rethrowFailure();
    }
}

void StemFiles::handOver (const StemPartialCallback& report, Order order)
{
    std::vector<StemResultFile> files;
    {
        const std::scoped_lock lock (finishedLock);
        for (auto next = finishedFiles.begin(); next != finishedFiles.end();)
        {
            if (order == Order::asGiven && next->first != delivered)
                break;
            files.push_back (next->second);
            delivered = next->first + 1;
            next = finishedFiles.erase (next);
        }
    }
    for (const auto& file : files)
        report (file);
}

void StemFiles::finish (const StemPartialCallback& report)
{
    try
    {
        // The worker first: it hands the writers their last tasks.
        worker.waitUntilIdle();
        for (const auto& stream : streams)
        {
            stream->writer.waitUntilIdle();
            if (stream->restWriter != nullptr)
                stream->restWriter->waitUntilIdle();
        }
    }
    catch (...)
    {
        deliver (report);
        throw;
    }
    deliver (report);
}

void StemFiles::abandon (const StemPartialCallback& report)
{
    // The worker first: a task of its own may still hand a writer a range.
    worker.stop();
    for (const auto& stream : streams)
    {
        stream->writer.stop();
        if (stream->restWriter != nullptr)
            stream->restWriter->stop();
    }
    handOver (report, Order::asFinished);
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

StemFiles::Summing StemFiles::nextSumming()
{
    return std::exchange (sumStarted, true) ? Summing::add : Summing::start;
}

void StemFiles::startSumIfNone()
{
    if (sumStarted)
        return;
    worker.waitUntilIdle();
    sum.clear();
    sumStarted = true;
}

void StemFiles::addToSum (const float* const* stem, int from, int to, Summing summing)
{
    for (int channel = 0; channel < 2; ++channel)
    {
        if (summing == Summing::start)
            // 0 + x, bit for bit, as the sum of a cleared buffer would be (+0 where x is -0).
            juce::FloatVectorOperations::add (sumChannels[channel] + from, stem[channel] + from, 0.0f, to - from);
        else
            juce::FloatVectorOperations::add (sumChannels[channel] + from, stem[channel] + from, to - from);
    }
}

void StemFiles::writeInPieces (const StemWorker& writer, StemWavStream& stream, const float* left, const float* right, int count)
{
    for (int done = 0; done < count; done += framesPerPiece)
    {
        if (writer.shouldStop())
            throw StemSeparationError (StemFailureCode::cancelled, "Cancelled");
        const int frames = std::min (framesPerPiece, count - done);
        stream.append (left + done, right + done, frames);
    }
}

void StemFiles::finished (int place, const StemResultFile& file)
{
    const std::scoped_lock lock (finishedLock);
    finishedFiles.emplace (place, file);
}

} // namespace quorvalen
