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

/** Opens "backend.log" in the directory; does nothing when a log is already open.
    Thread: any (start-up calls it before any other thread exists). */
void initLogger (const juce::String& directory, int minimumLevel, LogFileStart start, LogFileLife life);

/** Writes one line: to the file when open and at or above its minimum level, and
    to standard error for ERROR lines whatever the mode. Thread: any. */
void logMessage (int level, const char* tag, const juce::String& message);

/** Closes the log when it was opened for start-up only. Thread: message. */
void closeStartupDiagnostics();

/** Writes the closing line and closes the log when it is open. Thread: message. */
void shutdownLogger();

/** UTC "%Y-%m-%dT%H:%M:%S.mmmZ" of the current time. */
std::string formatLogTimestamp();

/** Every line is written with its control characters escaped ("\n", "\x1b"),
    so no text can end a line early and forge the next one. */
std::string escapeControlCharacters (const std::string& text);

/** Text a client sent (a type, an id, a path, a label) as it goes into a log
    line: cut after this many characters, with a marker. */
constexpr int maxClientTextLength = 256;
juce::String clientText (const juce::String& text);

/** Replaces the user-name segment of home-folder paths by "<user>". */
std::string scrubUserPaths (const std::string& text);

/** The directory as a file (relative to the working directory), created with
    its parents; a failure shows up later as a failure to open the log. */
juce::File resolveLogDirectory (const juce::String& directory);

} // namespace quorvalen
