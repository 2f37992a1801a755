#pragma once

#include "plugins/InProcessPluginMarker.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>

namespace juce
{
class AudioPluginFormatManager;
class AudioPluginInstance;
class KnownPluginList;
class PluginDescription;
} // namespace juce

namespace quorvalen
{

class PluginScanCoordinator;
class PluginScanJob;
struct ScanProgress;
struct ScanWorkerSettings;

/** The VST3 effect plugins the backend knows, kept between runs in
    "known-plugins.xml" inside the catalogue folder, together with the files
    that failed a scan (the blacklist).

    A plugin is identified everywhere by its description's fileOrIdentifier
    (for VST3 the module's path), compared exactly.

    Beside the list lives "scan-crashes.txt", the directory scanner's
    dead-man's pedal: a scan names there the file it is examining, so a file
    that took the whole backend down is blacklisted by the next scan. The
    catalogue itself only deletes that file (clearBlacklist).

    "in-process-plugin.txt" is the same for the plugins this process runs
    itself (InProcessPluginMarker): a plugin it still names when a catalogue
    is made over the folder took the last run down, and is set aside at once
    (quarantined): blacklisted and no longer known, so that no project or
    request loads it again before the user asks for it.

    Thread: message. The offline mixdown builds a catalogue of its own on its
    job thread and uses it only there. */
class PluginCatalogue
{
public:
    /** The catalogue in `dataFolder` (the app's: "plugins" in the user data
        folder, see PluginHost). Creates the folder, loads the list (a missing
        or unreadable file gives an empty one), quarantines the plugin that took
        the last run down and forgets, saving at once, plugins whose module is
        gone. */
    explicit PluginCatalogue (const juce::File& dataFolder);

    /** Stops a running scan first (its worker is killed, its thread joined). */
    ~PluginCatalogue();

    PluginCatalogue (const PluginCatalogue&) = delete;
    PluginCatalogue& operator= (const PluginCatalogue&) = delete;

    /** Writes the list to "known-plugins.xml" through a sibling temporary file,
        so a reader never sees half a list. Failures are logged; the list in
        memory stays as it is. */
    void save();

    /** Removes the plugins whose identifier is an absolute path to nothing;
        other identifiers are never removed. Does not save: the caller decides.
        Returns the number removed. */
    int forgetUninstalledPlugins();

    /** Empties the blacklist, deletes "scan-crashes.txt" and saves, so that the
        next scan examines those files again. */
    void clearBlacklist();

    /** Whether the last run over the folder died while a plugin ran in it,
        or on a thread of none of its own while plugins were loaded, without
        reading the catalogue. */
    static bool hasCrashedPlugin (const juce::File& dataFolder);
    /** The names of the plugins this catalogue quarantined when it was made;
        each is handed out once. */
    juce::StringArray takeQuarantinedNames();
    /** The names of the plugins loaded when the last run went down on a
        thread of none of its own, too many to tell which (logged, nothing
        set aside); handed out once. */
    juce::StringArray takeSuspectedNames();
    /** Names the plugin being loaded, restored or run in this process. */
    const InProcessPluginMarker& getInProcessMarker() const noexcept { return inProcessMarker; }

    bool isKnownPlugin (const juce::String& identifier) const;

    /** Copies, in the list's order; a scan may be filling the list meanwhile. */
    juce::Array<juce::PluginDescription> getKnownTypes() const;
    juce::StringArray getBlacklistedFiles() const;

    /** The VST3 format's usual install locations. */
    juce::FileSearchPath getDefaultSearchPath() const;

    bool isScanning() const noexcept { return scanning.load (std::memory_order_acquire); }

    /** Scans the VST3 files under `searchPath` on a thread of its own, each
        file in the worker process; files that crash it, hang it or hold no
        plugin are blacklisted (and no longer known), and blacklisted files are
        not examined again. A known bundle is examined again when any file in
        it changed after its last examination.
        Both callbacks run on the scan thread. When the pass ends (completed,
        or stopped by the catalogue's destruction) the catalogue forgets
        uninstalled plugins, saves, leaves the scanning state, and only then
        calls `onFinished`. Returns false, doing nothing, while a scan runs. */
    bool startScan (const juce::FileSearchPath& searchPath,
                    std::function<void (const ScanProgress&)> onProgress,
                    std::function<void (bool completed)> onFinished);

    /** Which executable scans and its time-out per file; by default this
        process's own executable and defaultScanFileTimeoutMs. Not while scanning. */
    void setScanWorkerSettings (const ScanWorkerSettings& settings);

    /** Synchronous; null with `error` set when the plugin cannot be created. */
    std::unique_ptr<juce::AudioPluginInstance> createPluginInstance (const juce::PluginDescription& description,
                                                                     double sampleRateHz,
                                                                     int blockSizeSamples,
                                                                     juce::String& error);

    juce::File getDataFolder() const { return dataDir; }
    juce::File getListFile() const;
    juce::File getScanCrashesFile() const;

private:
    void quarantineCrashedPlugin();
    void reportSuspectedPlugins();
    /** Drops the known types of blacklisted files: a known bundle whose
        examination failed must not stay loadable. Returns the number removed. */
    int forgetBlacklistedPlugins();

    juce::File dataDir;
    InProcessPluginMarker inProcessMarker;
    juce::StringArray quarantinedNames, suspectedNames;
    // Owned through pointers so that includers of this header do not pull in
    // the plugin-hosting module. Destroyed list first, then the formats.
    std::unique_ptr<juce::AudioPluginFormatManager> formatManager;
    std::unique_ptr<juce::KnownPluginList> knownList;
    PluginScanCoordinator* coordinator = nullptr;  // the list's custom scanner, owned by the list
    // Set by startScan, cleared on the scan thread when a scan ends.
    std::atomic<bool> scanning { false };
    // The last scan started; it stays, finished, until the next one.
    std::unique_ptr<PluginScanJob> scanJob;
};

} // namespace quorvalen
