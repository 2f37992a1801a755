#include "plugins/PluginScanJob.h"

#include "core/Logger.h"
#include "core/ThreadJoins.h"
#include "plugins/PluginBundleChanges.h"
#include "plugins/PluginFileSearch.h"
#include "plugins/PluginScanCoordinator.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace quorvalen
{
namespace
{
// A search over a few folders says nothing; a long one tells where it is.
constexpr int foldersPerSearchProgress = 64;
} // namespace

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
    stopAndJoin (*this, "plugins");
    onProgress = nullptr;
    onFinished = nullptr;
}

std::optional<juce::StringArray> PluginScanJob::findPluginFiles()
{
    const auto found = searchPluginFiles (
        format, searchPath, [this] { return threadShouldExit(); },
        [this] (const juce::File& folder, int foldersRead)
        {
            if (onProgress != nullptr && foldersRead > 0 && foldersRead % foldersPerSearchProgress == 0)
                onProgress ({ 0, 0, {}, folder.getFullPathName(), foldersRead });
        });

    logMessage (logInfo, "plugins", "found " + juce::String (found.files.size()) + " plugin file(s) in "
                                        + juce::String (found.foldersRead) + " folder(s)"
                                        + (found.stopped ? juce::String (" before the scan was stopped") : juce::String()));
    if (found.foldersLeftUnread > 0)
        logMessage (logWarn, "plugins", juce::String (found.foldersLeftUnread)
                                            + " folder(s) under the plugin folders were not searched: too deep or too many");
    if (found.stopped)
        return std::nullopt;
    return found.files;
}

void PluginScanJob::run()
{
    // The directory scanner looks only at a bundle's own time, which a
    // module replaced inside it leaves alone.
    markChangedBundlesForRescan (knownList);
    bool completed = true;
    if (const auto files = findPluginFiles(); ! files)
        completed = false;
    else
    {
        // The scanner's destruction ends the pass's worker (the list calls
        // scanFinished), so the finished callback comes with no worker left.
        // Given no folders: it would search them itself, with JUCE's walk,
        // which a link loop keeps going for ever.
        juce::PluginDirectoryScanner scanner (knownList, format, {}, false, deadMansPedalFile, false);

        // Each hand-over of the list (the constructor's too) blacklists the
        // files still named in the dead-man's pedal: they took the backend
        // down last time.
        scanner.setFilesOrIdentifiersToScan (*files);

        const auto total = files->size();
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
