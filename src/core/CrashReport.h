#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{
class CrashNote;

/** Catches the fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) to
    write the dying thread's active CrashNote, "backend-crash-<local start
    time>.log" in the directory (none for an empty directory text) and the
    log lines still queued (writePendingLogLines).
    Thread: main, before other threads. */
void installCrashHandler (const juce::String& directory);

/** Gives the calling thread its own alternate signal stack (unless it has one),
    so a stack overflow on it still writes the report; freed when the thread
    ends. Every thread started through pthread_create gets one on its own (the
    executable wraps it); call this only on threads the backend starts
    otherwise (std::thread), first thing. Marks the thread as the backend's
    (markThreadAsBackends), and does nothing more before
    installCrashHandler. Thread: any. */
void installCrashStackForThisThread();

/** Counts the calling thread as one the backend runs: installCrashHandler
    marks the main thread, installCrashStackForThisThread the threads the
    backend starts; a thread a device's library starts calls this in its
    callback. A fatal signal
    on a thread not marked, with no note active on it, is a crash on a thread
    something loaded into the process started, a plugin's most likely, and
    writes the foreign-thread note. One thread-local store: fit for the
    audio thread. Thread: the thread itself. */
void markThreadAsBackends() noexcept;

/** The note the handler writes for a fatal signal on a thread the backend
    does not run (see markThreadAsBackends); null for none. The note must
    stay unchanged while it is set. Thread: any. */
void setForeignThreadCrashNote (const CrashNote* note) noexcept;

/** Names the start-up step reached; `phase` must be a static text. Thread: any. */
void setCrashPhase (const char* phase);

/** The report path chosen at installation, empty when none is installed. */
juce::String crashReportPath();

//==============================================================================
/** A text the crash handler writes to a file when the thread it is active on
    dies: how a thread that may not touch files itself (the audio thread
    inside a plugin) still leaves word of what it was running. Both are
    copied into fixed buffers beforehand, so the handler needs neither the
    heap nor a lock, only open(2), write(2) and close(2). */
class CrashNote
{
public:
    /** A path or text too long for the buffers, or an empty path, leaves the
        note empty: it then writes nothing. Thread: message, while the note is
        active on no thread. */
    void set (const juce::File& file, const juce::String& text);
    bool isEmpty() const noexcept { return path[0] == '\0'; }

    /** Replaces the file's content with the text. Async-signal-safe. */
    void writeNow() const noexcept;

private:
    char path[1024] = {};
    char text[2048] = {};
    std::size_t textBytes = 0;
};

/** Makes a note the calling thread's active one for the scope (the one it
    replaces comes back after); null makes none active. Two stores to a
    thread-local pointer: fit for the audio thread. */
class ScopedCrashNote
{
public:
    explicit ScopedCrashNote (const CrashNote* note) noexcept;
    ~ScopedCrashNote();

    ScopedCrashNote (const ScopedCrashNote&) = delete;
    ScopedCrashNote& operator= (const ScopedCrashNote&) = delete;

private:
    const CrashNote* const previous;
};

} // namespace quorvalen
