#pragma once

#include "stems/StemRecords.h"
#include "stems/StemSource.h"
#include "stems/StemWorker.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvalen
{

class StemWavStream;

/** Where one run's stems go to disk: on a worker of the run's own, beside
    the separation of the next stem, or, for a stem handed over as its
    segments finish, beside its own later segments (each such file on a
    writer thread of its own), so little of the writing (packing, the disk,
    the flush) is left once the last model run ends. It also keeps the sum
    of the separated stems when "other" is the rest of the mixture, and
    writes that rest as the last contributor's samples come. Finished files
    are handed to the job's thread in the order the stems were given (after
    a failure: every one finished). Destroying it drops the writes not yet
    started and ends the running ones early; a stem not finished leaves no
    file. Thread: the job's (and the segments' helper for appendStreamed);
    the writes on the worker's and the writers'. */
class StemFiles
{
public:
    /** `normalisedMixture` outlives this; `withResidual`: "other" is the rest
        of the mixture, so the stems handed over are summed. */
    StemFiles (const juce::AudioBuffer<float>& normalisedMixture, MixtureStatistics statistics, bool withResidual,
               juce::String jobId);
    ~StemFiles();

    /** A stem written as its samples become final, from the normalised
        scale (brought back to the source's scale here). With `restAlongside`
        (the last stem of the sum) "other" is written with it, range by range. */
    struct Streamed;
    std::shared_ptr<Streamed> beginStreamed (const StemResultFile& file, std::shared_ptr<juce::AudioBuffer<float>> normalisedStem,
                                             std::optional<StemResultFile> restAlongside);
    /** Samples [from, to) of the stem are final. Thread: any one at a time. */
    void appendStreamed (const std::shared_ptr<Streamed>& stem, int from, int to);
    /** Every sample was appended: the files are finished. */
    void endStreamed (const std::shared_ptr<Streamed>& stem);

    /** A whole stem in the source's scale, added to the sum first when
        `summed` (and no clean-up has changed it since). */
    void writeWhole (const StemResultFile& file, std::shared_ptr<juce::AudioBuffer<float>> stem, bool summed);
    /** Adds the stem to the sum on this thread, once the writes before it
        are done: for a stem the job changes next (its clean-up). */
    void addToSumNow (const juce::AudioBuffer<float>& stem);
    /** "other" as the rest of the mixture, once the writes before it are done. */
    juce::AudioBuffer<float> restNow();
    /** "other" as the rest, computed and written on the worker. */
    void writeRest (const StemResultFile& file);

    /** Hands the finished files to `report`; throws a write's failure. */
    void deliver (const StemPartialCallback& report);
    /** Waits for every write, then delivers. */
    void finish (const StemPartialCallback& report);
    /** After the run failed: ends the writes still going (a stem not
        finished leaves no file), then hands every file that was finished to
        `report`, so each stem on disk is reported once, whatever failed. */
    void abandon (const StemPartialCallback& report);

private:
    void restInto (int from, int to, float* left, float* right) const;
    /** How a stem goes into the sum: the first starts it, the others add to it. */
    enum class Summing
    {
        start,
        add
    };
    /** The next stem summed, in the order the job gives them. Thread: the job's. */
    Summing nextSumming();
    /** A rest needs the sum: zero when no stem has started it. Thread: the job's. */
    void startSumIfNone();
    void addToSum (const float* const* stem, int from, int to, Summing summing);
    /** On `writer`'s thread, whose stop flag ends it early. */
    static void writeInPieces (const StemWorker& writer, StemWavStream& stream, const float* left, const float* right, int count);
    void finished (int place, const StemResultFile& file);
    /** The first failure of the worker or a writer. */
    void rethrowWriteFailure();
    enum class Order
    {
        asGiven,     // the files in the order they were given, up to the first not yet finished
        asFinished,  // every finished file: after a failure, the files after it may be done too
    };
    void handOver (const StemPartialCallback& report, Order order);

    const juce::AudioBuffer<float>& mixture;
    const MixtureStatistics statistics;
    const juce::String jobId;  // for the timing lines
    juce::AudioBuffer<float> sum;  // the stems in the source's scale, when summed
    bool sumStarted = false;       // the job's thread's: a stem was given to the sum
    float* sumChannels[2] {};      // its samples: written by the worker, or here when it is idle; a rest writer reads the ranges the last stem completed
    int nextPlace = 0;  // the job's thread's
    std::mutex finishedLock;
    std::map<int, StemResultFile> finishedFiles;  // by place; guarded by finishedLock
    int delivered = 0;                            // the places below it are handed over; guarded by finishedLock
    std::vector<std::shared_ptr<Streamed>> streams;  // every streamed stem of the run, each with its writers
    StemWorker worker;  // last: gone first, so it hands no streamed stem anything more and no write outlives what it reads
};

} // namespace quorvalen
