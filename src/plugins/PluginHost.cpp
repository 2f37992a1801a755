/*
 * Edits the plugin chains that a bus graph renders, and keeps the editor windows and the catalogue
 * those edits depend on. Plugins are created and their crash notes prepared outside the graph's
 * lock; the finished slots then go in through editChain, which hands the graph a callback to run
 * on the track's chain. A restore runs in three passes over the saved list: decide which live
 * slots stay, build the others, then swap the whole set in one edit. Paths that drop slots close
 * their editor windows first, because a window refers to an instance it does not own. The last
 * part turns plugin state into project text and back.
 */
#include "plugins/PluginHost.h"

#include "core/IdTable.h"
#include "core/Logger.h"
#include "engine/BusGraph.h"
#include "engine/MasterClockSource.h"
#include "engine/PlaybackActivity.h"
#include "plugins/DeferredSlotRelease.h"
#include "plugins/InProcessPluginMarker.h"
#include "plugins/PluginCatalogue.h"
#include "plugins/PluginChain.h"
#include "plugins/PluginEditorWindow.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

namespace quorvalen
{
namespace
{
constexpr double fallbackRateHz = 44100.0;
constexpr int fallbackBlockSamples = 512;

/** Every chain of a graph is a PluginChain: the host's factory and installPluginChains make them. */
PluginChain* findChain (const BusGraph& graph, const juce::String& trackId)
{
    // The cast gives null both for a track without a chain and for a chain of another type, so
    // callers need one null check for either case.
    return dynamic_cast<PluginChain*> (graph.findPluginChain (trackId));
}

// The result points into the chain, which owns the slot: use it at once and do not hold it across
// an edit that may take the slot out.
PluginChain::Slot* findSlot (const BusGraph& graph, const juce::String& trackId, const juce::String& slotId)
{
    auto* chain = findChain (graph, trackId);
    return chain != nullptr ? chain->findSlot (slotId) : nullptr;
}

/** Runs the edit on the track's chain; a graph without PluginChains edits nothing. */
void editChain (BusGraph& graph, const juce::String& trackId, const std::function<void (PluginChain&)>& edit)
{
    // Callers pass lambdas that capture their locals by reference and read the results on the next
    // line, so this relies on the graph running the callback before withPluginChain returns.
    graph.withPluginChain (trackId, [&] (InsertChain& chain)
                           {
                               if (auto* plugins = dynamic_cast<PluginChain*> (&chain))
                                   edit (*plugins);
                           });
}

/** installPluginChains, with the slots the chains let go freed through `release` while it lives. */
void installReleasingPluginChains (BusGraph& graph, const std::shared_ptr<DeferredSlotRelease>& release)
{
    // The graph keeps this factory and outlives the host, so a strong capture here would keep the
    // release queue alive after the host is gone.
    graph.setInsertChainFactory ([weak = std::weak_ptr<DeferredSlotRelease> (release)]
                                 {
                                     return std::make_unique<PluginChain> ([weak] (std::unique_ptr<PluginChain::Slot> slot)
                                                                           {
                                                                               // When the queue no longer exists, nothing takes the
                                                                               // slot over and the by-value parameter deletes it as
                                                                               // the callback ends.
                                                                               if (const auto held = weak.lock())
                                                                                   held->release (std::move (slot));
                                                                           });
                                 });
}

//==============================================================================
// Restore.

/** A saved slot that is loaded with the same plugin keeps its live instance. */
std::vector<bool> slotsToKeep (const PluginChain* chain, const std::vector<PluginSlotSpec>& specs)
{
    // Runs parallel to `specs`: entry i answers for specs[i], and later steps index both together.
    // A loaded slot without an instance is never marked, so each restore tries an unresolved
    // plugin again and picks it up once the catalogue knows it.
    std::vector<bool> keep (specs.size(), false);
    if (chain == nullptr)
        return keep;
    for (size_t i = 0; i < specs.size(); ++i)
        if (const auto* slot = chain->findSlot (specs[i].slotId))
            keep[i] = slot->instance != nullptr && slot->record.identifier == specs[i].identifier;
    return keep;
}

void reportDroppedSlots (const PluginChain& chain, const std::vector<PluginSlotSpec>& specs,
                         const std::vector<bool>& keep,
                         const std::function<void (const PluginSlotRecord&)>& onDropped)
{
    for (const auto& record : chain.getSlotDescriptors())
    {
        // Matching the id alone is not enough. If slot "a" holds plugin X and the saved "a" names
        // plugin Y, keep[i] is false and the old "a" is reported as dropped, so a window on X
        // closes although the id lives on.
        bool kept = false;
        for (size_t i = 0; i < specs.size() && ! kept; ++i)
            kept = keep[i] && specs[i].slotId == record.slotId;
        if (! kept)
            onDropped (record);
    }
}

PluginSlotRecord recordOf (const PluginSlotSpec& spec)
{
    // The saved state text is not part of the record; applyRestoredSlots hands it over once the
    // slot is in the chain.
    return { spec.slotId, spec.identifier, spec.format, spec.name, spec.manufacturer, spec.bypassed };
}

/** Outside the graph's lock: creating a plugin may take a while. */
std::unique_ptr<PluginChain::Slot> buildRestoredSlot (const PluginSlotSpec& spec,
                                                      const juce::Array<juce::PluginDescription>& knownTypes,
                                                      const PluginInstanceMaker& makeInstance, double rateHz,
                                                      int blockSamples, const InProcessPluginMarker* marker)
{
    std::unique_ptr<juce::AudioPluginInstance> instance;
    // The first description with the saved identifier decides: if creating it fails, the loop
    // still ends and no later entry with that identifier is tried.
    for (const auto& description : knownTypes)
    {
        if (description.fileOrIdentifier != spec.identifier)
            continue;
        juce::String error;
        {
            // The inner braces end the scope as soon as creation returns, so the marker does not
            // name this plugin while the code below logs or builds the slot.
            const InProcessPluginMarker::Scope inProcess (marker, spec.identifier, spec.name);
            instance = makeInstance (description, rateHz, blockSamples, error);
        }
        if (instance == nullptr)
            logMessage (logWarn, "plugins", "could not restore " + spec.name + ": " + error);
        break;
    }
    // Reached for an unknown plugin as well as for a failed creation, so a failure logs two lines:
    // the reason above and the unresolved slot here.
    if (instance == nullptr)
        logMessage (logWarn, "plugins", "unresolved slot for " + spec.name + " (" + spec.identifier + ")");
    auto slot = std::make_unique<PluginChain::Slot> (recordOf (spec), std::move (instance));
    // Done while the slot is still private to this function: once it is in the chain a block may
    // process it, and the note has to be ready by then.
    if (marker != nullptr && slot->instance != nullptr)
        marker->prepareNote (slot->getCrashNote(), spec.identifier, spec.name);
    return slot;
}

/** Inside the graph's lock: the chain ends up holding the saved slots in order. */
void applyRestoredSlots (PluginChain& chain, const std::vector<PluginSlotSpec>& specs, const std::vector<bool>& keep,
                         std::vector<std::unique_ptr<PluginChain::Slot>>& built, const InProcessPluginMarker* marker)
{
    // Every slot comes out first and goes back in saved order, so reordering needs no moves. With
    // A, B, C loaded and C, A, D saved, where A now names another plugin: C returns live, the new
    // A and D come from `built`, and the old A and B stay in `holding` to be retired.
    std::vector<std::unique_ptr<PluginChain::Slot>> holding;
    for (const auto& record : chain.getSlotDescriptors())
        holding.push_back (chain.takeSlot (record.slotId));

    const auto takeHeld = [&holding] (const juce::String& slotId) -> std::unique_ptr<PluginChain::Slot>
    {
        // Handing a slot out leaves a null entry behind, which the null test must skip. A slot can
        // therefore be claimed once.
        for (auto& held : holding)
            if (held != nullptr && held->record.slotId == slotId)
                return std::move (held);
        return nullptr;
    };

    for (size_t i = 0; i < specs.size(); ++i)
    {
        if (keep[i])
        {
            // If a second saved entry repeats the id of a kept slot, takeHeld finds nothing; its
            // built[i] is null as well, so that entry adds no slot.
            if (auto held = takeHeld (specs[i].slotId))
            {
                held->setBypassed (specs[i].bypassed);
                chain.addSlot (std::move (held));
                continue;
            }
        }
        if (built[i] != nullptr)
        {
            // addSlot takes ownership and empties built[i], so the pointer for setState has to be
            // fetched before it.
            auto* slot = built[i].get();
            // Preparing the plugin and handing it its saved state run its code too.
            const InProcessPluginMarker::Scope inProcess (slot->instance != nullptr ? marker : nullptr,
                                                          specs[i].identifier, specs[i].name);
            chain.addSlot (std::move (built[i]));
            slot->setState (memoryBlockFromBase64 (specs[i].state));
        }
    }

    // Entries that went back into the chain are null by now and are passed along too, so
    // retireSlot has to accept null.
    for (auto& held : holding)
        chain.retireSlot (std::move (held));
}

void restoreChain (BusGraph& graph, const juce::Array<juce::PluginDescription>& knownTypes,
                   const PluginInstanceMaker& makeInstance, const InProcessPluginMarker* marker,
                   const juce::String& trackId, const std::vector<PluginSlotSpec>& specs, double sampleRateHz,
                   int blockSizeSamples, std::function<void (const PluginSlotRecord&)> onDropped)
{
    // Nothing may be created for an empty id, and an empty list must not make the graph build a
    // chain just to leave it empty.
    if (trackId.isEmpty())
        return;
    const auto* existing = findChain (graph, trackId);
    if (specs.empty() && existing == nullptr)
        return;

    // The decision is made before the edit and used inside it, so the chain must not change in
    // between; the callback given as `onDropped` may close windows but must not edit this chain.
    const auto keep = slotsToKeep (existing, specs);
    if (onDropped && existing != nullptr)
        reportDroppedSlots (*existing, specs, keep, onDropped);

    // Sized like `specs` and filled with nulls, so index i means the same entry in `specs`, `keep`
    // and `built`; kept entries stay null.
    std::vector<std::unique_ptr<PluginChain::Slot>> built (specs.size());
    for (size_t i = 0; i < specs.size(); ++i)
        if (! keep[i])
            built[i] = buildRestoredSlot (specs[i], knownTypes, makeInstance, sampleRateHz, blockSizeSamples, marker);

    // The slow work is finished at this point; the graph's lock covers the swap, plus preparing
    // the new plugins and giving them their state.
    editChain (graph, trackId, [&] (PluginChain& chain) { applyRestoredSlots (chain, specs, keep, built, marker); });
}

//==============================================================================
// State text.

/** The byte count before the dot: digits only, and no more than the text after
    the dot can carry (each character holds 6 bits). */
bool hasConsistentLength (const juce::String& text, int dot)
{
    // At most ten digits keeps bytes * 8 far inside 64 bits.
    const auto count = text.substring (0, dot);
    if (count.isEmpty() || count.length() > 10 || ! count.containsOnly ("0123456789"))
        return false;
    const auto bytes = (juce::int64) count.getLargeIntValue();
    const auto characters = (juce::int64) (text.length() - dot - 1);
    // Division rounded up: 3 bytes are 24 bits and need (24 + 5) / 6 = 4 characters, so "3.ABCD"
    // passes. "4000000000.AB" would need over five billion characters, has 2, and fails.
    return (bytes * 8 + 5) / 6 == characters;
}

bool hasOnlyStateCharacters (const juce::String& text, int dot)
{
    // The dot is one of the 64 characters as well as the separator, so the test starts after the
    // first dot and accepts further ones. The static is initialised once even when several threads
    // arrive together.
    static const juce::String alphabet (".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+");
    return text.substring (dot + 1).containsOnly (alphabet);
}
} // namespace

//==============================================================================
PluginHost::PluginHost (BusGraph& busGraph, const MasterClockSource& clock, const PlaybackActivity& activity,
                        const juce::File& folderOfCatalogue)
    : graph (busGraph),
      clockRateHz (clock.getSampleRateSource()),
      playHead (clock.samplePosition, clock.getSampleRateSource(), activity.transportRunning, clock.getTempoSource()),
      catalogueFolder (folderOfCatalogue),
      slotRelease (std::make_shared<DeferredSlotRelease>())
{
    // Needs `slotRelease` to exist already, which the initialiser list has seen to; chains the
    // graph builds from here on return their slots through it.
    installReleasingPluginChains (graph, slotRelease);
    graph.setPlayHead (&playHead);
}

// The order matters. Windows go first, as they refer to plugin instances; then the slots still
// waiting are freed; last the graph gives up its pointer to the play head, a member that dies
// right after this body.
PluginHost::~PluginHost()
{
    closeAllPluginEditors();
    releaseRetiredPlugins();
    graph.setPlayHead (nullptr);
}

// The reference lasts until useCatalogue replaces the object, so callers fetch it anew for each
// operation and do not store it.
PluginCatalogue& PluginHost::getPluginCatalogue()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (catalogue == nullptr)
        catalogue = std::make_unique<PluginCatalogue> (catalogueFolder);
    return *catalogue;
}

// Passing null drops the current catalogue, and the next getPluginCatalogue loads one from the
// host's own folder again.
void PluginHost::useCatalogue (std::unique_ptr<PluginCatalogue> replacement)
{
    JUCE_ASSERT_MESSAGE_THREAD
    catalogue = std::move (replacement);
}

std::pair<double, int> PluginHost::creationParameters() const
{
    // Both values must be set or neither is used: a graph at 48000 Hz with a block size of 0
    // yields 44100 and 512, not a mixture.
    if (graph.getSampleRateHz() > 0.0 && graph.getBlockSizeSamples() > 0)
        return { graph.getSampleRateHz(), graph.getBlockSizeSamples() };
    return { fallbackRateHz, fallbackBlockSamples };
}

//==============================================================================
juce::String PluginHost::addTrackPlugin (const juce::String& trackId, const juce::PluginDescription& description,
                                         const juce::MemoryBlock& initialState, bool bypassed, juce::String& error)
{
    JUCE_ASSERT_MESSAGE_THREAD
    error.clear();
    if (trackId.isEmpty())
        return {};

    const auto [rateHz, blockSamples] = creationParameters();
    auto& catalogue = getPluginCatalogue();
    const auto& marker = catalogue.getInProcessMarker();
    // From its creation to its first state: everything here runs the plugin's code.
    const InProcessPluginMarker::Scope inProcess (&marker, description.fileOrIdentifier, description.name);
    // Created before editChain is entered, so a slow plugin does not hold the graph's lock. A null
    // instance does not end the function: the slot is added anyway and the caller learns of the
    // failure through `error`.
    auto instance = catalogue.createPluginInstance (description, rateHz, blockSamples, error);
    if (instance == nullptr)
        logMessage (logWarn, "plugins", "instantiation failed for " + description.name + ": " + error);

    PluginSlotRecord record { juce::Uuid().toDashedString(), description.fileOrIdentifier,
                              description.pluginFormatName, description.name, description.manufacturerName,
                              bypassed };
    // Copied out here because the record is moved into the slot on the next line and the slot into
    // the chain after that.
    const auto slotId = record.slotId;
    auto slot = std::make_unique<PluginChain::Slot> (std::move (record), std::move (instance));
    if (slot->instance != nullptr)
        marker.prepareNote (slot->getCrashNote(), description.fileOrIdentifier, description.name);
    editChain (graph, trackId, [&] (PluginChain& chain)
               {
                   // Fetched before the move, as `slot` is null once addSlot has it.
                   auto* added = slot.get();
                   chain.addSlot (std::move (slot));
                   // The state follows addSlot, the same order a restore uses. An empty block is
                   // not passed on, so a new plugin keeps the settings it starts with.
                   if (initialState.getSize() > 0)
                       added->setState (initialState);
               });
    return slotId;
}

bool PluginHost::removePlugin (const juce::String& trackId, const juce::String& slotId)
{
    JUCE_ASSERT_MESSAGE_THREAD
    closePluginEditor (trackId, slotId);
    // Stays false when the edit does not run, so a track without a PluginChain reports the same as
    // an absent slot.
    bool removed = false;
    editChain (graph, trackId, [&] (PluginChain& chain) { removed = chain.removeSlot (slotId); });
    return removed;
}

bool PluginHost::movePlugin (const juce::String& trackId, const juce::String& slotId, int index)
{
    JUCE_ASSERT_MESSAGE_THREAD
    bool moved = false;
    editChain (graph, trackId, [&] (PluginChain& chain) { moved = chain.moveSlot (slotId, index); });
    return moved;
}

// Does not go through editChain like the other changes, since the list of slots stays as it is;
// setSlotBypassed therefore has to cope with a block running at the same time.
void PluginHost::setPluginBypassed (const juce::String& trackId, const juce::String& slotId, bool bypassed)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (auto* chain = findChain (graph, trackId))
        chain->setSlotBypassed (slotId, bypassed);
}

PluginSlotInfo PluginHost::getPluginSlotInfo (const juce::String& trackId, const juce::String& slotId) const
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto* slot = findSlot (graph, trackId, slotId);
    return slot != nullptr ? slot->getInfo() : PluginSlotInfo {};
}

std::vector<PluginSlotRecord> PluginHost::getTrackPluginSlots (const juce::String& trackId) const
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto* chain = findChain (graph, trackId);
    return chain != nullptr ? chain->getSlotDescriptors() : std::vector<PluginSlotRecord> {};
}

juce::MemoryBlock PluginHost::getPluginSlotState (const juce::String& trackId, const juce::String& slotId) const
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto* slot = findSlot (graph, trackId, slotId);
    return slot != nullptr ? slot->getState() : juce::MemoryBlock {};
}

double PluginHost::getPluginLatencyMs() const
{
    // Relaxed order is enough: the rate is a single value and nothing else is read on the strength
    // of it.
    const double rateHz = clockRateHz.load (std::memory_order_relaxed);
    // Written as a negated comparison so that NaN ends here too, along with zero and negative
    // rates.
    if (! (rateHz > 0.0))
        return 0.0;
    // 480 samples at 48000 Hz give 480 * 1000.0 / 48000 = 10 ms; the floating-point factor keeps
    // fractions of a millisecond.
    return graph.getMaximumPluginLatencySamples() * 1000.0 / rateHz;
}

bool PluginHost::restoreLoadsPlugins (const juce::String& trackId, const std::vector<PluginSlotSpec>& specs)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto keep = slotsToKeep (findChain (graph, trackId), specs);
    // The keep test comes first, so a list whose slots all stay, or an empty one, answers false
    // without loading the catalogue. True means the plugin is known, not that creating it will
    // succeed.
    for (size_t i = 0; i < specs.size(); ++i)
        if (! keep[i] && getPluginCatalogue().isKnownPlugin (specs[i].identifier))
            return true;
    return false;
}

// The static check looks at the folder without building a catalogue, which is how a start after an
// ordinary exit avoids loading one. A catalogue that already exists is asked directly.
juce::StringArray PluginHost::setAsidePluginsThatCrashed()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (catalogue == nullptr && ! PluginCatalogue::hasCrashedPlugin (catalogueFolder))
        return {};
    return getPluginCatalogue().takeQuarantinedNames();
}

// Does not load a catalogue: if setAsidePluginsThatCrashed had no reason to, the answer here is
// empty.
juce::StringArray PluginHost::pluginsSuspectedOfLastCrash()
{
    JUCE_ASSERT_MESSAGE_THREAD
    return catalogue != nullptr ? catalogue->takeSuspectedNames() : juce::StringArray();
}

// The early return repeats a test restorePluginChain makes itself, but there it would come too
// late: getPluginCatalogue, evaluated as an argument, would already have loaded the catalogue for
// a track with no plugins.
void PluginHost::restoreTrackPlugins (const juce::String& trackId, const std::vector<PluginSlotSpec>& specs)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (specs.empty() && graph.findPluginChain (trackId) == nullptr)
        return;
    const auto [rateHz, blockSamples] = creationParameters();
    // The callback is used during this call and then destroyed, so capturing `trackId` by
    // reference is enough.
    restorePluginChain (graph, getPluginCatalogue(), trackId, specs, rateHz, blockSamples,
                        [this, &trackId] (const PluginSlotRecord& dropped) { closePluginEditor (trackId, dropped.slotId); });
}

void PluginHost::removeTrackPluginChain (const juce::String& trackId)
{
    JUCE_ASSERT_MESSAGE_THREAD
    for (const auto& record : getTrackPluginSlots (trackId))
        closePluginEditor (trackId, record.slotId);
    // Runs for a track without a chain as well, because the graph may still hold other stored
    // settings for it.
    graph.removeTrackState (trackId);
}

void PluginHost::removePluginChainsExcept (const juce::StringArray& trackIds)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto chainTrackIds = graph.getPluginChainTrackIds();
    if (chainTrackIds.isEmpty())
        return;
    // A table of the kept ids: a search of the list per chain would cost
    // tracks times chains.
    IdTable<bool> kept;
    for (const auto& trackId : trackIds)
        kept.tryEmplace (trackId);
    for (const auto& trackId : chainTrackIds)
        if (kept.find (trackId) == nullptr)
            removeTrackPluginChain (trackId);
}

//==============================================================================
PluginEditorOpening PluginHost::openPluginEditor (const juce::String& trackId, const juce::String& slotId,
                                                  const juce::String& title)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (auto* open = findPluginEditor (trackId, slotId))
    {
        // An open window keeps the title it was created with; `title` is used for a new one only.
        open->bringToFront();
        return PluginEditorOpening::shown;
    }

    // Tested before the display, so a missing plugin is reported as notLoaded even where no window
    // could be shown.
    const auto* slot = findSlot (graph, trackId, slotId);
    if (slot == nullptr || slot->instance == nullptr)
        return PluginEditorOpening::notLoaded;
    if (! PluginEditorWindow::canOpen())
    {
        logMessage (logWarn, "plugins", "no display to show the editor of " + slot->record.name + " on");
        return PluginEditorOpening::noDisplay;
    }

    // Deleted on a later turn of the loop: the window is still inside its own close handler.
    auto onClose = [host = juce::WeakReference<PluginHost> (this), trackId, slotId]
    {
        // The call may run after the host is gone, hence the weak reference and the ids held by
        // value. If another path has closed the window by then, closePluginEditor finds no entry
        // and does nothing.
        juce::MessageManager::callAsync ([host, trackId, slotId]
                                         {
                                             if (auto* alive = host.get())
                                                 alive->closePluginEditor (trackId, slotId);
                                         });
    };
    editors[{ trackId, slotId }] = std::make_unique<PluginEditorWindow> (*slot->instance, title, std::move (onClose));
    return PluginEditorOpening::shown;
}

void PluginHost::closePluginEditor (const juce::String& trackId, const juce::String& slotId)
{
    JUCE_ASSERT_MESSAGE_THREAD
    // Out of the map before it dies: a window's destructor may run the loop.
    const auto found = editors.find ({ trackId, slotId });
    if (found == editors.end())
        return;
    // The local owner deletes the window when the function returns, after the erase. Code that
    // runs during that deletion and asks for the same editor finds none, and no iterator into the
    // map is in use any more.
    auto window = std::move (found->second);
    editors.erase (found);
}

void PluginHost::closeAllPluginEditors()
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto windows = std::move (editors);
    // A moved-from map is valid but not guaranteed empty, so it is cleared explicitly.
    editors.clear();
    windows.clear();
}

void PluginHost::releaseRetiredPlugins()
{
    JUCE_ASSERT_MESSAGE_THREAD
    slotRelease->releaseAllNow();
}

// The map keeps ownership; the pointer is good until the window is closed by any path.
PluginEditorWindow* PluginHost::findPluginEditor (const juce::String& trackId, const juce::String& slotId) const
{
    const auto found = editors.find ({ trackId, slotId });
    return found != editors.end() ? found->second.get() : nullptr;
}

//==============================================================================
void installPluginChains (BusGraph& graph)
{
    graph.setInsertChainFactory ([] { return std::make_unique<PluginChain>(); });
}

void restorePluginChain (BusGraph& graph, PluginCatalogue& catalogue, const juce::String& trackId,
                         const std::vector<PluginSlotSpec>& specs, double sampleRateHz, int blockSizeSamples,
                         std::function<void (const PluginSlotRecord&)> onDropped)
{
    if (trackId.isEmpty() || (specs.empty() && graph.findPluginChain (trackId) == nullptr))
        return;
    // The lambda holds the catalogue by reference, which is enough because restoreChain calls it
    // before returning and does not store it.
    restoreChain (graph, catalogue.getKnownTypes(),
                  [&catalogue] (const juce::PluginDescription& description, double rateHz, int blockSamples,
                                juce::String& error)
                  { return catalogue.createPluginInstance (description, rateHz, blockSamples, error); },
                  &catalogue.getInProcessMarker(), trackId, specs, sampleRateHz, blockSizeSamples, std::move (onDropped));
}

void restorePluginChain (BusGraph& graph, const juce::Array<juce::PluginDescription>& knownTypes,
                         const PluginInstanceMaker& makeInstance, const juce::String& trackId,
                         const std::vector<PluginSlotSpec>& specs, double sampleRateHz, int blockSizeSamples,
                         std::function<void (const PluginSlotRecord&)> onDropped)
{
    // The null marker is what turns off naming plugins in progress and preparing crash notes; the
    // steps are otherwise those of the catalogue overload.
    restoreChain (graph, knownTypes, makeInstance, nullptr, trackId, specs, sampleRateHz, blockSizeSamples,
                  std::move (onDropped));
}



//==============================================================================
juce::String memoryBlockToBase64 (const juce::MemoryBlock& block)
{
    // JUCE would write an empty block as "0.", so the size test is what keeps the stored text
    // empty.
    return block.getSize() > 0 ? block.toBase64Encoding() : juce::String();
}

juce::MemoryBlock memoryBlockFromBase64 (const juce::String& text)
{
    if (text.isEmpty())
        return {};

    juce::MemoryBlock block;
    // A value of -1 means no dot and 0 means no byte count before it; both are refused. The length
    // and character checks must come before fromBase64Encoding, which sizes the block from the
    // stated count before it reads the characters.
    const int dot = text.indexOfChar ('.');
    if (dot <= 0 || ! hasConsistentLength (text, dot) || ! hasOnlyStateCharacters (text, dot)
        || ! block.fromBase64Encoding (text))
    {
        logMessage (logWarn, "plugins", "plugin state text does not decode (" + juce::String (text.length())
                                            + " characters); the slot starts without a saved state");
        return {};
    }
    return block;
}

} // namespace quorvalen
