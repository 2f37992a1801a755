#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace quorvalen
{

/** The retire list behind a Published: objects and actions the audio thread
    may still reach, each stamped with the generation that was current when it
    was retired, and the generation the reader's block in progress holds.

    One writer thread (the message thread, or an offline render's worker) and
    one reader at a time (the audio callback, or whoever drives the chain while
    no callback runs: device start and stop).

    Invariant: something retired with stamp G is no longer reachable from the
    root published as generation G or later, so a block that entered holding a
    generation of at least G cannot reach it, and a collect frees it once the
    reader is between blocks or holds at least G.

    Memory orders. Writer: store the root, then store the generation, then (in
    collect) load the held generation. Reader: load the generation, store it as
    held, then load the root. Both pairs "store, then load another variable"
    are sequentially consistent, and so is everything they are ordered against:
    with release/acquire alone the reader's held store and the writer's root
    store could each stay invisible to the other's following load, so a block
    could read the old root after a collect had seen it idle and freed it.
    With one total order: a collect that reads "idle" (or a generation below
    the one it last saw) comes before the next block's held store, so that
    block's root load comes after the root store and sees the new root; a
    collect that reads a held generation of at least G read a store that
    follows the reader's load of G, which happens after the root store of G.
    The reader's leave is a store the collect reads, so every access the block
    made happens before whatever the collect frees. */
class Reclaimer
{
public:
    Reclaimer() = default;
    /** Frees everything still retired: the owner detaches the reader first. */
    ~Reclaimer();

    //==============================================================================
    // Thread: writer.

    /** Frees the object at a collect that no block can still reach it through. */
    template <typename U>
    void retire (std::unique_ptr<U> object)
    {
        if (object != nullptr)
            push (Retired (object.release(), [] (const void* retired) { delete static_cast<const U*> (retired); }));
    }

    /** Runs the action (on the writer's thread) at such a collect. For work that
        must wait for the last block, such as releasing a removed source. */
    void retireAction (std::function<void()> action);

    /** Frees, in the order retired, every entry no block can still reach. True
        when no block holds anything older than the latest generation: then
        even what the latest publication replaced is unreachable. Never waits. */
    bool collect();

    /** Entries retired and not yet freed. */
    size_t getPendingCount() const noexcept { return pending.size(); }

    /** Thread: writer. Called by Published after it stored a new root. */
    void advanceGeneration() noexcept;

    //==============================================================================
    // Thread: reader.

    /** Records the generation the block holds; the root is loaded after it. */
    void enter() noexcept;
    /** The block holds nothing any more. */
    void leave() noexcept;

private:
    /** What was retired, with the deleter of its own type: one entry type
        for objects of every type and for actions. */
    using Retired = std::unique_ptr<const void, void (*) (const void*)>;

    struct Entry
    {
        uint64_t generation;
        Retired retired;
    };

    void push (Retired retired);

    // 0 means "no block in progress"; generations start at 1.
    static constexpr uint64_t idle = 0;
    std::atomic<uint64_t> latestGeneration { 1 };  // written by the writer only
    std::atomic<uint64_t> heldGeneration { idle };  // written by the reader only
    std::deque<Entry> pending;  // writer only; stamps never decrease
};

//==============================================================================
/** One immutable object published by one writer (the message thread) to one
    reader (the audio thread), with no lock and no wait on either side.

    publish() makes the new object current with one atomic store and retires
    the previous one; a block brackets its reads with acquire() and release();
    collect(), on the writer's timer and at convenient points, frees whatever
    no block can still hold. A stuck block delays freeing, never a publication.
    Objects the published one pointed at (not owned by it) go the same way
    through retire(), after the publication that unlinked them. */
template <typename T>
class Published
{
public:
    Published() = default;

    //==============================================================================
    // Thread: writer.

    /** One atomic store; the old object is retired, never waited on. */
    void publish (std::unique_ptr<T> next)
    {
        auto previous = std::move (current);
        current = std::move (next);
        live.store (current.get(), std::memory_order_seq_cst);
        reclaimer.advanceGeneration();
        reclaimer.retire (std::move (previous));
    }

    /** The latest object published (null before the first): the writer's own view. */
    const T* getCurrent() const noexcept { return current.get(); }

    template <typename U>
    void retire (std::unique_ptr<U> object) { reclaimer.retire (std::move (object)); }
    void retireAction (std::function<void()> action) { reclaimer.retireAction (std::move (action)); }

    /** An object readers reached through a pointer outside the root, which the
        writer has just replaced with a sequentially consistent store: a new
        generation starts, so only blocks that began before that store hold the
        object back. Readers load such pointers sequentially consistent,
        after acquire(). */
    template <typename U>
    void retireUnlinked (std::unique_ptr<U> object)
    {
        reclaimer.advanceGeneration();
        reclaimer.retire (std::move (object));
    }

    /** Thread: writer, on a timer and after edits. See Reclaimer::collect. */
    bool collect() { return reclaimer.collect(); }
    size_t getPendingCount() const noexcept { return reclaimer.getPendingCount(); }

    //==============================================================================
    // Thread: reader.

    /** The start of a block: the object stays valid until release(). Null
        before the first publication. */
    const T* acquire() noexcept
    {
        reclaimer.enter();
        return live.load (std::memory_order_seq_cst);
    }

    /** The end of the block; nothing acquired may be used after it. */
    void release() noexcept { reclaimer.leave(); }

    /** acquire() for a scope, released on every way out (an exception too). */
    class ScopedRead
    {
    public:
        explicit ScopedRead (Published& p) noexcept : published (p), object (p.acquire()) {}
        ~ScopedRead() { published.release(); }
        const T* get() const noexcept { return object; }

    private:
        Published& published;
        const T* object;

        ScopedRead (const ScopedRead&) = delete;
        ScopedRead& operator= (const ScopedRead&) = delete;
    };

private:
    // Declared first so it is destroyed last: the current object goes before
    // anything retired that it might have been built from.
    Reclaimer reclaimer;
    std::unique_ptr<T> current;
    std::atomic<T*> live { nullptr };

    Published (const Published&) = delete;
    Published& operator= (const Published&) = delete;
};

} // namespace quorvalen
