#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** True when the joined command line, trimmed, starts with the worker switch
    "--quorvalen-plugin-scan:" that the backend gives its scan worker. */
bool isPluginScanWorkerCommandLine (const juce::String& commandLine);

/** Runs this process as the out-of-process plugin scanner; returns the exit code.
    Thread: main, before anything else of the backend is set up. */
int runPluginScanWorker (const juce::String& commandLine);

} // namespace quorvalen
