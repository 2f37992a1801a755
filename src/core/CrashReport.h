#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** Prepares "backend-crash-<local start time>.log" in the directory and catches
    the fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) to write it and
    the log lines still queued (writePendingLogLines).
    Does nothing for an empty directory text. Thread: main, before other threads. */
void installCrashHandler (const juce::String& directory);

/** Gives the calling thread its own alternate signal stack (unless it has one),
    so a stack overflow on it still writes the report; freed when the thread
    ends. Every thread started through pthread_create gets one on its own (the
    executable wraps it); call this only on threads started otherwise.
    Does nothing before installCrashHandler. Thread: any. */
void installCrashStackForThisThread();

/** Names the start-up step reached; `phase` must be a static text. Thread: any. */
void setCrashPhase (const char* phase);

/** The report path chosen at installation, empty when none is installed. */
juce::String crashReportPath();

} // namespace quorvalen
