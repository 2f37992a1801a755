#pragma once

#include <juce_core/juce_core.h>
#include <atomic>

namespace quorvalen
{

/** One file descriptor held open only to be given up when the process has
    run out of them (EMFILE): closing it frees one slot for the next open, so
    the few operations that must not fail for that reason (refusing a client
    clearly, writing a save) still can. It is taken back afterwards.

    Another thread may take the freed slot first; then the operation fails as
    it would have, and the reserve is taken back once a slot is free again.
    Thread: any (the descriptor is swapped atomically). */
class DescriptorReserve
{
public:
    DescriptorReserve();  // takes its descriptor at once
    ~DescriptorReserve();

    /** Closes the held descriptor; false when none was held. */
    bool release();

    /** Takes a descriptor again when none is held; false when none was free. */
    bool retake();

private:
    std::atomic<int> fd { -1 };

    JUCE_DECLARE_NON_COPYABLE (DescriptorReserve)
};

/** Gives a reserve's descriptor up for its own life and takes it back at its
    end. Thread: any. */
class ScopedDescriptorRelease
{
public:
    explicit ScopedDescriptorRelease (DescriptorReserve& reserveToUse) : reserve (reserveToUse) { reserve.release(); }
    ~ScopedDescriptorRelease() { reserve.retake(); }

private:
    DescriptorReserve& reserve;

    JUCE_DECLARE_NON_COPYABLE (ScopedDescriptorRelease)
};

/** The reserve that saves of the project file give up for their temporary.
    Taken when the program starts, while descriptors are plentiful. */
DescriptorReserve& saveDescriptorReserve();

/** Why the last open in this process may have failed for want of a
    descriptor: "EMFILE (…)" or "ENFILE (…)" for the process's or the system's
    limit, or empty when one is free. Probed with an open of /dev/null that is
    closed at once, for readers that report a failure only as null.
    Thread: any. */
juce::String describeDescriptorShortage();

/** The same for an errno value already at hand. */
juce::String describeDescriptorShortage (int error);

} // namespace quorvalen
