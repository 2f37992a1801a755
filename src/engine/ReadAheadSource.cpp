#include "engine/ReadAheadSource.h"
#include "engine/ReadAheadScheduler.h"

#include <juce_events/juce_events.h>
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>
#include <unordered_map>

namespace quorvalen
{
namespace
{
// A published position travels with the generation it belongs to in one
// 64-bit word, so a reader never pairs a position with the wrong generation:
// bits 0..19 a tag of the generation (never 0), bit 20 "the upstream has ended
// here", bits 21..63 the position (at most 2^43 samples, years of audio).
constexpr uint64_t tagMask = (uint64_t (1) << 20) - 1;
constexpr uint64_t endedBit = uint64_t (1) << 20;
constexpr int positionShift = 21;
constexpr int64_t maxPosition = (int64_t (1) << 43) - 1;

uint64_t tagOf (uint64_t generation) noexcept
{
    return (generation - 1) % tagMask + 1;
}

uint64_t pack (int64_t positionSamples, uint64_t generation, bool ended = false) noexcept
{
    const auto position = (uint64_t) std::clamp<int64_t> (positionSamples, 0, maxPosition);
    return (position << positionShift) | (ended ? endedBit : 0) | tagOf (generation);
}

int64_t positionOf (uint64_t word) noexcept { return (int64_t) (word >> positionShift); }
bool isEnded (uint64_t word) noexcept { return (word & endedBit) != 0; }
bool isOfGeneration (uint64_t word, uint64_t generation) noexcept { return (word & tagMask) == tagOf (generation); }

// What a retarget keeps travels in two words tagged with its generation: the
// fill start, and the kept span (bits 8 and up) with how many generations back
// the oldest whose audio it may play lies (bits 0..7, 0: keeps nothing).
constexpr int keptDepthBits = 8;
constexpr uint64_t maxKeptDepth = (1 << keptDepthBits) - 1;

// A cursor request that means "the clock position of the block that takes it".
constexpr int64_t atClockRequest = std::numeric_limits<int64_t>::min();

// The staging buffer holds one chunk's file-rate input: room for a chunk at a
// file rate four times the device rate; faster files render smaller chunks.
constexpr int stagingSamples = ReadAheadSource::chunkSamples * 4;

// The Lagrange interpolator answers for the input sample two behind the
// newest it was fed; priming feeds those two (and two more) before the first
// output, so output position p reads the file at exactly p x speed ratio.
constexpr int resamplerLatencySamples = 2;
static_assert (juce::LagrangeInterpolator::getBaseLatency() == (float) resamplerLatencySamples);
constexpr int resamplerPrimingSamples = 2 * resamplerLatencySamples + 1;

/** How many input samples the interpolator takes to produce `outputs`
    samples, advancing `phase` exactly as it advances its own position. */
int countResamplerInputs (double& phase, double speedRatio, int outputs) noexcept
{
    int inputs = 0;
    for (int i = 0; i < outputs; ++i)
    {
        while (phase >= 1.0)
        {
            ++inputs;
            phase -= 1.0;
        }
        phase += speedRatio;
    }
    return inputs;
}

int64_t ringCapacityFor (int samples)
{
    int64_t capacity = 1;
    while (capacity < samples)
        capacity <<= 1;
    return capacity;
}
} // namespace

struct ReadAheadSource::Buffers
{
    Buffers (int channels, int ringSamples) : ring (channels, ringSamples), staging (channels, stagingSamples) {}

    juce::AudioBuffer<float> ring;
    juce::AudioBuffer<float> staging;  // file-rate input of one chunk
};

namespace
{
/** The buffers of the sources that are not parked, kept for the next source
    to take: a clip nearing the playhead takes what one that has passed gave
    back, and nothing is zero-filled (a ring slot is read only once written
    in its generation). Thread: the read-ahead threads take, any thread but
    audio gives. */
class BufferPool
{
public:
    using Buffers = std::unique_ptr<ReadAheadSource::Buffers>;
    // Kept free beyond this are freed: about 20 MB of stereo rings.
    static constexpr size_t maxKeptPerShape = 128;

    static BufferPool& shared()
    {
        static BufferPool pool;
        return pool;
    }

    Buffers take (int channels)
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            if (auto& free = kept[channels]; ! free.empty())
            {
                auto taken = std::move (free.back());
                free.pop_back();
                return taken;
            }
        }
        return std::make_unique<ReadAheadSource::Buffers> (channels, (int) ringCapacityFor (ReadAheadSource::readAheadSamples
                                                                                            + ReadAheadSource::chunkSamples));
    }

    void give (int channels, Buffers buffers)
    {
        if (buffers == nullptr)
            return;
        const std::lock_guard<std::mutex> guard (lock);
        if (auto& free = kept[channels]; free.size() < maxKeptPerShape)
            free.push_back (std::move (buffers));
        else
            buffers.reset();
    }

private:
    std::mutex lock;
    std::unordered_map<int, std::vector<Buffers>> kept;  // by channel count
};
} // namespace

// The ring holds a chunk beyond the read-ahead, so a chunk rendered while the
// reader sits anywhere in its current block never lands on a slot the reader
// can still read: the filler writes only [end, readable + capacity).
ReadAheadSource::ReadAheadSource (juce::PositionableAudioSource& upstreamSource, int channels, double fileRate,
                                  double deviceRate, PlayClock playClock)
    : upstream (upstreamSource),
      numChannels (std::max (channels, 1)),
      fileRateHz (fileRate > 0.0 ? fileRate : 44100.0),
      clock (playClock),
      deviceRateHz (deviceRate > 0.0 ? deviceRate : fileRateHz),
      parkedWord (pack (0, 1)),
      ringCapacity ((int) ringCapacityFor (readAheadSamples + chunkSamples)),
      ringMask (ringCapacityFor (readAheadSamples + chunkSamples) - 1),
      resamplers ((size_t) numChannels)
{
    upstream.prepareToPlay (stagingSamples, fileRateHz);
}

ReadAheadSource::~ReadAheadSource()
{
    BufferPool::shared().give (numChannels, std::move (buffers));
}

//==============================================================================
namespace
{
thread_local bool positionsOffline = false;
} // namespace

bool PositioningThread::isCurrent() noexcept
{
    return positionsOffline || juce::MessageManager::existsAndIsCurrentThread();
}

PositioningThread::Scope::Scope() noexcept : previous (std::exchange (positionsOffline, true)) {}

PositioningThread::Scope::~Scope()
{
    positionsOffline = previous;
}

//==============================================================================
void ReadAheadSource::retarget (int64_t positionSamples, int keepSamples)
{
    jassert (PositioningThread::isCurrent());
    startGeneration (positionSamples, keepSamples, false);
    if (scheduler != nullptr)
        scheduler->wake();
}

void ReadAheadSource::park (int64_t positionSamples)
{
    jassert (PositioningThread::isCurrent());
    // No wake-up: the audio thread passes a parked source over without the
    // read-ahead, which finds the raised signal within its idle rest and
    // takes the buffers back then. A rebuild parks thousands of clips.
    startGeneration (positionSamples, 0, true);
}

void ReadAheadSource::startGeneration (int64_t positionSamples, int keepSamples, bool parks)
{
    const auto position = std::clamp<int64_t> (positionSamples, 0, maxPosition);
    const auto previous = generation.load (std::memory_order_relaxed);
    const auto next = previous + 1;

    // What the ring holds was rendered under an older generation. When the
    // read-ahead has not started the previous one yet, that audio predates
    // its change too, and may play only as long as that change allowed.
    uint64_t depth = 0;
    int64_t keptUntil = position;
    if (keepSamples > 0 && ! parks)
    {
        depth = 1;
        keptUntil = position + std::min (keepSamples, maxKeepSamples);
        if (lastKeptDepth > 0 && ! isOfGeneration (endWord.load (std::memory_order_acquire), previous))
        {
            depth = std::min<uint64_t> (lastKeptDepth + 1, maxKeptDepth);
            keptUntil = std::min (keptUntil, lastKeptUntil);
        }
    }
    lastKeptDepth = depth;
    lastKeptUntil = keptUntil;
    lastParked = parks;

    // The position and what it keeps first: a filler that sees the new
    // generation reads them (or a later one's, whose data a later generation
    // discards anyway; the kept words tell which).
    fillStartPosition.store (position, std::memory_order_relaxed);
    const auto span = std::max<int64_t> (keptUntil - position, 0);
    keptFromWord.store (pack (position, next), std::memory_order_release);
    keptSpanWord.store (pack ((span << keptDepthBits) | (int64_t) depth, next), std::memory_order_release);
    parkedWord.store (pack (parks ? 1 : 0, next), std::memory_order_release);
    generation.store (next, std::memory_order_seq_cst);

    // After the store: a slice that takes the signal sees the new generation
    // (see ReadAheadScheduler::Page).
    if (const auto* signal = fillSignal.load (std::memory_order_relaxed))
        signal->raise();
}

std::optional<ReadAheadSource::Kept> ReadAheadSource::keptFor (uint64_t forGeneration) const noexcept
{
    const auto from = keptFromWord.load (std::memory_order_acquire);
    const auto span = keptSpanWord.load (std::memory_order_acquire);
    if (! isOfGeneration (from, forGeneration) || ! isOfGeneration (span, forGeneration))
        return std::nullopt;

    Kept kept;
    kept.fromSamples = positionOf (from);
    kept.untilSamples = kept.fromSamples;
    const auto depth = (uint64_t) (positionOf (span) & ((1 << keptDepthBits) - 1));
    if (depth > 0 && depth < forGeneration)
    {
        kept.untilSamples += positionOf (span) >> keptDepthBits;
        kept.oldestGeneration = forGeneration - depth;
    }
    return kept;
}

void ReadAheadSource::requestCursor (int64_t positionSamples)
{
    jassert (PositioningThread::isCurrent());
    postCursorRequest (std::clamp<int64_t> (positionSamples, 0, maxPosition));
}

void ReadAheadSource::requestCursorAtClock()
{
    jassert (PositioningThread::isCurrent());
    postCursorRequest (atClockRequest);
}

void ReadAheadSource::postCursorRequest (int64_t request)
{
    // Two requests in quick succession may reach one block as the later value
    // under the earlier serial; the next block then takes the later one again,
    // so the later request always wins.
    requestedCursor.store (request, std::memory_order_relaxed);
    cursorRequestSerial.fetch_add (1, std::memory_order_release);
}

void ReadAheadSource::setGain (float gain)
{
    JUCE_ASSERT_MESSAGE_THREAD
    targetGain.store (std::isfinite (gain) ? std::clamp (gain, 0.0f, 4.0f) : 0.0f, std::memory_order_relaxed);
}

bool ReadAheadSource::setSoundingFileSpan (SoundingSpan fileSpan)
{
    jassert (PositioningThread::isCurrent());
    return std::exchange (soundingFileSpan, fileSpan) != fileSpan;
}

SoundingSpan ReadAheadSource::getSoundingSpan() const
{
    if (! soundingFileSpan.isBounded())
        return {};
    // Widened to whole device samples on both sides.
    const double toDevice = deviceRateHz.load (std::memory_order_relaxed) / fileRateHz;
    return { (int64_t) std::floor ((double) soundingFileSpan.fromSamples * toDevice),
             (int64_t) std::ceil ((double) soundingFileSpan.toSamples * toDevice) };
}

int64_t ReadAheadSource::readableFrom (uint64_t fillWord) const noexcept
{
    const auto floor = floorWord.load (std::memory_order_acquire);
    const auto begin = positionOf (fillWord);
    return (floor & tagMask) == (fillWord & tagMask) ? std::max (begin, positionOf (floor)) : begin;
}

bool ReadAheadSource::waitUntilPrimed (int wantSamples, int timeoutMs)
{
    const int want = std::clamp (wantSamples, 0, maxPrimeWantSamples);
    if (want == 0)
        return true;

    const auto current = generation.load (std::memory_order_relaxed);
    const double deadlineMs = juce::Time::getMillisecondCounterHiRes() + std::clamp (timeoutMs, 0, maxPrimeWaitMs);
    for (;;)
    {
        const auto end = endWord.load (std::memory_order_acquire);
        if (isOfGeneration (end, current))
        {
            const auto begin = beginWord.load (std::memory_order_relaxed);
            if (isEnded (end) || positionOf (end) - readableFrom (begin) >= want)
                return true;
        }

        const double remainingMs = deadlineMs - juce::Time::getMillisecondCounterHiRes();
        if (remainingMs <= 0.0)
            return false;
        // Auto-reset: a chunk signalled between the check and the wait makes
        // the wait return at once, so no chunk is missed.
        chunkFilled.wait ((int) std::ceil (remainingMs));
    }
}

//==============================================================================
void ReadAheadSource::prepareToPlay (int, double sampleRateHz)
{
    const double previousRateHz = deviceRateHz.load (std::memory_order_relaxed);
    if (! (sampleRateHz > 0.0) || sampleRateHz == previousRateHz)
        return;

    deviceRateHz.store (sampleRateHz, std::memory_order_relaxed);
    const auto start = fillStartPosition.load (std::memory_order_relaxed);
    startGeneration ((int64_t) std::llround ((double) start * sampleRateHz / previousRateHz), 0, lastParked);
    postCursorRequest (atClockRequest);
}

juce::int64 ReadAheadSource::getTotalLength() const
{
    const auto fileSamples = upstream.getTotalLength();
    if (fileSamples <= 0)
        return fileSamples;
    return (juce::int64) std::ceil ((double) fileSamples * deviceRateHz.load (std::memory_order_relaxed) / fileRateHz);
}

//==============================================================================
// The read-ahead side.

bool ReadAheadSource::beginGenerationIfDue()
{
    const auto latest = generation.load (std::memory_order_seq_cst);
    if (latest == fillGeneration)
        return true;

    // The new generation's chunks may land on any slot, so none may be written
    // while a block still reads under an older generation. A block holds the
    // generation it loaded before loading the one it uses (both sequentially
    // consistent, like this load and the one above): if this load finds no
    // block or one holding at least `latest`, every block from now on uses
    // `latest` or later, and a block that has ended made all its reads before
    // the store this load read.
    const auto held = heldGeneration.load (std::memory_order_seq_cst);
    if (held != 0 && held < latest)
        return false;

    // The fill start and what this generation keeps. Words of a later
    // generation mean another retarget is under way: start that one instead,
    // at the next call.
    auto fillStart = fillStartPosition.load (std::memory_order_relaxed);
    Kept kept;
    if (keptFromWord.load (std::memory_order_acquire) != 0)
    {
        const auto published = keptFor (latest);
        if (! published.has_value())
            return false;
        kept = *published;
        fillStart = kept.fromSamples;
    }
    const auto parkWord = parkedWord.load (std::memory_order_acquire);
    if (! isOfGeneration (parkWord, latest))
        return false;
    const bool parks = positionOf (parkWord) != 0;

    const auto previous = fillGeneration;
    fillGeneration = latest;

    if (parks)
    {
        // No block reads the ring any more: those of older generations are
        // over (above), and this one keeps nothing and publishes an empty,
        // ended fill. Silent and primed until the next retarget.
        publishedBuffers.store (nullptr, std::memory_order_release);
        BufferPool::shared().give (numChannels, std::move (buffers));
        unrolledLoop = {};
        writePosition = fillBegin = fillStart;
        upstreamSeekPending = true;
        upstreamEnded = true;
        beginWord.store (pack (fillBegin, fillGeneration), std::memory_order_release);
        publishEnd();
        chunkFilled.signal();
        return true;
    }

    // Buffers taken now hold nothing of an older generation to keep.
    const bool fresh = buffers == nullptr;
    if (fresh)
    {
        buffers = BufferPool::shared().take (numChannels);
        publishedBuffers.store (buffers.get(), std::memory_order_release);
    }
    const bool keeps = ! fresh && kept.untilSamples > kept.fromSamples && previous != 0
                       && previous >= kept.oldestGeneration;

    const double rateHz = deviceRateHz.load (std::memory_order_relaxed);
    speedRatio = fileRateHz / rateHz;
    copiesWithoutResampling = fileRateHz == rateHz;

    // A fill from past the loop end plays on straight, as the clock does
    // there until the transport moves it.
    unrolledLoop = clock.loop != nullptr ? clock.loop->read (rateHz) : LoopWindow::Span {};
    if (fillStart >= unrolledLoop.endSamples)
        unrolledLoop = {};

    if (keeps)
    {
        // The audio the previous fill left from the fill start to the kept
        // end stays, and this generation renders on after it. Nothing below
        // the kept end is written, whatever the audio thread finds (see
        // keptRun): it may be playing that audio already.
        const auto previousReadable = readableFrom (pack (fillBegin, previous));
        const auto keptEnd = std::clamp (writePosition, fillStart, kept.untilSamples);
        startFillAt (keptEnd);
        fillBegin = std::min (std::max (fillStart, previousReadable), keptEnd);
    }
    else
    {
        startFillAt (fillStart);
        fillBegin = writePosition;
    }
    beginWord.store (pack (fillBegin, fillGeneration), std::memory_order_release);
    publishEnd();
    return true;
}

void ReadAheadSource::startFillAt (int64_t positionSamples)
{
    writePosition = positionSamples;
    upstreamSeekPending = true;
    awaitedAtOnce = true;
    upstreamEnded = hasUpstreamEndedAt (positionSamples);
}

int64_t ReadAheadSource::timelineAt (int64_t positionSamples) const noexcept
{
    if (! unrolledLoop.isLoop() || positionSamples < unrolledLoop.endSamples)
        return positionSamples;
    return unrolledLoop.startSamples + (positionSamples - unrolledLoop.endSamples) % unrolledLoop.lengthSamples();
}

int64_t ReadAheadSource::nextWrapAfter (int64_t positionSamples) const noexcept
{
    if (! unrolledLoop.isLoop())
        return std::numeric_limits<int64_t>::max();
    if (positionSamples < unrolledLoop.endSamples)
        return unrolledLoop.endSamples;
    const auto length = unrolledLoop.lengthSamples();
    return unrolledLoop.endSamples + ((positionSamples - unrolledLoop.endSamples) / length + 1) * length;
}

bool ReadAheadSource::hasUpstreamEndedAt (int64_t positionSamples) const
{
    // Looping, the upstream's end is followed by the loop start again.
    const auto totalSamples = upstream.getTotalLength();
    if (totalSamples <= 0 || upstream.isLooping() || unrolledLoop.isLoop())
        return false;
    if (copiesWithoutResampling)
        return positionSamples >= totalSamples;
    // The interpolator reads two input samples either side of the one it answers for.
    const auto filePosition = (int64_t) std::floor ((double) positionSamples * speedRatio);
    return filePosition - resamplerLatencySamples >= totalSamples;
}

void ReadAheadSource::publishEnd()
{
    endWord.store (pack (writePosition, fillGeneration, upstreamEnded), std::memory_order_release);
}

ReadAheadSource::FillNeed ReadAheadSource::getFillNeed()
{
    // Every way out of idle raises the signal: a new generation (retarget,
    // park, rate change), or a block that moves the floor of a fill that has
    // not ended. A generation that ended stays so until the next one.
    if (! beginGenerationIfDue())
        return { FillNeed::State::waiting };
    if (upstreamEnded)
        return { FillNeed::State::idle };

    const auto readable = readableFrom (pack (fillBegin, fillGeneration));
    if (writePosition >= readable + readAheadSamples)
        return { FillNeed::State::idle };
    return { FillNeed::State::fillable, std::max<int64_t> (writePosition - readable, 0) };
}

bool ReadAheadSource::fillChunk()
{
    if (! beginGenerationIfDue() || upstreamEnded)
        return false;

    // A reader that has run past the buffered audio (it starved) needs
    // nothing behind its cursor: continue from there.
    const auto readable = readableFrom (pack (fillBegin, fillGeneration));
    if (writePosition < readable)
    {
        startFillAt (readable);
        publishEnd();
        if (upstreamEnded)
            return true;
    }

    const auto room = readable + readAheadSamples - writePosition;
    if (room <= 0)
        return false;

    const auto renderedUnder = fillGeneration;
    // A chunk ends where the timeline jumps back, so it renders one run of the upstream.
    const int numSamples = (int) std::min<int64_t> (
        { room, nextWrapAfter (writePosition) - writePosition,
          awaitedAtOnce ? std::min (firstChunkSamples, maxChunkSamples()) : maxChunkSamples() });
    renderInto (writePosition, numSamples);

    // A retarget during the render: the chunk may hold audio from before it.
    // Left unpublished, it is never played; the next call starts the new generation.
    if (generation.load (std::memory_order_seq_cst) != renderedUnder)
        return true;

    writePosition += numSamples;
    awaitedAtOnce = false;
    upstreamEnded = hasUpstreamEndedAt (writePosition);
    publishEnd();
    chunkFilled.signal();
    return true;
}

int ReadAheadSource::maxChunkSamples() const noexcept
{
    if (copiesWithoutResampling)
        return chunkSamples;
    // Inputs for n outputs stay below 1 + (n + 1) x ratio (see countResamplerInputs).
    const auto fitting = (int) ((double) (stagingSamples - 2) / speedRatio) - 1;
    return std::clamp (fitting, 1, chunkSamples);
}

void ReadAheadSource::seekUpstream (int64_t positionSamples)
{
    if (copiesWithoutResampling)
    {
        upstream.setNextReadPosition (positionSamples);
        return;
    }

    // Feed the interpolator the file samples around the first output's file
    // position (those before the file's start are silence), then step it to
    // that position's fraction, so the first output lands on it exactly.
    const double filePosition = (double) positionSamples * speedRatio;
    const auto wholeSamples = (int64_t) std::floor (filePosition);
    const double fraction = filePosition - (double) wholeSamples;
    const auto firstInput = wholeSamples - resamplerLatencySamples;
    const int silentInputs = (int) std::clamp<int64_t> (-firstInput, 0, resamplerPrimingSamples);

    auto& staging = buffers->staging;
    staging.clear (0, silentInputs);
    upstream.setNextReadPosition (std::max<int64_t> (firstInput, 0));
    if (silentInputs < resamplerPrimingSamples)
        upstream.getNextAudioBlock (
            juce::AudioSourceChannelInfo (&staging, silentInputs, resamplerPrimingSamples - silentInputs));

    float discarded[resamplerPrimingSamples - 1];
    for (int c = 0; c < numChannels; ++c)
    {
        auto& resampler = resamplers[(size_t) c];
        resampler.reset();
        const float* input = staging.getReadPointer (c);
        resampler.process (1.0, input, discarded, resamplerPrimingSamples - 1);
        resampler.process (fraction, input + resamplerPrimingSamples - 1, discarded, 1);
    }
    resamplerPhase = 1.0;
    countResamplerInputs (resamplerPhase, 1.0, resamplerPrimingSamples - 1);
    countResamplerInputs (resamplerPhase, fraction, 1);
}

void ReadAheadSource::renderInto (int64_t positionSamples, int numSamples)
{
    const auto timeline = timelineAt (positionSamples);
    if (upstreamSeekPending || timeline != upstreamTimeline)
    {
        seekUpstream (timeline);
        upstreamSeekPending = false;
    }
    upstreamTimeline = timeline + numSamples;

    // The ring slots of [position, position + n), in at most two runs.
    auto& ring = buffers->ring;
    auto& staging = buffers->staging;
    const int capacity = ringCapacity;
    const int firstSlot = (int) (positionSamples & ringMask);
    const int firstRun = std::min (numSamples, capacity - firstSlot);
    const int secondRun = numSamples - firstRun;

    if (copiesWithoutResampling)
    {
        upstream.getNextAudioBlock (juce::AudioSourceChannelInfo (&staging, 0, numSamples));
        for (int c = 0; c < numChannels; ++c)
        {
            ring.copyFrom (c, firstSlot, staging, c, 0, firstRun);
            if (secondRun > 0)
                ring.copyFrom (c, 0, staging, c, firstRun, secondRun);
        }
        return;
    }

    const int inputs = countResamplerInputs (resamplerPhase, speedRatio, numSamples);
    if (inputs > 0)
        upstream.getNextAudioBlock (juce::AudioSourceChannelInfo (&staging, 0, inputs));

    for (int c = 0; c < numChannels; ++c)
    {
        auto& resampler = resamplers[(size_t) c];
        const float* input = staging.getReadPointer (c);
        const int used = resampler.process (speedRatio, input, ring.getWritePointer (c, firstSlot), firstRun);
        if (secondRun > 0)
            resampler.process (speedRatio, input + used, ring.getWritePointer (c, 0), secondRun);
    }
}

//==============================================================================
// The audio side.

void ReadAheadSource::takeCursorRequest (int64_t clockPositionSamples) noexcept
{
    const auto serial = cursorRequestSerial.load (std::memory_order_acquire);
    if (serial == seenCursorSerial)
        return;
    seenCursorSerial = serial;
    const auto request = requestedCursor.load (std::memory_order_relaxed);
    if (request != atClockRequest)
    {
        cursor = request;
        return;
    }

    cursor = std::max<int64_t> (clockPositionSamples, 0);
    if (clock.loop == nullptr)
        return;
    // The clock wrapped between the retarget and this block: in this
    // generation's line its position lies one loop length on. (It cannot be
    // behind the fill start otherwise: the clock only moves back when the
    // transport seeks, and a seek retargets.)
    const auto loop = clock.loop->read (deviceRateHz.load (std::memory_order_relaxed));
    const auto fillStart = fillStartPosition.load (std::memory_order_relaxed);
    if (loop.isLoop() && fillStart < loop.endSamples && cursor < fillStart && cursor >= loop.startSamples)
        cursor += loop.lengthSamples();
}

std::pair<int64_t, int64_t> ReadAheadSource::keptRun (uint64_t current, uint64_t end, bool& ended) const noexcept
{
    const std::pair<int64_t, int64_t> none { cursor, cursor };
    const auto kept = keptFor (current);
    if (! kept.has_value() || kept->untilSamples <= kept->fromSamples)
        return none;

    // The ring holds what the generation that published `end` rendered; the
    // current one may play it when that generation is at least the oldest it
    // keeps (tags count modulo their range; generations kept lie close).
    const auto endTag = end & tagMask;
    const auto back = (tagOf (current) + tagMask - endTag) % tagMask;
    if (endTag == 0 || back == 0 || back > current - kept->oldestGeneration)
        return none;

    // Its audio is whole from its fill's begin (or from where the read-ahead
    // has just started the current generation, which is never lower) and from
    // this cursor, which ran on without a jump from the blocks that played
    // before: the filler overwrites slots only below where they read. Nor does
    // it write below the kept end once it starts the current generation.
    const auto begin = beginWord.load (std::memory_order_acquire);
    if ((begin & tagMask) != endTag && ! isOfGeneration (begin, current))
        return none;

    const auto from = std::max ({ cursor, kept->fromSamples, positionOf (begin) });
    const auto to = std::min (positionOf (end), kept->untilSamples);
    ended = isEnded (end) && positionOf (end) <= kept->untilSamples;
    return { from, std::max (from, to) };
}

void ReadAheadSource::catchUpSkippedBlocks (int numSamples) noexcept
{
    if (clock.graphSamples == nullptr)
        return;
    const auto now = clock.graphSamples->load (std::memory_order_relaxed);
    if (graphSamplesFollowing >= 0 && now > graphSamplesFollowing)
    {
        // The graph rendered blocks without this source: it moves on as
        // passSilently would have moved it through them.
        cursor += now - graphSamplesFollowing;
        lastCallEnd = cursor;
        lastGain = targetGain.load (std::memory_order_relaxed);
    }
    graphSamplesFollowing = now + numSamples;
}

void ReadAheadSource::beginCall (int numSamples) noexcept
{
    catchUpSkippedBlocks (numSamples);
    bool blockStart = true;
    if (clock.blockCount != nullptr)
    {
        const auto count = clock.blockCount->load (std::memory_order_relaxed);
        blockStart = count != lastBlockCount;
        lastBlockCount = count;
    }
    if (blockStart)
        takeCursorRequest (clock.positionSamples != nullptr ? clock.positionSamples->load (std::memory_order_relaxed) : 0);
}

bool ReadAheadSource::isParkedNow() const noexcept
{
    // The park word is stored before the generation it belongs to: one of an
    // older generation than the one loaded is never taken for it.
    const auto current = generation.load (std::memory_order_acquire);
    const auto park = parkedWord.load (std::memory_order_acquire);
    return isOfGeneration (park, current) && positionOf (park) != 0;
}

void ReadAheadSource::passSilently (int numSamples) noexcept
{
    // No ring is read, so no generation is held: a retarget meanwhile starts
    // its fill without waiting for this block.
    beginCall (numSamples);
    cursor += numSamples;
    cursorPosition.store (cursor, std::memory_order_relaxed);
    lastCallEnd = cursor;
    lastGain = targetGain.load (std::memory_order_relaxed);
}

bool ReadAheadSource::renderUnlessSilent (const juce::AudioSourceChannelInfo& info)
{
    if (info.buffer == nullptr || info.numSamples <= 0)
        return false;
    if (isParkedNow())
    {
        passSilently (info.numSamples);
        return false;
    }
    getNextAudioBlock (info);
    return true;
}

void ReadAheadSource::passUnheard (int numSamples) noexcept
{
    if (numSamples <= 0)
        return;
    if (isParkedNow())
    {
        passSilently (numSamples);
        return;
    }

    // No ring is read, so no generation is held; the floor is stamped with
    // the generation it releases, as a block that read would stamp it.
    const auto current = generation.load (std::memory_order_seq_cst);
    beginCall (numSamples);
    if (current != floorGeneration)
    {
        floorGeneration = current;
        floorPosition = 0;
    }
    cursor += numSamples;
    floorPosition = std::max (floorPosition, cursor);
    floorWord.store (pack (floorPosition, current), std::memory_order_release);
    cursorPosition.store (cursor, std::memory_order_relaxed);
    lastCallEnd = cursor;
    lastGain = targetGain.load (std::memory_order_relaxed);

    // The floor moved: a fill that stopped full (or far behind) goes on from it.
    const auto end = endWord.load (std::memory_order_acquire);
    if (isOfGeneration (end, current) && ! isEnded (end))
        if (const auto* signal = fillSignal.load (std::memory_order_acquire))
            signal->raise();
}

void ReadAheadSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    if (info.buffer == nullptr || info.numSamples <= 0)
        return;

    const int numSamples = info.numSamples;
    auto& output = *info.buffer;

    // Hold a generation, then load the one to play (see beginGenerationIfDue).
    heldGeneration.store (generation.load (std::memory_order_seq_cst), std::memory_order_seq_cst);
    const auto current = generation.load (std::memory_order_seq_cst);

    beginCall (numSamples);
    const bool cursorRunsOn = cursor == lastCallEnd;

    if (current != floorGeneration)
    {
        floorGeneration = current;
        floorPosition = 0;
    }

    // [ringFrom, ringTo) of the block comes from the ring; from ringTo on it
    // is silence, which is right only where the upstream has ended.
    int ringFrom = numSamples, ringTo = numSamples;
    bool covered = false;
    const auto end = endWord.load (std::memory_order_acquire);
    if (isOfGeneration (end, current))
    {
        const auto from = std::max (positionOf (beginWord.load (std::memory_order_relaxed)), floorPosition);
        ringFrom = (int) std::clamp<int64_t> (from - cursor, 0, numSamples);
        ringTo = (int) std::clamp<int64_t> (positionOf (end) - cursor, ringFrom, numSamples);
        covered = ringFrom == 0 && (ringTo == numSamples || isEnded (end));
    }
    else if (cursorRunsOn)
    {
        bool ended = false;
        const auto [from, to] = keptRun (current, end, ended);
        ringFrom = (int) std::clamp<int64_t> (from - cursor, 0, numSamples);
        ringTo = (int) std::clamp<int64_t> (to - cursor, ringFrom, numSamples);
        covered = ringFrom == 0 && (ringTo == numSamples || ended);
    }

    // Raw pointers into the ring: its buffer methods would read the
    // "is clear" flag that the filler's writes update. Buffers are published
    // before any end that lets a block read them, and not taken back while
    // a block of a generation that may read them runs.
    const auto* published = publishedBuffers.load (std::memory_order_acquire);
    if (published == nullptr)
        ringTo = ringFrom;
    const int capacity = ringCapacity;
    const int copied = std::min (numChannels, output.getNumChannels());
    for (int c = 0; c < output.getNumChannels(); ++c)
    {
        if (c >= copied || ringTo == ringFrom)
        {
            output.clear (c, info.startSample, numSamples);
            continue;
        }

        float* destination = output.getWritePointer (c, info.startSample);
        const float* source = published->ring.getReadPointer (c);
        juce::FloatVectorOperations::clear (destination, ringFrom);
        for (int done = ringFrom; done < ringTo;)
        {
            const int slot = (int) ((cursor + done) & ringMask);
            const int run = std::min (ringTo - done, capacity - slot);
            juce::FloatVectorOperations::copy (destination + done, source + slot, run);
            done += run;
        }
        juce::FloatVectorOperations::clear (destination + ringTo, numSamples - ringTo);
    }

    // A ramp takes the click out of a change mid-stream. Before the first
    // block nothing was heard at any other gain: a ramp from unity there
    // would be a swell (or a dip) over the clip's first block.
    const float gain = targetGain.load (std::memory_order_relaxed);
    const float fromGain = gainSounded ? lastGain : gain;
    if (gain != 1.0f || fromGain != 1.0f)
        for (int c = 0; c < copied; ++c)
            output.applyGainRamp (c, info.startSample, numSamples, fromGain, gain);
    lastGain = gain;
    gainSounded = true;

    if (ringTo > ringFrom)
        soundingBlocks.store (soundingBlocks.load (std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (! covered)
    {
        starvations.fetch_add (1, std::memory_order_relaxed);
        if (clock.sharedStarvations != nullptr)
            clock.sharedStarvations->fetch_add (1, std::memory_order_relaxed);
    }

    // What this block read is released: the filler may overwrite it from the
    // store below on. Reads behind this point in this generation are refused.
    cursor += numSamples;
    floorPosition = std::max (floorPosition, cursor);
    floorWord.store (pack (floorPosition, current), std::memory_order_release);
    cursorPosition.store (cursor, std::memory_order_relaxed);
    lastCallEnd = cursor;
    heldGeneration.store (0, std::memory_order_seq_cst);

    // Room in a fill that goes on: the scheduler may have dropped the source
    // as full. Raised after the floor store, so the slice that takes the
    // signal sees the room. A parked or ended fill gains nothing from it.
    if (isOfGeneration (end, current) && ! isEnded (end))
        if (const auto* signal = fillSignal.load (std::memory_order_acquire))
            signal->raise();
}

} // namespace quorvalen
