#pragma once

#include "stems/StemRecords.h"
#include "stems/StemSource.h"
#include "stems/StemWorker.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvalen
{

class StemWavStream;

/** Where one run's stems go to disk: on a worker of the run's own, beside
    the separation of the next stem, or, for a stem handed over as its
    segments finish, beside its own later segments, so little of the writing
    (packing, the disk, the flush) is left once the last model run ends.
    It also keeps the sum of the separated stems when "other" is the rest of
    the mixture, and writes that rest as the last contributor's samples come.
    Finished files are handed to the job's thread in the order the stems
    were given. Destroying it drops the writes not yet started and ends the
    running one early; a stem not finished leaves no file.
    Thread: the job's (and the segments' helper for appendStreamed); the
    writes on the worker's. */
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

private:
    void restInto (int from, int to, float* left, float* right) const;
    void addToSum (const float* const* stem, int from, int to);
    void writeInPieces (StemWavStream& stream, const float* left, const float* right, int count) const;
    void finished (const StemResultFile& file);

    const juce::AudioBuffer<float>& mixture;
    const MixtureStatistics statistics;
    const juce::String jobId;  // for the timing lines
    juce::AudioBuffer<float> sum;  // the stems in the source's scale, when summed
    float* sumChannels[2] {};      // its samples: touched by the worker, or here when it is idle
    std::mutex finishedLock;
    std::vector<StemResultFile> finishedFiles;
    StemWorker worker;  // last: gone first, so no write outlives what it reads
};

} // namespace quorvalen
