#include "plugins/PluginScanJob.h"

#include "plugins/PluginBundleChanges.h"
#include "plugins/PluginScanCoordinator.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace quorvalen
{
namespace
{
constexpr int stopWaitMs = 5000;
}

PluginScanJob::PluginScanJob (juce::KnownPluginList& list,
                              juce::AudioPluginFormat& scanFormat,
                              PluginScanCoordinator* listCoordinator,
                              const juce::FileSearchPath& path,
                              const juce::File& pedalFile,
                              ProgressCallback progress,
                              FinishedCallback finished)
    : juce::Thread ("quorvalen-plugin-scan"),
      knownList (list),
      format (scanFormat),
      coordinator (listCoordinator),
      searchPath (path),
      deadMansPedalFile (pedalFile),
      onProgress (std::move (progress)),
      onFinished (std::move (finished))
{
}

PluginScanJob::~PluginScanJob()
{
    signalThreadShouldExit();
    // The thread may be waiting on a worker stuck in a plugin; with the
    // worker dead it sees the stop request within one poll.
    if (coordinator != nullptr)
        coordinator->killWorkerNow();
    stopThread (stopWaitMs);
    onProgress = nullptr;
    onFinished = nullptr;
}

void PluginScanJob::run()
{
    // The directory scanner looks only at a bundle's own time, which a
    // module replaced inside it leaves alone.
    markChangedBundlesForRescan (knownList);
    bool completed = true;
    {
        // The scanner's destruction ends the pass's worker (the list calls
        // scanFinished), so the finished callback comes with no worker left.
        juce::PluginDirectoryScanner scanner (knownList, format, searchPath, true, deadMansPedalFile, false);

        // Each hand-over of the list (the constructor's too) blacklists the
        // files still named in the dead-man's pedal: they took the backend
        // down last time.
        const auto files = format.searchPathsForPlugins (searchPath, true, false);
        scanner.setFilesOrIdentifiersToScan (files);

        const auto total = files.size();
        for (int scanned = 1; scanned <= total && completed; ++scanned)
        {
            if (threadShouldExit())
            {
                completed = false;
                break;
            }

            juce::String currentFile;
            const auto more = scanner.scanNextFile (true, currentFile);
            if (onProgress != nullptr)
                onProgress ({ scanned, total, currentFile });
            // A stop that came while the file was examined left it unanswered,
            // not failed: it must not reach the blacklist below.
            completed = ! threadShouldExit();
            if (! more)
                break;
        }

        if (completed)
            for (const auto& failed : scanner.getFailedFiles())
                knownList.addToBlacklist (failed);
    }

    if (onFinished != nullptr)
        onFinished (completed);
}

} // namespace quorvalen
