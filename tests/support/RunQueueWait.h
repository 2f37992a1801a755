#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>

#include <unistd.h>

namespace quorvalen::test
{

/** How long the threads of the process with this name have waited for a CPU
    while ready to run, in ms, summed: the second figure of each thread's
    /proc/<pid>/task/<tid>/schedstat (ns). The kernel keeps a thread's name to
    15 characters, so the name is cut there before it is compared. Null when
    no thread has the name or the kernel keeps no such figure.

    What a busy machine takes from a thread shows here: a read-ahead thread
    that waited 300 ms for a CPU may be 300 ms late with its work however
    fast that work is, while one that had a CPU whenever it asked and still
    fell behind did too little. */
inline std::optional<double> runQueueWaitMs (const std::string& threadName, pid_t process = ::getpid())
{
    const auto kernelName = juce::String (threadName.substr (0, 15));
    const juce::File tasks ("/proc/" + juce::String (process) + "/task");
    std::optional<double> waitedMs;
    for (const auto& task : tasks.findChildFiles (juce::File::findDirectories, false))
    {
        if (task.getChildFile ("comm").loadFileAsString().trim() != kernelName)
            continue;
        auto figures = juce::StringArray::fromTokens (task.getChildFile ("schedstat").loadFileAsString(), " \n", {});
        figures.removeEmptyStrings();
        if (figures.size() < 2)
            continue;
        waitedMs = waitedMs.value_or (0.0) + (double) figures[1].getLargeIntValue() / 1.0e6;
    }
    return waitedMs;
}

} // namespace quorvalen::test
