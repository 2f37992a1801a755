#pragma once

#include <juce_core/juce_core.h>
#include <functional>
#include <memory>

namespace quorvalen
{

/** A user's file, read only when it is a regular file. Every job that reads a
    path the frontend sent opens it through here: a FIFO, a device, a socket or
    a directory is refused, and the refusal is decided on the opened descriptor,
    so a path swapped for something else after a check is caught too. The open
    never blocks (a FIFO without a writer would hold it until one appears).

    Once `shouldStop` answers true, reads return nothing and the stream counts
    as exhausted: a decoder scanning a huge file for a header then gives up
    within its caller's budget instead of holding a pool thread.
    Thread: the one that reads it; `shouldStop` is called on that thread. */
class RegularFileInput final : public juce::InputStream
{
public:
    using StopCheck = std::function<bool()>;

    /** Whether a path naming a symlink reads the link's target. */
    enum class FinalLink { follow, refuse };

    /** Null when the file is missing, unreadable or not a regular file, or,
        with FinalLink::refuse, when the path names a symlink. */
    static std::unique_ptr<RegularFileInput> open (const juce::File& file, StopCheck shouldStop = {},
                                                   FinalLink finalLink = FinalLink::follow);

    ~RegularFileInput() override;

    /** Whether a read was refused because `shouldStop` answered true. */
    bool wasStopped() const noexcept { return stopped; }

    juce::int64 getTotalLength() override { return totalLengthBytes; }
    bool isExhausted() override;
    int read (void* destBuffer, int maxBytesToRead) override;
    juce::int64 getPosition() override { return positionBytes; }
    bool setPosition (juce::int64 newPositionBytes) override;

private:
    RegularFileInput (int descriptor, juce::int64 lengthBytes, StopCheck shouldStop);
    bool mustStop();

    const int fd;
    const juce::int64 totalLengthBytes;
    const StopCheck shouldStop;
    juce::int64 positionBytes = 0;
    bool stopped = false;
};

/** The path names a regular file, through symlinks: for telling a user why a
    file was refused. What is read is decided on the opened descriptor (above).
    Thread: any but audio. */
bool isRegularFile (const juce::File& file);

} // namespace quorvalen
