#include "engine/ReadAheadScheduler.h"
#include "engine/ReadAheadSource.h"

#include <juce_events/juce_events.h>
#include <algorithm>
#include <limits>
#include <stdexcept>

namespace quorvalen
{
namespace
{
constexpr int bitsPerWord = 64;
} // namespace

/** Slots of a page: the sources' pointers and their signal bits.

    Raising and listing. A signal sets its bit in the word, then the page's
    flag (when the bit was clear: a bit found set is still to be flagged by
    whoever set it, or is collected by a slice that already passed the flag
    and has yet to take the word). A slice clears the flag, then takes the
    words. Every one of these is sequentially consistent, and the words are
    only ever changed by read-modify-writes: a slice that takes a bit
    synchronises with every raise whose bit it took, so it sees the change
    made before the raise (the generation a retarget stored, the floor a
    block published); a raise that comes after the slice took the word
    leaves its bit for the next slice. So a source a slice finds with
    nothing to do and drops is listed again by the first change after
    that, by the next slice. */
struct ReadAheadScheduler::Page
{
    static constexpr int wordsPerPage = slotsPerPage / bitsPerWord;

    explicit Page (int index)
    {
        for (int i = 0; i < slotsPerPage; ++i)
        {
            auto& signal = signals[(size_t) i];
            signal.word = &raised[(size_t) (i / bitsPerWord)];
            signal.pageRaised = &anyRaised;
            signal.mask = uint64_t (1) << (i % bitsPerWord);
            signal.slot = (uint32_t) (index * slotsPerPage + i);
        }
    }

    std::array<std::atomic<ReadAheadSource*>, slotsPerPage> sources {};  // null: free
    std::array<ReadAheadSignal, slotsPerPage> signals;  // fixed once made
    std::array<std::atomic<uint64_t>, wordsPerPage> raised {};
    std::atomic<bool> anyRaised { false };
    std::array<bool, slotsPerPage> isListed {};  // read-ahead thread only
};

void ReadAheadSignal::raise() const noexcept
{
    if ((word->fetch_or (mask, std::memory_order_seq_cst) & mask) == 0)
        pageRaised->store (true, std::memory_order_seq_cst);
}

//==============================================================================
ReadAheadScheduler::ReadAheadScheduler (juce::TimeSliceThread& threadToUse, int idleWait)
    : thread (threadToUse), idleWaitMs (std::max (idleWait, 0))
{
    thread.addTimeSliceClient (this);
}

ReadAheadScheduler::~ReadAheadScheduler()
{
    thread.removeTimeSliceClient (this);
    for (auto& page : ownedPages)
        for (auto& slot : page->sources)
            if (auto* source = slot.load (std::memory_order_relaxed))
                source->setScheduler (nullptr, nullptr);
}

bool ReadAheadScheduler::ownsSignal (const ReadAheadSignal* signal) const noexcept
{
    if (signal == nullptr || signal->slot >= (size_t) ownedPages.size() * slotsPerPage)
        return false;
    return &ownedPages[signal->slot / slotsPerPage]->signals[signal->slot % slotsPerPage] == signal;
}

void ReadAheadScheduler::addSource (ReadAheadSource& source)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (ownsSignal (source.getFillSignal()))
        return;

    if (freeSlots.empty())
    {
        const auto index = (int) ownedPages.size();
        if (index == maxPages)
            throw std::length_error ("the read-ahead holds " + std::to_string (maxSources) + " sources already");
        ownedPages.push_back (std::make_unique<Page> (index));
        pages[(size_t) index].store (ownedPages.back().get(), std::memory_order_relaxed);
        pageCount.store (index + 1, std::memory_order_release);
        // Taken from the back: the page's first slot first.
        for (int i = slotsPerPage - 1; i >= 0; --i)
            freeSlots.push_back ((uint32_t) (index * slotsPerPage + i));
    }

    const auto slot = freeSlots.back();
    freeSlots.pop_back();
    auto& page = *ownedPages[slot / slotsPerPage];
    const auto& signal = page.signals[slot % slotsPerPage];
    page.sources[slot % slotsPerPage].store (&source, std::memory_order_seq_cst);
    source.setScheduler (this, &signal);
    // Its first generation is still to start.
    signal.raise();
}

void ReadAheadScheduler::removeSource (ReadAheadSource& source)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto* signal = source.getFillSignal();
    if (! ownsSignal (signal))
        return;

    const auto slot = signal->slot;
    source.setScheduler (nullptr, nullptr);
    // The slot's pointer is the root a slice reaches the source through:
    // clear it, then start a generation, so what the caller retires next
    // waits only for slices that began before the clear (a slice loads
    // slots sequentially consistent after entering; see Reclaimer).
    ownedPages[slot / slotsPerPage]->sources[slot % slotsPerPage].store (nullptr, std::memory_order_seq_cst);
    reclaimer.advanceGeneration();
    freeSlots.push_back (slot);
    reclaimer.collect();
}

void ReadAheadScheduler::wake()
{
    jassert (PositioningThread::isCurrent());
    // The flag first: a slice that already passed its scan returns after this
    // and would otherwise set its rest over the wake-up below. A flag still
    // set means no slice has begun since the last wake-up was sent, and that
    // slice scans after everything raised before it: a rebuild that parks
    // thousands of clips wakes the thread once, not once per clip.
    if (wakeRequested.exchange (true, std::memory_order_seq_cst))
        return;
    thread.moveToFrontOfQueue (this);
}

void ReadAheadScheduler::listRaisedSlots()
{
    const auto count = pageCount.load (std::memory_order_acquire);
    for (int p = 0; p < count; ++p)
    {
        auto& page = *pages[(size_t) p].load (std::memory_order_relaxed);
        // Read before it is cleared: most slices find every page quiet.
        if (! page.anyRaised.load (std::memory_order_seq_cst) || ! page.anyRaised.exchange (false, std::memory_order_seq_cst))
            continue;
        for (int w = 0; w < Page::wordsPerPage; ++w)
        {
            auto& word = page.raised[(size_t) w];
            if (word.load (std::memory_order_seq_cst) == 0)
                continue;
            for (auto bits = word.exchange (0, std::memory_order_seq_cst); bits != 0; bits &= bits - 1)
            {
                const auto index = w * bitsPerWord + __builtin_ctzll (bits);
                if (! page.isListed[(size_t) index])
                {
                    page.isListed[(size_t) index] = true;
                    listed.push_back ((uint32_t) (p * slotsPerPage + index));
                }
            }
        }
    }
}

int ReadAheadScheduler::useTimeSlice()
{
    // Cleared before the scan: a retarget that this scan might miss sets it
    // again, and then the slice does not rest.
    wakeRequested.store (false, std::memory_order_seq_cst);
    const auto rest = [this] { return wakeRequested.load (std::memory_order_seq_cst) ? 0 : idleWaitMs; };

    // Held from before the first slot load to after the last render.
    struct Entered
    {
        explicit Entered (Reclaimer& r) noexcept : reclaimer (r) { reclaimer.enter(); }
        ~Entered() { reclaimer.leave(); }
        Reclaimer& reclaimer;
    } const entered (reclaimer);

    listRaisedSlots();

    ReadAheadSource* neediest = nullptr;
    auto smallestLead = std::numeric_limits<int64_t>::max();
    for (size_t i = 0; i < listed.size();)
    {
        const auto slot = listed[i];
        auto& page = *pages[slot / slotsPerPage].load (std::memory_order_relaxed);
        auto* source = page.sources[slot % slotsPerPage].load (std::memory_order_seq_cst);
        const auto need = source != nullptr ? source->getFillNeed() : ReadAheadSource::FillNeed {};
        if (need.state == ReadAheadSource::FillNeed::State::idle)
        {
            // Until its signal: removed, or parked, ended or full.
            page.isListed[slot % slotsPerPage] = false;
            listed[i] = listed.back();
            listed.pop_back();
            continue;
        }
        if (need.state == ReadAheadSource::FillNeed::State::fillable && need.leadSamples < smallestLead)
        {
            smallestLead = need.leadSamples;
            neediest = source;
        }
        ++i;
    }

    if (neediest == nullptr || ! neediest->fillChunk())
        return rest();

    // The thread rests a millisecond between calls to its only client unless
    // notified: with work left, come straight back.
    thread.notify();
    return 0;
}

} // namespace quorvalen
