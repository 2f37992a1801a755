#pragma once

#include <juce_core/juce_core.h>
#include <functional>

namespace quorvalen
{

/** Programs the backend runs but does not contain (the MP3 codec). They are
    started with an argument vector, never through a shell, so no character of
    a file name can turn into a command or a redirection. */

/** The executable regular file `name` (a bare name, no '/') in the folder of
    the running executable, else in the first absolute folder of $PATH that
    has one. Relative and empty $PATH entries are skipped: they mean the
    working directory, where a file a user opened could pose as the program.
    An empty file when there is none. Thread: any. */
juce::File findProgram (const juce::String& name);

/** How a run of runProgram ended. */
struct ProgramRun
{
    enum class Outcome
    {
        exited,         // exitCode is set
        failedToStart,  // no process (not executable, out of resources, …)
        timedOut,       // killed when its time was up
        stopped         // killed because the caller asked it to stop
    };

    Outcome outcome = Outcome::failedToStart;
    /** Its exit status; 128 + the signal number when a signal ended it. */
    int exitCode = -1;
    /** Standard output and standard error together, at most maxOutputBytes. */
    juce::String output;

    static constexpr int maxOutputBytes = 16384;

    bool succeeded() const noexcept { return outcome == Outcome::exited && exitCode == 0; }
};

/** Runs arguments[0] (a full path) with exactly these arguments and waits for
    it, for at most timeoutMs; a program still running then is killed and
    reaped; so is one still running once `stopRequested` (when given) answers
    true, which is asked every few milliseconds while it runs. Its output is read while it runs (a full pipe would stall it) and
    kept up to maxOutputBytes. It reads /dev/null, inherits no descriptor of
    the backend (sockets, log) and starts with no signals blocked and
    SIGPIPE, SIGINT, SIGTERM and SIGHUP at their defaults, whatever the
    backend's own threads block or ignore.
    Thread: any but audio; blocks, so a pool thread. */
ProgramRun runProgram (const juce::StringArray& arguments, int timeoutMs,
                       const std::function<bool()>& stopRequested = {});

} // namespace quorvalen
