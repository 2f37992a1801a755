/*
 * Keeps the list of known plugins and its blacklist in memory, backed by files in one data folder.
 * Construction loads the list, sets aside the plugin the in-process marker names, then drops
 * modules that are gone, so callers start from a settled list. startScan hands the list to a job
 * with a thread of its own; the finish callback tidies and saves it there before the scanning flag
 * falls, and that flag keeps a second scan out. Removals change only the memory until save writes
 * them.
 */
#include "plugins/PluginCatalogue.h"

#include "core/AtomicFileReplace.h"
#include "core/Logger.h"
#include "plugins/PluginScanCoordinator.h"
#include "plugins/PluginScanJob.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstring>
#include <utility>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "plugins";
constexpr const char* listFileName = "known-plugins.xml";
constexpr const char* scanCrashesFileName = "scan-crashes.txt";
constexpr const char* inProcessMarkerFileName = "in-process-plugin.txt";
} // namespace

PluginCatalogue::PluginCatalogue (const juce::File& dataFolder)
    : dataDir (dataFolder),
      inProcessMarker (dataDir.getChildFile (inProcessMarkerFileName)),
      formatManager (std::make_unique<juce::AudioPluginFormatManager>()),
      knownList (std::make_unique<juce::KnownPluginList>())
{
    // A folder we cannot create is not fatal: the list starts empty and every
    // later save reports its own failure.
    const auto created = dataDir.createDirectory();
    if (created.failed())
        logMessage (logError, logTag, "failed to create plugin data dir " + dataDir.getFullPathName() + ": "
                                          + created.getErrorMessage());

    // The manager owns the format. It is the only one added, and startScan and
    // getDefaultSearchPath reach it as format 0.
    formatManager->addFormat (new juce::VST3PluginFormat());
    auto scanner = std::make_unique<PluginScanCoordinator>();
    // The plain pointer is taken before the list becomes the owner; setScanWorkerSettings and
    // startScan use it, so the list must keep this scanner for the catalogue's whole life.
    coordinator = scanner.get();
    knownList->setCustomScanner (std::move (scanner));

    if (auto xml = juce::parseXML (getListFile()))
        knownList->recreateFromXml (*xml);

    // Has to follow the loading of the list: it looks up the plugin's name there and removes its
    // descriptions, and a list loaded afterwards would bring them back.
    quarantineCrashedPlugin();
    if (forgetUninstalledPlugins() > 0)
        save();

    logMessage (logInfo, logTag, "catalogue loaded with " + juce::String (knownList->getNumTypes()) + " plugin(s), "
                                     + juce::String (knownList->getBlacklistedFiles().size()) + " blacklisted");
}

// Stopping the job can still run the finish callback, which changes and saves the list and then
// calls onFinished. So the other members must be alive here, and whatever onFinished captured must
// outlive the catalogue.
PluginCatalogue::~PluginCatalogue()
{
    // Before the list and formats it scans with.
    scanJob.reset();
}

bool PluginCatalogue::startScan (const juce::FileSearchPath& searchPath,
                                 std::function<void (const ScanProgress&)> onProgress,
                                 std::function<void (bool completed)> onFinished)
{
    if (scanning.load (std::memory_order_acquire) || formatManager->getNumFormats() == 0)
        return false;

    // Runs on the scan thread. The flag falls only after the save, so a new scan cannot start
    // while the list is still being tidied and written, and the release order lets a thread that
    // reads false see that work. onFinished comes last and therefore finds isScanning already
    // false.
    auto finish = [this, onFinished = std::move (onFinished)] (bool completed)
    {
        forgetBlacklistedPlugins();
        forgetUninstalledPlugins();
        save();
        scanning.store (false, std::memory_order_release);
        if (onFinished != nullptr)
            onFinished (completed);
    };

    // The previous job has finished (a running one refuses the start above).
    scanJob.reset();
    scanJob = std::make_unique<PluginScanJob> (*knownList, *formatManager->getFormat (0), coordinator, searchPath,
                                               getScanCrashesFile(), std::move (onProgress), std::move (finish));
    // Set before the thread starts: a very short scan could otherwise clear the flag first and
    // have it set again here, which would refuse every later scan.
    scanning.store (true, std::memory_order_release);
    scanJob->start();
    return true;
}

void PluginCatalogue::setScanWorkerSettings (const ScanWorkerSettings& settings)
{
    // The assertion acts in debug builds only, so the caller has to keep this rule itself.
    jassert (! isScanning());
    coordinator->setWorkerSettings (settings);
}

juce::File PluginCatalogue::getListFile() const
{
    return dataDir.getChildFile (listFileName);
}

juce::File PluginCatalogue::getScanCrashesFile() const
{
    return dataDir.getChildFile (scanCrashesFileName);
}

void PluginCatalogue::save()
{
    const auto target = getListFile();
    auto failed = [&target] { logMessage (logError, logTag, "failed to write " + target.getFullPathName()); };

    const auto xml = knownList->createXml();
    if (xml == nullptr)
        return failed();

    // The text is what XmlElement::writeTo would write; going through our own
    // temporary sibling adds the flushes that make the rename survive a power cut.
    const auto text = xml->toString();
    const auto* bytes = text.toRawUTF8();

    // bytes points into text, which must stay alive until the write is done. install runs only if
    // write succeeded, so a failed write leaves the existing list file in place.
    ReplacementFile replacement (target);
    if (replacement.write (bytes, std::strlen (bytes)).failed()
        || replacement.install (ReplacementFile::ExistingTarget::replace).failed())
        failed();
}

int PluginCatalogue::forgetUninstalledPlugins()
{
    int removed = 0;
    // The loop runs over a copy returned by getTypes, so removing from the list does not disturb
    // it.
    for (const auto& type : knownList->getTypes())
    {
        // Only an absolute path can be checked; anything else may be an
        // identifier that names no file at all. exists() rather than
        // existsAsFile(): a VST3 module is usually a bundle folder.
        if (! juce::File::isAbsolutePath (type.fileOrIdentifier) || juce::File (type.fileOrIdentifier).exists())
            continue;

        knownList->removeType (type);
        ++removed;
        logMessage (logInfo, logTag, "forgetting uninstalled plugin " + type.name + " (" + type.fileOrIdentifier + ")");
    }

    if (removed > 0)
        logMessage (logInfo, logTag, "removed " + juce::String (removed) + " uninstalled plugin(s) from the catalogue");
    return removed;
}

int PluginCatalogue::forgetBlacklistedPlugins()
{
    // One module file can hold several plugins, so each description that carries a blacklisted
    // path goes, not just the first. The caller saves.
    int removed = 0;
    const auto blacklisted = knownList->getBlacklistedFiles();
    for (const auto& type : knownList->getTypes())
    {
        if (! blacklisted.contains (type.fileOrIdentifier))
            continue;
        knownList->removeType (type);
        ++removed;
        logMessage (logInfo, logTag, "forgetting blacklisted plugin " + type.name + " (" + type.fileOrIdentifier + ")");
    }
    return removed;
}

void PluginCatalogue::reportSuspectedPlugins()
{
    juce::StringArray described;
    for (const auto& suspect : inProcessMarker.takeSuspectedPlugins())
    {
        // Without a name in the file the module's file name serves: "/x/Foo.vst3" becomes "Foo".
        // The unchecked factory is used because an identifier need not be an absolute path.
        const auto name = suspect.name.isNotEmpty()
                              ? suspect.name
                              : juce::File::createFileWithoutCheckingPath (suspect.identifier).getFileNameWithoutExtension();
        // Two suspects with the same name are handed out once, while the log line below still
        // lists both identifiers.
        suspectedNames.addIfNotAlreadyThere (name);
        described.add (name + " (" + suspect.identifier + ")");
    }
    if (! described.isEmpty())
        logMessage (logWarn, logTag, "the last run went down on a thread it did not start while these plugins were loaded: "
                                         + described.joinIntoString (", ") + "; none was set aside");
}

void PluginCatalogue::quarantineCrashedPlugin()
{
    reportSuspectedPlugins();
    // Taking the plugin deletes the marker file, so the same crash is not handled again at the
    // next start.
    const auto crashed = inProcessMarker.takeCrashedPlugin();
    if (! crashed)
        return;

    // The name comes from the marker, else from the first listed description of that file that has
    // one, else from the file name. The lookup must precede forgetBlacklistedPlugins, which
    // removes those descriptions.
    auto name = crashed->name;
    for (const auto& type : knownList->getTypes())
        if (type.fileOrIdentifier == crashed->identifier && name.isEmpty())
            name = type.name;
    if (name.isEmpty())
        name = juce::File::createFileWithoutCheckingPath (crashed->identifier).getFileNameWithoutExtension();

    // The blacklist entry comes first because forgetBlacklistedPlugins removes what it finds
    // there; the save then stores both changes together.
    knownList->addToBlacklist (crashed->identifier);
    forgetBlacklistedPlugins();
    save();
    quarantinedNames.addIfNotAlreadyThere (name);
    logMessage (logWarn, logTag, "quarantined " + name + " (" + crashed->identifier
                                     + "): the last run went down while it was loaded, restored or processed");
}

bool PluginCatalogue::hasCrashedPlugin (const juce::File& dataFolder)
{
    // Only checks that the files exist and leaves them in place, so a catalogue made over the
    // folder later can still take and handle them.
    const InProcessPluginMarker marker (dataFolder.getChildFile (inProcessMarkerFileName));
    return marker.getFile().existsAsFile() || marker.getSuspectsFile().existsAsFile();
}

juce::StringArray PluginCatalogue::takeQuarantinedNames()
{
    // Leaves an empty array behind, so a second call returns nothing.
    return std::exchange (quarantinedNames, {});
}

juce::StringArray PluginCatalogue::takeSuspectedNames()
{
    return std::exchange (suspectedNames, {});
}

void PluginCatalogue::clearBlacklist()
{
    // This does not bring back descriptions dropped when their file was blacklisted; a later scan
    // has to find them again.
    knownList->clearBlacklistedFiles();
    // Otherwise the next scan would read the files still named there and
    // blacklist them again before examining them.
    getScanCrashesFile().deleteFile();
    save();
}

bool PluginCatalogue::isKnownPlugin (const juce::String& identifier) const
{
    for (const auto& type : knownList->getTypes())
        if (type.fileOrIdentifier == identifier)
            return true;
    return false;
}

juce::Array<juce::PluginDescription> PluginCatalogue::getKnownTypes() const
{
    return knownList->getTypes();
}

juce::StringArray PluginCatalogue::getBlacklistedFiles() const
{
    return knownList->getBlacklistedFiles();
}

juce::FileSearchPath PluginCatalogue::getDefaultSearchPath() const
{
    if (formatManager->getNumFormats() == 0)
        return {};
    return formatManager->getFormat (0)->getDefaultLocationsToSearch();
}

std::unique_ptr<juce::AudioPluginInstance> PluginCatalogue::createPluginInstance (const juce::PluginDescription& description,
                                                                                  double sampleRateHz,
                                                                                  int blockSizeSamples,
                                                                                  juce::String& error)
{
    // Writes no marker itself: a caller that wants a crash in here attributed to the plugin must
    // hold a Scope on getInProcessMarker around the call.
    return formatManager->createPluginInstance (description, sampleRateHz, blockSizeSamples, error);
}

} // namespace quorvalen
