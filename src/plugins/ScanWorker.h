#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** The id of the worker switch: JUCE starts the worker with the single
    argument "--" + this + ":" + its pipe name. */
inline constexpr const char* scanWorkerId = "quorvalen-plugin-scan";

/** The first message a scan worker sends, before any answer: this text
    followed by its process id in decimal. Answers are XML and start with '<'. */
inline constexpr const char* scanWorkerPidMessage = "quorvalen-scan-worker-pid:";

/** True when the joined command line, trimmed, starts with the worker switch
    "--quorvalen-plugin-scan:" that the backend gives its scan worker. */
bool isPluginScanWorkerCommandLine (const juce::String& commandLine);

/** Runs this process as the out-of-process plugin scanner; returns the exit code.
    Thread: main, before anything else of the backend is set up. */
int runPluginScanWorker (const juce::String& commandLine);

} // namespace quorvalen
