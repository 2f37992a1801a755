#pragma once

#include <juce_core/juce_core.h>
#include <string>

namespace quorvalen
{

/** Severity of a log line; the values are what callers pass as int. */
enum LogLevel : int
{
    logDebug = 0,
    logInfo = 1,
    logWarn = 2,
    logError = 3
};

/** Whether an existing log file is kept (the full log) or started afresh. */
enum class LogFileStart
{
    append,
    truncate
};

/** How long the file stays open: the whole run, or until start-up completes
    (closeStartupDiagnostics). */
enum class LogFileLife
{
    wholeRun,
    startupOnly
};

/** Opens "backend.log" in the directory and starts the thread that writes it
    ("log-writer"); does nothing when a log is already open.
    Thread: any (start-up calls it before any other thread exists). */
void initLogger (const juce::String& directory, int minimumLevel, LogFileStart start, LogFileLife life);

/** Writes one line: to the file when open and at or above its minimum level, and
    to standard error for ERROR lines whatever the mode. The caller formats the
    line and queues it; the writer thread appends queued lines to the file in
    the order of the calls. Standard error is written by the caller. Thread: any. */
void logMessage (int level, const char* tag, const juce::String& message);

/** A line given as a literal, read as UTF-8: juce::String reads a plain char
    pointer as ASCII, which would garble a dash or an ellipsis in the text. */
inline void logMessage (int level, const char* tag, const char* utf8Message)
{
    logMessage (level, tag, juce::String (juce::CharPointer_UTF8 (utf8Message)));
}

/** Whether a line of this level would be written: lets a caller on a path
    taken for every clip skip formatting a DEBUG line nobody reads. Thread: any. */
bool isLogged (int level) noexcept;

/** Returns once every line logged before the call is in the file (handed to the
    kernel with write(2)), or at once when no log is open. Thread: any. */
void waitUntilLogWritten();

/** Closes the log when it was opened for start-up only, once every queued line
    is written. Thread: message. */
void closeStartupDiagnostics();

/** Writes the closing line and closes the log when it is open, once every
    queued line is written and the writer has ended. Thread: message. */
void shutdownLogger();

/** For the fatal-signal handler: writes the lines queued and not yet taken by
    the writer to the log with write(2), without locks or allocation
    (async-signal-safe). A batch the writer has taken is its to write: this waits
    up to 200 ms for it first, so the file keeps the order of lines. Lost are
    only a line whose copy into the queue had not finished, and, when the writer
    stalls for longer than that, its batch in flight. When the crashing thread is
    the writer itself, its batch is written again, which may repeat part of a line.
    Afterwards the writer writes nothing more. */
void writePendingLogLines() noexcept;

/** UTC "%Y-%m-%dT%H:%M:%S.mmmZ" of the current time. */
std::string formatLogTimestamp();

/** Every line is written with its control characters escaped ("\n", "\x1b"),
    so no text can end a line early and forge the next one. */
std::string escapeControlCharacters (std::string text);

/** Text a client sent (a type, an id, a path, a label) as it goes into a log
    line: cut after this many characters, with a marker. */
constexpr int maxClientTextLength = 256;
juce::String clientText (const juce::String& text);

/** Replaces the user-name segment of home-folder paths by "<user>". */
std::string scrubUserPaths (std::string text);

/** The directory as a file (relative to the working directory), created with
    its parents; a failure shows up later as a failure to open the log. */
juce::File resolveLogDirectory (const juce::String& directory);

} // namespace quorvalen
