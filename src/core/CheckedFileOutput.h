#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

namespace quorvalen
{

/** A new file written from its first byte, whose every write, seek, flush
    and close is checked. The first failure is kept, and so is reported even
    when it happened where no caller looks: JUCE's audio writers flush their
    last bytes and rewrite their header from their destructors, which return
    nothing. finish() answers for the whole file.

    The file is created exclusively (O_CREAT | O_EXCL | O_NOFOLLOW): an
    existing file or a symlink at its name is never opened, so a caller
    deletes a stale file of its own first. Writes go through a buffer.
    Thread: the one writing it. */
class CheckedFileOutput
{
public:
    static constexpr size_t defaultBufferBytes = 16384;

    explicit CheckedFileOutput (const juce::File& file, size_t bufferBytes = defaultBufferBytes);
    /** Closes the file without checking: a file that did not finish is
        incomplete, and its removal is the caller's. */
    ~CheckedFileOutput();

    CheckedFileOutput (const CheckedFileOutput&) = delete;
    CheckedFileOutput& operator= (const CheckedFileOutput&) = delete;

    /** Ok while everything so far succeeded; else the first failure
        ("cannot write /a/mix.wav.tmp: No space left on device"). */
    const juce::Result& getStatus() const noexcept { return status; }
    const juce::File& getFile() const noexcept { return file; }

    /** A stream into this file for a writer that owns and deletes its
        stream. Its flush writes out the buffer (no disk flush: finish does
        that once). It must be gone before finish. */
    std::unique_ptr<juce::OutputStream> createStream();

    /** Appends at the current position; false (and the status failed) once
        any write failed. */
    bool write (const void* data, size_t numBytes);
    bool setPosition (juce::int64 position);
    juce::int64 getPosition() const noexcept { return bufferStart + (juce::int64) buffered; }
    /** Hands the buffer to the system; no disk flush. */
    bool writeOutBuffer();

    /** Sets room aside on the disk for the file's first `bytes`, without
        changing its length: writes into that room cannot find the disk full.
        False when the disk has no such room, or its file system sets none
        aside (isReservationSupported then turns false). Does not touch the
        status: nothing written is lost. */
    bool reserve (juce::int64 bytes);
    bool isReservationSupported() const noexcept { return reservationSupported; }

    /** Writes out the buffer, gives back the room set aside past the file's
        end, flushes the file to disk and closes it. Ok only when every byte
        written is on disk; the first failure otherwise. Later writes fail. */
    juce::Result finish();

private:
    bool fail (const char* what);

    juce::File file;
    int fd = -1;
    juce::Result status = juce::Result::ok();
    std::vector<char> buffer;
    size_t buffered = 0;
    juce::int64 bufferStart = 0;  // the file offset of buffer[0]
    juce::int64 reservedBytes = 0;  // from the file's start
    bool reservationSupported = true;
};

} // namespace quorvalen
