// The plugin requests: the catalogue (list, scan) and the tracks' insert
// chains (add, remove, reorder, bypass, editor). The engine's chain and the
// project's slots are kept in step here; an undo or redo of an insert edit
// changes the project's slots only, and the rebuild that follows brings the
// chain in line.
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "plugins/PluginCatalogue.h"
#include "plugins/PluginSlotRecord.h"
#include "plugins/PluginHost.h"
#include "plugins/PluginNotices.h"
#include "plugins/PluginRoutes.h"
#include "plugins/PluginScanJob.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectState.h"
#include "project/RecoveryAutosave.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

namespace quorvalen
{
namespace
{
const juce::String errorSeverity ("error");
const juce::String infoSeverity ("info");

juce::var buildPluginListPayload (PluginCatalogue& catalogue)
{
    juce::Array<juce::var> plugins;
    for (const auto& description : catalogue.getKnownTypes())
    {
        auto* plugin = new juce::DynamicObject();
        plugin->setProperty ("identifier", description.fileOrIdentifier);
        plugin->setProperty ("name", description.name);
        plugin->setProperty ("manufacturer", description.manufacturerName);
        plugin->setProperty ("category", description.category);
        plugin->setProperty ("format", description.pluginFormatName);
        plugin->setProperty ("isInstrument", description.isInstrument);
        plugins.add (juce::var (plugin));
    }

    juce::Array<juce::var> blacklisted;
    for (const auto& file : catalogue.getBlacklistedFiles())
        blacklisted.add (file);

    auto* payload = new juce::DynamicObject();
    payload->setProperty ("plugins", plugins);
    payload->setProperty ("blacklisted", blacklisted);
    payload->setProperty ("scanning", catalogue.isScanning());
    return juce::var (payload);
}

void broadcastPluginList (PluginHost& plugins, Replies& replies)
{
    replies.broadcast ("PLUGIN_LIST", buildPluginListPayload (plugins.getPluginCatalogue()));
}

void broadcastProjectStateAfterPluginEdit (const Request& request)
{
    request.replies.broadcast ("PROJECT_STATE", buildProjectStatePayload (request.services.currentProjectPath,
                                                                          request.services.project,
                                                                          ProjectStateKind::update));
}

void broadcastPluginScanProgress (Replies& replies, const ScanProgress& progress)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("currentFile", progress.currentFile);
    payload->setProperty ("scanned", progress.scanned);
    payload->setProperty ("total", progress.total);
    // A long search for the files, before any is examined: where it is.
    if (progress.searchedFolder.isNotEmpty())
    {
        payload->setProperty ("searchingFolder", progress.searchedFolder);
        payload->setProperty ("foldersSearched", progress.foldersSearched);
    }
    replies.broadcast ("PLUGIN_SCAN_PROGRESS", juce::var (payload));
}

/** One error notice per plugin file the scan had to give up on (it took the
    scan's worker down, hung it, or held no plugin), so the user knows why it
    is missing from the list; files blacklisted before the scan stay quiet. */
void noticeNewlyBlacklisted (PluginCatalogue& catalogue, Replies& replies, const juce::StringArray& before)
{
    for (const auto& file : catalogue.getBlacklistedFiles())
        if (! before.contains (file))
            broadcastPluginNotice (replies,
                                   juce::File::createFileWithoutCheckingPath (file).getFileNameWithoutExtension()
                                       + " could not be scanned (it failed, stopped responding or holds no effect), so "
                                         "it was skipped. Clear the blacklist and rescan to try it again.",
                                   errorSeverity);
}

void onPluginScanFinished (PluginHost& plugins, Replies& replies, bool completed, const juce::StringArray& before)
{
    noticeNewlyBlacklisted (plugins.getPluginCatalogue(), replies, before);

    auto* payload = new juce::DynamicObject();
    payload->setProperty ("scanned", 0);
    payload->setProperty ("total", 0);
    payload->setProperty ("finished", true);
    replies.broadcast ("PLUGIN_SCAN_PROGRESS", juce::var (payload));
    broadcastPluginList (plugins, replies);
    logMessage (logInfo, "plugins", completed ? "scan finished" : "scan cancelled");
}

/** Runs `step` on the message thread with the replies, unless they have gone
    by then (they die with the bridge at shut-down). The reference is taken on
    the message thread; the scan thread only copies it. */
void postToReplies (const juce::WeakReference<Replies>& target, std::function<void (Replies&)> step)
{
    juce::MessageManager::callAsync ([target, step = std::move (step)]
                                     {
                                         if (auto* alive = target.get())
                                             step (*alive);
                                     });
}

void handlePluginListRequest (const Request& request)
{
    broadcastPluginList (request.services.plugins, request.replies);
}

void handlePluginScan (const Request& request)
{
    auto& plugins = request.services.plugins;
    auto& catalogue = plugins.getPluginCatalogue();
    if (readOptionalBool (request.payload, "clearBlacklist").value_or (false))
        catalogue.clearBlacklist();

    const juce::WeakReference<Replies> replies (&request.replies);
    const auto blacklistedBefore = catalogue.getBlacklistedFiles();
    const bool started = catalogue.startScan (
        catalogue.getDefaultSearchPath(),
        [replies] (const ScanProgress& progress)
        { postToReplies (replies, [progress] (Replies& to) { broadcastPluginScanProgress (to, progress); }); },
        [replies, &plugins, blacklistedBefore] (bool completed)
        {
            postToReplies (replies, [&plugins, completed, blacklistedBefore] (Replies& to)
                           { onPluginScanFinished (plugins, to, completed, blacklistedBefore); });
        });

    if (! started)
        logMessage (logDebug, "plugins", "PLUGIN_SCAN ignored (a scan is already running)");
    broadcastPluginList (plugins, request.replies);
}

const juce::PluginDescription* findKnownPlugin (const juce::Array<juce::PluginDescription>& known,
                                                const juce::String& identifier)
{
    for (const auto& description : known)
        if (description.fileOrIdentifier == identifier)
            return &description;
    return nullptr;
}

/** What a loaded plugin expects that the track does not give it, joined
    with " and "; empty when it needs nothing more than the track's audio. */
juce::String unmetPluginNeeds (const PluginSlotInfo& info)
{
    if (! info.loaded)
        return {};
    juce::StringArray needs;
    if (info.acceptsMidi)
        needs.add ("MIDI notes");
    if (info.numInputChannels > 2)
        needs.add ("a side-chain input");
    return needs.joinIntoString (" and ");
}

void handleTrackAddPlugin (const Request& request)
{
    const auto trackId = readRequiredNonEmptyString (request.payload, "trackId");
    const auto identifier = readRequiredNonEmptyString (request.payload, "identifier");
    if (! trackId || ! identifier)
        return;

    auto& services = request.services;
    auto& replies = request.replies;
    const auto known = services.plugins.getPluginCatalogue().getKnownTypes();
    const auto* description = findKnownPlugin (known, *identifier);
    if (description == nullptr)
    {
        broadcastPluginNotice (replies, "That plugin is no longer installed. Rescan and try again.", errorSeverity);
        return;
    }
    if (description->isInstrument)
    {
        broadcastPluginNotice (replies,
                               description->name + " is an instrument, and Quorvalen currently hosts effect plugins only.",
                               errorSeverity);
        return;
    }
    // Before anything is instantiated: a slot for a track the project lacks
    // would live in the engine with no document behind it, and nothing would
    // save, show or remove it.
    if (! services.project.hasTrack (*trackId))
    {
        broadcastPluginNotice (replies, "That track no longer exists, so the plugin was not added.", errorSeverity);
        return;
    }

    // The plugin's code runs in this process from here on: if it takes the
    // process down, the edits made since the last save survive it.
    writeRecoveryAutosaveBeforeLoading (services, description->name);
    juce::String error;
    const auto slotId = services.plugins.addTrackPlugin (*trackId, *description, {}, false, error);
    if (slotId.isEmpty())
        return;

    PluginSlotSpec slot;
    slot.slotId = slotId;
    slot.identifier = description->fileOrIdentifier;
    slot.format = description->pluginFormatName;
    slot.name = description->name;
    slot.manufacturer = description->manufacturerName;
    services.project.addPluginSlot (*trackId, slot);

    if (error.isNotEmpty())
        broadcastPluginNotice (replies, description->name + " could not be loaded: " + error, errorSeverity);
    else if (const auto needs = unmetPluginNeeds (services.plugins.getPluginSlotInfo (*trackId, slotId)); needs.isNotEmpty())
        broadcastPluginNotice (replies,
                               description->name + " expects " + needs
                                   + ", which Quorvalen does not send to plugins, so it may produce little or no sound. "
                                     "Effects that work on the track audio alone are unaffected.",
                               infoSeverity);

    broadcastProjectStateAfterPluginEdit (request);
}

struct TrackSlotIds
{
    juce::String trackId, slotId;
};

std::optional<TrackSlotIds> readTrackSlotIds (const juce::var& payload)
{
    const auto trackId = readRequiredNonEmptyString (payload, "trackId");
    const auto slotId = readRequiredNonEmptyString (payload, "slotId");
    if (! trackId || ! slotId)
        return std::nullopt;
    return TrackSlotIds { *trackId, *slotId };
}

void handleTrackRemovePlugin (const Request& request)
{
    const auto ids = readTrackSlotIds (request.payload);
    if (! ids)
        return;
    // The document first: the slot it lets go takes the live plugin's
    // settings with it into the undo step (ProjectState::setPluginStateSource).
    const bool inProject = request.services.project.removePluginSlot (ids->trackId, ids->slotId);
    request.services.plugins.removePlugin (ids->trackId, ids->slotId);
    if (inProject)
        broadcastProjectStateAfterPluginEdit (request);
}

void handleTrackReorderPlugin (const Request& request)
{
    const auto ids = readTrackSlotIds (request.payload);
    if (! ids)
        return;
    const auto index = readRequiredNumber (request.payload, "index");
    if (! index)
        return;

    // Truncated toward zero and clamped into the chain by both sides; a
    // number past int's range is clamped first so the cast stays defined.
    const auto position = (int) juce::jlimit (-2147483648.0, 2147483647.0, std::trunc (*index));
    request.services.plugins.movePlugin (ids->trackId, ids->slotId, position);
    if (request.services.project.movePluginSlot (ids->trackId, ids->slotId, position))
        broadcastProjectStateAfterPluginEdit (request);
}

void handleTrackSetPluginBypass (const Request& request)
{
    const auto ids = readTrackSlotIds (request.payload);
    if (! ids)
        return;
    const auto bypassed = readOptionalBool (request.payload, "bypassed");
    if (! bypassed)
        return;

    request.services.plugins.setPluginBypassed (ids->trackId, ids->slotId, *bypassed);
    const bool ok = request.services.project.setPluginSlotBypassed (ids->trackId, ids->slotId, *bypassed);
    request.replies.broadcastResult ("TRACK_PLUGIN_BYPASS_APPLIED",
                                     { { "trackId", ids->trackId }, { "slotId", ids->slotId }, { "bypassed", *bypassed } },
                                     ok);
}

juce::String projectSlotName (const ProjectState& project, const TrackSlotIds& ids)
{
    for (const auto& slot : project.getPluginSlots (ids.trackId))
        if (slot.slotId == ids.slotId)
            return slot.name;
    return {};
}

void handleTrackOpenPluginEditor (const Request& request)
{
    const auto ids = readTrackSlotIds (request.payload);
    if (! ids)
        return;
    const auto title = projectSlotName (request.services.project, *ids);
    switch (request.services.plugins.openPluginEditor (ids->trackId, ids->slotId, title))
    {
        case PluginEditorOpening::shown:
            break;
        case PluginEditorOpening::notLoaded:
            broadcastPluginNotice (request.replies, "That plugin is not loaded, so its controls cannot be opened.",
                                   errorSeverity);
            break;
        case PluginEditorOpening::noDisplay:
            broadcastPluginNotice (request.replies, "No display is available, so the plugin's controls cannot be opened.",
                                   errorSeverity);
            break;
    }
}

constexpr Route routes[] = {
    { "PLUGIN_LIST_REQUEST", handlePluginListRequest },
    { "PLUGIN_SCAN", handlePluginScan },
    { "TRACK_ADD_PLUGIN", handleTrackAddPlugin, "Add plugin" },
    { "TRACK_REMOVE_PLUGIN", handleTrackRemovePlugin, "Remove plugin" },
    { "TRACK_REORDER_PLUGIN", handleTrackReorderPlugin, "Reorder plugins" },
    { "TRACK_SET_PLUGIN_BYPASS", handleTrackSetPluginBypass, "Bypass plugin" },
    { "TRACK_OPEN_PLUGIN_EDITOR", handleTrackOpenPluginEditor },
};
} // namespace

RouteFamily pluginRoutes()
{
    return makeRouteFamily ("PLUGIN", routes);
}

} // namespace quorvalen
