// Scanning plugin files in the worker process: the backend executable in
// worker mode, pointed at the test plugins.
#include "plugins/PluginCatalogue.h"
#include "plugins/PluginScanCoordinator.h"
#include "plugins/PluginScanJob.h"
#include "plugins/ScanWorker.h"
#include "support/TemporaryFolder.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <unistd.h>

namespace quorvalen
{
namespace
{
// Time a file gets before its worker is killed. The hanging plugin uses all of it, so it is kept
// far below the 60 seconds the tests wait for a whole pass.
constexpr int shortFileTimeoutMs = 3000;

// The full path is also what the known list stores as a plugin's identifier and what the blacklist
// holds, so tests compare against it directly.
juce::String fixtureBundle (const juce::String& name)
{
    return juce::File (QUORVALEN_TEST_PLUGIN_DIR).getChildFile (name + ".vst3").getFullPathName();
}

ScanWorkerSettings backendWorker (int fileTimeoutMs)
{
    return { juce::File (QUORVALEN_BACKEND_EXE), fileTimeoutMs };
}

/** This process's children, zombies included: a worker that was killed but
    not reaped still has its entry. */
std::vector<int> childProcesses()
{
    std::vector<int> children;
    // Directories in /proc that are not processes, and processes that end during the walk, give no
    // usable stat text and drop out at the field count below.
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
        // pid (name) state ppid ...; the name may hold blanks, so read after its ')'.
        const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", "");
        // The text after the bracket starts with a blank, so the first token is empty. From "12 (a
        // b) S 77" the tokens are an empty one, S and 77, which puts the parent's id at index 2.
        if (fields.size() > 2 && fields[2].getIntValue() == (int) getpid())
            children.push_back (entry.getFile().getFileName().getIntValue());
    }
    return children;
}

// Looks in the memory maps of the child processes. A module shows up there as soon as it is
// mapped, even if its entry point never returns, so this works for a worker that can no longer
// answer.
bool workerHasLoaded (const juce::String& moduleName)
{
    for (const auto child : childProcesses())
        if (juce::File ("/proc/" + juce::String (child) + "/maps").loadFileAsString().contains (moduleName))
            return true;
    return false;
}

/** Callbacks of one pass, recorded on the scan thread. */
struct ScanRecord
{
    // Guards the two fields the callbacks write. The tests read them without the lock, but only
    // once waitForFinish() has succeeded or the job is destroyed.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ScanProgress> progress;
    // Empty while the pass runs, true when it ran to its end, false when it was stopped early.
    std::optional<bool> completed;

    // The returned function keeps a pointer to this record, so the record has to live for as long
    // as the job may still call it. The same holds for finishedCallback().
    PluginScanJob::ProgressCallback progressCallback()
    {
        return [this] (const ScanProgress& step)
        {
            std::lock_guard<std::mutex> lock (mutex);
            progress.push_back (step);
        };
    }

    PluginScanJob::FinishedCallback finishedCallback()
    {
        return [this] (bool done)
        {
            std::lock_guard<std::mutex> lock (mutex);
            completed = done;
            changed.notify_all();
        };
    }

    // The predicate covers a pass that finished before the wait began, and wake-ups without cause.
    // True means that the pass ended, not that it completed; false means that the limit ran out.
    bool waitForFinish (std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock (mutex);
        return changed.wait_for (lock, limit, [this] { return completed.has_value(); });
    }
};

/** A known list scanned through a coordinator that starts the backend. */
class PluginScan : public testing::Test
{
protected:
    void SetUp() override
    {
        auto scanner = std::make_unique<PluginScanCoordinator> (backendWorker (shortFileTimeoutMs));
        // The plain pointer is taken before the move. From then on the known list owns the
        // scanner, and the pointer is valid as long as the list keeps it.
        coordinator = scanner.get();
        knownList.setCustomScanner (std::move (scanner));
        work = test::makeTemporaryFolder ("plugin-scan-");
    }

    // Runs after the test body, whose local job is destroyed by then. Links are removed without
    // following them, so the shared test plugins stay where they are.
    void TearDown() override { work.deleteRecursively(); }

    // Starts the scan on the job's own thread and returns at once; the caller waits on the record.
    // Jobs of one test share the same crash file in the work folder.
    std::unique_ptr<PluginScanJob> startJob (const juce::File& folder, ScanRecord& record)
    {
        auto job = std::make_unique<PluginScanJob> (knownList, format, coordinator, juce::FileSearchPath (folder.getFullPathName()),
                                                    work.getChildFile ("scan-crashes.txt"), record.progressCallback(),
                                                    record.finishedCallback());
        job->start();
        return job;
    }

    /** A folder holding links to some of the test plugins. */
    juce::File folderWith (const juce::StringArray& names)
    {
        // The counter gives each call a fresh folder, so links from an earlier call do not get
        // into the next scan.
        auto folder = work.getChildFile ("plugins-" + juce::String (++folders));
        EXPECT_TRUE (folder.createDirectory().wasOk());
        for (const auto& name : names)
            EXPECT_TRUE (juce::File (fixtureBundle (name)).createSymbolicLink (folder.getChildFile (name + ".vst3"), false));
        return folder;
    }

    // Sorted, with case taken into account, so a comparison does not depend on the order in which
    // the files were scanned.
    juce::StringArray knownNames() const
    {
        juce::StringArray names;
        for (const auto& type : knownList.getTypes())
            names.add (type.name);
        names.sort (false);
        return names;
    }

    juce::ScopedJuceInitialiser_GUI juceGui;
    juce::VST3PluginFormat format;
    juce::KnownPluginList knownList;
    // Owned by the known list; kept here to read its counters and to change the worker's settings.
    PluginScanCoordinator* coordinator = nullptr;
    juce::File work;
    int folders = 0;
};

TEST_F (PluginScan, ListsThePluginsBlacklistsCrashAndHangAndExaminesNothingTwice)
{
    // Kept in alphabetical order: the bundle paths built from it are compared with a sorted list
    // further down.
    const juce::StringArray all { "QuorvalenTestCrash", "QuorvalenTestGain", "QuorvalenTestHang",
                                  "QuorvalenTestInstrument", "QuorvalenTestLatency", "QuorvalenTestNoEditor",
                                  "QuorvalenTestReadyEditor" };
    const auto folder = juce::File (QUORVALEN_TEST_PLUGIN_DIR);

    ScanRecord first;
    auto job = startJob (folder, first);
    ASSERT_TRUE (first.waitForFinish (std::chrono::seconds (60)));
    EXPECT_TRUE (*first.completed);
    EXPECT_TRUE (childProcesses().empty()) << "every worker is gone, and reaped, when the pass reports its end";

    EXPECT_EQ (knownNames(), juce::StringArray ("QuorvalenTestGain", "QuorvalenTestInstrument", "QuorvalenTestLatency",
                                                "QuorvalenTestNoEditor", "QuorvalenTestReadyEditor"));
    for (const auto& type : knownList.getTypes())
    {
        EXPECT_EQ (type.isInstrument, type.name == "QuorvalenTestInstrument") << type.name;
        EXPECT_EQ (type.fileOrIdentifier, fixtureBundle (type.name));
    }
    auto blacklist = knownList.getBlacklistedFiles();
    blacklist.sort (false);
    EXPECT_EQ (blacklist, juce::StringArray (fixtureBundle ("QuorvalenTestCrash"), fixtureBundle ("QuorvalenTestHang")));

    juce::StringArray reported;
    for (size_t i = 0; i < first.progress.size(); ++i)
    {
        EXPECT_EQ (first.progress[i].scanned, (int) i + 1);
        EXPECT_EQ (first.progress[i].total, all.size());
        reported.add (first.progress[i].currentFile);
    }
    reported.sort (false);
    juce::StringArray everyBundle;
    for (const auto& name : all)
        everyBundle.add (fixtureBundle (name));
    EXPECT_EQ (reported, everyBundle);
    // One request for each file, seven in all, including the two that kill their worker.
    EXPECT_EQ (coordinator->getRequestCount(), all.size());
    // One launch to begin with, and one more after each of the two killers unless it is the last
    // file. Only one of them can be last, so there are at least 1 + 1 = 2.
    const auto launches = coordinator->getWorkerLaunchCount();
    EXPECT_GE (launches, 2) << "a worker killed by one file is replaced for the next";

    // Again: the known files are skipped as up to date, the blacklisted ones
    // are turned away by the list, so the worker is never asked.
    ScanRecord second;
    job = startJob (folder, second);
    ASSERT_TRUE (second.waitForFinish (std::chrono::seconds (30)));
    EXPECT_TRUE (*second.completed);
    ASSERT_EQ (second.progress.size(), (size_t) all.size());
    int skippedAsKnown = 0;
    // A file skipped as up to date is reported with an empty name. Five of the seven steps are
    // such; the two blacklisted files still come with their names.
    for (const auto& step : second.progress)
        skippedAsKnown += step.currentFile.isEmpty() ? 1 : 0;
    EXPECT_EQ (skippedAsKnown, 5);
    // Still seven: the counters run on across passes, so unchanged values show that the second
    // pass sent no request and started no worker.
    EXPECT_EQ (coordinator->getRequestCount(), all.size());
    EXPECT_EQ (coordinator->getWorkerLaunchCount(), launches);
    EXPECT_EQ (knownList.getNumTypes(), 5);
}

TEST_F (PluginScan, TwoCrashingFilesInARowEachGetANewWorker)
{
    // The same crashing module in two bundles; a bundle's module is named after it.
    const auto folder = work.getChildFile ("crashes");
    // The link goes to the module file, not to the bundle, because each new bundle needs a module
    // with its own name inside.
    const auto crashingModule = juce::File (fixtureBundle ("QuorvalenTestCrash"))
                                    .getChildFile ("Contents/x86_64-linux/QuorvalenTestCrash.so");
    for (const juce::String name : { "First", "Second" })
    {
        const auto modules = folder.getChildFile (name + ".vst3/Contents/x86_64-linux");
        ASSERT_TRUE (modules.createDirectory().wasOk());
        ASSERT_TRUE (crashingModule.createSymbolicLink (modules.getChildFile (name + ".so"), false));
    }

    ScanRecord record;
    auto job = startJob (folder, record);
    ASSERT_TRUE (record.waitForFinish (std::chrono::seconds (60)));
    EXPECT_TRUE (*record.completed);
    // Exactly two: "First" ends the first worker, "Second" ends its replacement, and with no file
    // left no third one is started.
    EXPECT_EQ (coordinator->getWorkerLaunchCount(), 2);
    EXPECT_EQ (knownList.getBlacklistedFiles().size(), 2);
    EXPECT_EQ (record.progress.size(), 2u);
    EXPECT_TRUE (childProcesses().empty());
}

TEST_F (PluginScan, StopDuringAHangReturnsPromptlyAndLeavesNoWorker)
{
    // The short limit of the fixture could kill the worker and blacklist the file before the test
    // stops the job. With the default limit it is meant to be the stop that ends the hang.
    coordinator->setWorkerSettings (backendWorker (defaultScanFileTimeoutMs));
    ScanRecord record;
    auto job = startJob (folderWith ({ "QuorvalenTestHang" }), record);

    // Wait until the worker has loaded the module, whose entry point then never returns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (! workerHasLoaded ("QuorvalenTestHang.so") && std::chrono::steady_clock::now() < deadline)
        juce::Thread::sleep (10);
    // The loop also ends at its deadline, so the condition is checked again before the test relies
    // on it.
    ASSERT_TRUE (workerHasLoaded ("QuorvalenTestHang.so"));

    const auto start = std::chrono::steady_clock::now();
    // Destroying the job stops the pass. The finish callback has to have run before this returns,
    // because the record is read right after it, without waiting.
    job.reset();
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (2));

    ASSERT_TRUE (record.completed.has_value());
    EXPECT_FALSE (*record.completed);
    EXPECT_TRUE (knownList.getBlacklistedFiles().isEmpty()) << "an unanswered file is not a failed one";
    EXPECT_TRUE (childProcesses().empty());
}

TEST_F (PluginScan, APathWithoutPluginsLaunchesNothingAndFinishesAtOnce)
{
    const auto folder = work.getChildFile ("no-plugins");
    ASSERT_TRUE (folder.getChildFile ("sub").createDirectory().wasOk());
    ASSERT_TRUE (folder.getChildFile ("sub/readme.txt").replaceWithText ("no plugins here"));
    // A plain file next to the bundles, with a module's ending but no bundle around it, must not
    // count as a plugin.
    ASSERT_TRUE (folder.getChildFile ("Gain.so").replaceWithText ("not a bundle"));

    // A folder that does not exist is treated like one without plugins: the pass completes with no
    // steps instead of failing.
    for (const auto& path : { folder, work.getChildFile ("missing") })
    {
        ScanRecord record;
        auto job = startJob (path, record);
        ASSERT_TRUE (record.waitForFinish (std::chrono::seconds (10)));
        EXPECT_TRUE (*record.completed);
        EXPECT_TRUE (record.progress.empty());
    }
    // The worker is started on the first request, not with the job, so a pass without files costs
    // no process.
    EXPECT_EQ (coordinator->getWorkerLaunchCount(), 0);
}

TEST_F (PluginScan, ALongSearchForTheFilesReportsWhereItIsBeforeAnyFileIsExamined)
{
    auto folder = folderWith ({ "QuorvalenTestGain" });
    // The 130 folders and their parent "empty", which is created with the first of them, are
    // enough for two reports at 64-folder intervals (64 and 128) but not for a third at 192.
    for (int i = 0; i < 130; ++i)
        ASSERT_TRUE (folder.getChildFile ("empty/" + juce::String (i)).createDirectory().wasOk());

    ScanRecord record;
    auto job = startJob (folder, record);
    ASSERT_TRUE (record.waitForFinish (std::chrono::seconds (60)));
    EXPECT_TRUE (*record.completed);

    std::vector<int> searched;
    std::vector<juce::String> examined;
    for (const auto& step : record.progress)
    {
        // Steps of the search name a folder, steps of the examination do not. The first kind must
        // all come before the second, with the scanned count still at 0.
        if (step.searchedFolder.isNotEmpty())
        {
            EXPECT_TRUE (examined.empty()) << "the search goes on after a file was examined";
            EXPECT_TRUE (juce::File (step.searchedFolder).isAChildOf (folder)) << step.searchedFolder;
            EXPECT_EQ (step.scanned, 0);
            searched.push_back (step.foldersSearched);
        }
        else
        {
            examined.push_back (step.currentFile);
        }
    }
    EXPECT_EQ (searched, (std::vector<int> { 64, 128 }));
    // The plugin is listed under the path of the link in the scanned folder, not under that of the
    // bundle it points to.
    EXPECT_EQ (examined, std::vector<juce::String> { folder.getChildFile ("QuorvalenTestGain.vst3").getFullPathName() });
}

TEST (ScanWorkerCommandLine, SelectsWorkerModeOnlyForItsOwnSwitch)
{
    struct Case { const char* commandLine; bool worker; };
    // The switch has to come first, after blanks or tabs at most, in exact case and with its
    // colon. What follows the colon is not checked, so an empty id still selects worker mode. A
    // switch after other arguments does not count.
    const Case cases[] = {
        { "--quorvalen-plugin-scan:p1a2b3", true },
        { "   --quorvalen-plugin-scan:p1a2b3", true },
        { "\t--quorvalen-plugin-scan:p1 --port 9000", true },
        { "--quorvalen-plugin-scan:", true },
        { "--Quorvalen-Plugin-Scan:p1a2b3", false },
        { "--quorvalen-plugin-scan p1a2b3", false },
        { "--quorvalen-plugin-scanner:p1", false },
        { "-quorvalen-plugin-scan:p1", false },
        { "--port 9000 --quorvalen-plugin-scan:p1", false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (isPluginScanWorkerCommandLine (c.commandLine), c.worker) << '"' << c.commandLine << '"';
}

/** The catalogue's scan: the wrapped finish, the refusal while scanning, and
    the list as the next catalogue over the folder reads it. */
TEST (PluginCatalogueScan, SavesWhatItFoundForTheNextCatalogue)
{
    juce::ScopedJuceInitialiser_GUI juceGui;
    const auto work = test::makeTemporaryFolder ("catalogue-scan-");
    const auto plugins = work.getChildFile ("vst3");
    ASSERT_TRUE (plugins.createDirectory().wasOk());
    for (const auto* name : { "QuorvalenTestGain", "QuorvalenTestCrash" })
        ASSERT_TRUE (juce::File (fixtureBundle (name)).createSymbolicLink (plugins.getChildFile (juce::String (name) + ".vst3"), false));
    const auto dataFolder = work.getChildFile ("catalogue");

    {
        // The block destroys this catalogue before the next one opens the same folder, so the
        // second can know the results only from what was saved.
        PluginCatalogue catalogue (dataFolder);
        catalogue.setScanWorkerSettings (backendWorker (shortFileTimeoutMs));

        ScanRecord record;
        // Both flags start at the opposite of what is expected, so a callback that did not set
        // them would fail the test. They are atomic because the callback writes them outside the
        // test's thread.
        std::atomic<bool> scanningAtFinish { true };
        std::atomic<bool> savedAtFinish { false };
        auto finished = record.finishedCallback();
        // The wrapper reads the catalogue's condition first and passes the finish on last. When
        // waitForFinish() returns, both flags are therefore set. The scan must already count as
        // over, and the list must be on disk, by the time the callback runs.
        ASSERT_TRUE (catalogue.startScan (juce::FileSearchPath (plugins.getFullPathName()), record.progressCallback(),
                                          [&] (bool completed)
                                          {
                                              scanningAtFinish = catalogue.isScanning();
                                              savedAtFinish = catalogue.getListFile().existsAsFile();
                                              finished (completed);
                                          }));
        EXPECT_TRUE (catalogue.isScanning());
        EXPECT_FALSE (catalogue.startScan ({}, nullptr, nullptr)) << "one scan at a time";

        ASSERT_TRUE (record.waitForFinish (std::chrono::seconds (60)));
        EXPECT_TRUE (*record.completed);
        EXPECT_FALSE (scanningAtFinish);
        EXPECT_TRUE (savedAtFinish);
        EXPECT_EQ (record.progress.size(), 2u);
    }

    // Both paths are links in the scanned folder. Deleting one later removes the link and leaves
    // the test plugin itself in place.
    const auto gain = plugins.getChildFile ("QuorvalenTestGain.vst3");
    const auto crash = plugins.getChildFile ("QuorvalenTestCrash.vst3");
    {
        // No worker is configured for this catalogue. Its scan finds just the blacklisted bundle,
        // which is turned away without a request.
        PluginCatalogue reloaded (dataFolder);
        EXPECT_TRUE (reloaded.isKnownPlugin (gain.getFullPathName()));
        EXPECT_EQ (reloaded.getKnownTypes().size(), 1);
        EXPECT_EQ (reloaded.getBlacklistedFiles(), juce::StringArray (crash.getFullPathName()));

        // Uninstalled while the catalogue lives: the end of the next scan
        // forgets it and saves.
        ASSERT_TRUE (gain.deleteFile());
        ScanRecord record;
        ASSERT_TRUE (reloaded.startScan (juce::FileSearchPath (plugins.getFullPathName()), nullptr, record.finishedCallback()));
        ASSERT_TRUE (record.waitForFinish (std::chrono::seconds (60)));
        EXPECT_FALSE (reloaded.isKnownPlugin (gain.getFullPathName()));
    }

    // A third catalogue reads the folder again, to show that the removal was saved and not just
    // made in memory. The blacklist entry outlives it, as its file is still there.
    PluginCatalogue third (dataFolder);
    EXPECT_TRUE (third.getKnownTypes().isEmpty());
    EXPECT_EQ (third.getBlacklistedFiles(), juce::StringArray (crash.getFullPathName()));
    work.deleteRecursively();
}

/** A plugin folder whose links loop once made the search endless, and the
    catalogue refused every later scan as "already running" until a restart. */
TEST (PluginCatalogueScan, ALinkLoopInThePluginFoldersEndsTheScanAndLeavesTheNextOneFree)
{
    juce::ScopedJuceInitialiser_GUI juceGui;
    const test::ScopedTemporaryFolder work ("catalogue-loop-");
    const auto plugins = work.folder.getChildFile ("vst3");
    // The real bundle sits in "vendor", and each loop link placed beside it points back to the
    // folder above. The same bundle can thus be reached by endlessly many paths.
    ASSERT_TRUE (plugins.getChildFile ("vendor").createDirectory().wasOk());
    ASSERT_TRUE (juce::File (fixtureBundle ("QuorvalenTestGain")).createSymbolicLink (plugins.getChildFile ("vendor/QuorvalenTestGain.vst3"), false));
    // Two loops that branch: JUCE's walk would take 2^n paths to depth n.
    for (const auto* name : { "vendor/back", "vendor/again" })
        ASSERT_EQ (::symlink ("..", plugins.getChildFile (name).getFullPathName().toRawUTF8()), 0);

    PluginCatalogue catalogue (work.folder.getChildFile ("catalogue"));
    catalogue.setScanWorkerSettings (backendWorker (shortFileTimeoutMs));
    // The second pass is the check that the first released the catalogue: startScan() refuses
    // while a scan is running.
    for (int pass = 1; pass <= 2; ++pass)
    {
        ScanRecord record;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE (catalogue.startScan (juce::FileSearchPath (plugins.getFullPathName()), nullptr, record.finishedCallback()))
            << "pass " << pass << " refused";
        ASSERT_TRUE (record.waitForFinish (std::chrono::seconds (60))) << "pass " << pass << " never ended";
        EXPECT_TRUE (*record.completed);
        // One entry, although the links lead to the same bundle again and again, and still one
        // after the second pass.
        EXPECT_EQ (catalogue.getKnownTypes().size(), 1);
        // The time is printed for information; the only limit enforced is the 60 seconds of the
        // wait above.
        std::cout << "[ figures  ] scan pass " << pass << " over a folder with two link loops: "
                  << std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count()
                  << " ms\n";
    }
}

} // namespace
} // namespace quorvalen
