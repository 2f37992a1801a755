/*
 * Entry point that runs the executable either as the plugin scan worker or as the backend, and
 * turns an exception that escapes either into exit status 1.
 */
#include "app/Backend.h"
#include "plugins/ScanWorker.h"

#include <juce_core/juce_core.h>
#include <exception>
#include <iostream>

namespace
{
juce::String joinArguments (int argc, char** argv)
{
    juce::StringArray arguments;
    // Starts at 1 to skip the program name. Joining with spaces loses the argument boundaries: "a
    // b" and "c" become "a b c".
    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));
    return arguments.joinIntoString (" ");
}
} // namespace

int main (int argc, char** argv)
{
    try
    {
        const auto commandLine = joinArguments (argc, argv);
        // The scan worker is the same executable; it must start nothing of the backend.
        if (quorvalen::isPluginScanWorkerCommandLine (commandLine))
            return quorvalen::runPluginScanWorker (commandLine);

        // The backend gets the original `argc` and `argv`, not the joined string.
        return quorvalen::runBackend (argc, argv);
    }
    catch (const std::exception& e)
    {
        std::cerr << "[fatal] uncaught exception: " << e.what() << std::endl;
        return 1;
    }
    catch (...)
    {
        std::cerr << "[fatal] uncaught non-standard exception" << std::endl;
        return 1;
    }
}
