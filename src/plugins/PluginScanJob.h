#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>

namespace juce
{
class AudioPluginFormat;
class KnownPluginList;
} // namespace juce

namespace quorvalen
{

class PluginScanCoordinator;

/** One step of a scan. */
struct ScanProgress
{
    int scanned = 0;  // files handled so far, counting from 1
    int total = 0;    // files found under the search path
    /** The file just handled (for VST3 the module's full path); empty when it
        was skipped as already known and up to date. */
    juce::String currentFile;
    /** While the files are still being looked for (scanned and total 0, no
        file): the folder being read, and the folders read before it. */
    juce::String searchedFolder;
    int foldersSearched = 0;
};

/** One scanning pass over a search path, on its own thread
    ("quorvalen-plugin-scan"): the plugin files are looked for under the path
    (searchPluginFiles: each real folder once, however links lead), then
    every one goes through the known list, whose custom scanner examines it
    in the worker process. Files that fail are blacklisted. Progress (now and
    then while looking, once per file after) and the end of the pass are
    reported on the scan thread. */
class PluginScanJob final : private juce::Thread
{
public:
    using ProgressCallback = std::function<void (const ScanProgress&)>;
    /** True when the pass went through every file; false when it was told to stop. */
    using FinishedCallback = std::function<void (bool completed)>;

    /** `coordinator`, the list's custom scanner, is killed first when the job
        is deleted mid-pass; null when the list has none.
        Thread: message. */
    PluginScanJob (juce::KnownPluginList& knownList,
                   juce::AudioPluginFormat& format,
                   PluginScanCoordinator* coordinator,
                   const juce::FileSearchPath& searchPath,
                   const juce::File& deadMansPedalFile,
                   ProgressCallback onProgress,
                   FinishedCallback onFinished);

    /** Stops the pass: kills the worker, so a file it is stuck in does not
        hold the thread, then waits up to 5 s for the thread.
        Thread: message. */
    ~PluginScanJob() override;

    /** Thread: message. */
    void start() { startThread(); }

private:
    void run() override;
    /** The plugin files under the search path; none when told to stop meanwhile. */
    std::optional<juce::StringArray> findPluginFiles();

    juce::KnownPluginList& knownList;
    juce::AudioPluginFormat& format;
    PluginScanCoordinator* coordinator;
    juce::FileSearchPath searchPath;
    juce::File deadMansPedalFile;
    ProgressCallback onProgress;
    FinishedCallback onFinished;
};

} // namespace quorvalen
