// Library items: look-ups, the derivation chain with tempo ownership, the
// mutators with their write paths, and the kind repair.

#include "project/ProjectState.h"

#include "core/Logger.h"
#include "project/DocumentLimits.h"
#include "project/ProjectIds.h"
#include "project/ProjectLibraryIndex.h"
#include "project/ProjectTreeUtils.h"

#include <cmath>

namespace quorvalen
{
using namespace project_tree;

namespace
{
// These words are stored in the document as they stand, so changing one would stop existing
// projects from matching.
const juce::String kindSource { "source" };
const juce::String kindClip { "clip" };
const juce::String kindStem { "stem" };
const juce::String kindSample { "sample" };
const juce::String audioTypeSimple { "simple" };
const juce::String audioTypeMusic { "music" };

bool isRecognisedKind (const juce::String& kind)
{
    return kind == kindClip || kind == kindStem || kind == kindSample || kind == kindSource;
}

bool isSimpleItem (const juce::ValueTree& item)
{
    return readText (item, ProjectIds::audioType) == audioTypeSimple;
}

juce::var numbersArray (const juce::Array<double>& values)
{
    juce::Array<juce::var> result;
    // A plain array of doubles cannot be a ValueTree property, so each number is wrapped in a var.
    for (auto value : values)
        result.add (value);
    return result;
}

/** The one-shot rule: classified simple, or unclassified and derived
    directly from a simple item. */
template <typename FindItem>
bool isOneShot (const juce::ValueTree& item, FindItem&& findItem)
{
    const auto type = readText (item, ProjectIds::audioType);
    if (type == audioTypeSimple)
        return true;
    // An explicit music type settles the matter, so an item marked as music is no one-shot even if
    // its source is simple.
    if (type == audioTypeMusic)
        return false;
    // Looks one step up only and tests the source's own type, not whether the source counts as a
    // one-shot by derivation.
    const auto sourceId = readText (item, ProjectIds::sourceItemId);
    return sourceId.isNotEmpty() && isSimpleItem (findItem (sourceId));
}

// The tempo that follows from a known number of beats: 16 beats in 8000 ms give 16 * 60000 / 8000
// = 120 BPM. Zero means that the beats or the length are unknown.
double bpmFromMusicalLength (const juce::ValueTree& item)
{
    const auto beats = readInt (item, ProjectIds::musicalBeats, 0);
    const auto durationMs = readDouble (item, ProjectIds::durationMs, 0.0);
    return (beats > 0 && durationMs > 0.0) ? beats * 60000.0 / durationMs : 0.0;
}
} // namespace

//==============================================================================
bool ProjectState::hasLibraryItem (const juce::String& itemId) const { return findLibraryItem (itemId).isValid(); }
juce::String ProjectState::getLibraryItemFilePath (const juce::String& itemId) const { return readText (findLibraryItem (itemId), ProjectIds::filePath); }
juce::String ProjectState::getLibraryItemPlaybackFilePath (const juce::String& itemId) const { return readText (findLibraryItem (itemId), ProjectIds::playbackFilePath); }
double ProjectState::getLibraryItemDurationMs (const juce::String& itemId) const { return readDouble (findLibraryItem (itemId), ProjectIds::durationMs, 0.0); }
int ProjectState::getLibraryItemMusicalBeats (const juce::String& itemId) const { return readInt (findLibraryItem (itemId), ProjectIds::musicalBeats, 0); }
juce::String ProjectState::getLibraryItemScratchSourcePath (const juce::String& itemId) const { return readText (findLibraryItem (itemId), ProjectIds::scratchSourcePath); }

double ProjectState::getLibraryItemBeatAnchorSec (const juce::String& itemId) const
{
    const auto anchor = readDouble (findLibraryItem (itemId), ProjectIds::beatAnchorSec, 0.0);
    // An anchor that is negative, infinite or NaN reads as 0, so callers get a usable time
    // whatever was stored.
    return (std::isfinite (anchor) && anchor > 0.0) ? anchor : 0.0;
}

// Answers from a map that is rebuilt when marked stale. Whatever changes an item's path, its kind
// or the order of the library must set libraryFilesStale, or old answers remain. The method is
// const but writes that map, so it must not run on two threads at once.
juce::ValueTree ProjectState::findLibraryItemForFile (const juce::String& filePath) const
{
    if (libraryFilesStale)
    {
        libraryItemByFile.clear();
        // The first item in library order wins; a saved clip shares its source's file.
        for (const auto& item : getLibraryNode())
            if (readText (item, ProjectIds::kind) != kindClip)
                libraryItemByFile.try_emplace (readText (item, ProjectIds::filePath), item);
        libraryFilesStale = false;
    }
    const auto found = libraryItemByFile.find (filePath);
    return found != libraryItemByFile.end() ? found->second : juce::ValueTree();
}

// Reads the bpm stored on the item itself; it neither follows the derivation chain nor uses a
// musical length, as resolveTempoOwner does.
double ProjectState::getSourceBpmForFile (const juce::String& filePath) const
{
    return readDouble (findLibraryItemForFile (filePath), ProjectIds::bpm, 0.0);
}

juce::String ProjectState::getPlaybackFilePathForFile (const juce::String& filePath) const
{
    return readText (findLibraryItemForFile (filePath), ProjectIds::playbackFilePath);
}

juce::String ProjectState::findLibraryItemIdForFile (const juce::String& filePath) const
{
    return readText (findLibraryItemForFile (filePath), ProjectIds::id);
}

// For a single question the library is scanned; callers that ask about many items pass their own
// index to resolveTempoOwnerIn.
TempoOwner ProjectState::resolveTempoOwner (const juce::String& itemId) const
{
    return resolveTempoOwnerIn (LibraryIndex (getLibraryNode(), LibraryIndex::Mode::scan), itemId);
}

// Walks from an item through its sources to the first one that settles the tempo. At each item the
// one-shot rule comes first, then, for the starting item only, its musical length, then its stored
// bpm. A stem without a tempo, cut from a source at 128, gives the source's id, inheritedBpm and
// 128. A chain that ends without a tempo gives an empty owner.
TempoOwner ProjectState::resolveTempoOwnerIn (const LibraryIndex& library, const juce::String& itemId) const
{
    if (! library.hasLibrary())
        return {};

    juce::StringArray visited;
    auto current = itemId;
    for (bool firstStep = true;; firstStep = false)
    {
        if (current.isEmpty())
            return {};
        // If two items named each other as source, the walk would never end. A repeated id stops
        // it and the item counts as having no tempo.
        if (visited.contains (current))
        {
            logMessage (logWarn, "project", "resolveTempoOwner found a derivation cycle at itemId=" + current
                                                + juce::String::fromUTF8 (" \xe2\x80\x94 treating the item as having no tempo"));
            return {};
        }
        visited.add (current);

        const auto item = library.find (current);
        if (! item.isValid())
            return {};
        // Tested before any tempo, so a bpm stored on a one-shot is ignored. This also holds for a
        // one-shot met further up the chain: what derives from it has no tempo either.
        if (isOneShot (item, [&library] (const juce::String& id) { return library.find (id); }))
            return { {}, TempoOwner::Kind::oneShot, 0.0 };

        // A musical length describes the item's own cut of audio, so one found on a source says
        // nothing about the item that was asked for. It goes before the stored bpm: with 8 beats
        // in 4000 ms the answer is 120, even if bpm says 118.
        if (firstStep)
            if (const auto fromLength = bpmFromMusicalLength (item); fromLength > 0.0)
                return { current, TempoOwner::Kind::musicalLength, fromLength };

        if (const auto bpm = readDouble (item, ProjectIds::bpm, 0.0); bpm > 0.0)
            return { current, firstStep ? TempoOwner::Kind::ownBpm : TempoOwner::Kind::inheritedBpm, bpm };

        current = readText (item, ProjectIds::sourceItemId);
    }
}

double ProjectState::getLibraryItemTempo (const juce::String& itemId) const
{
    return resolveTempoOwner (itemId).bpm;
}

juce::String ProjectState::getDerivedSourceItemId (const juce::String& itemId) const
{
    const auto sourceId = readText (findLibraryItem (itemId), ProjectIds::sourceItemId);
    // Names the direct source, not the item that owns the tempo, and only if the item resolves to
    // a tempo at all. One-shots and items without a tempo give an empty id.
    return (sourceId.isNotEmpty() && getLibraryItemTempo (itemId) > 0.0) ? sourceId : juce::String();
}

// Returns the nearest mediaId on the way from the item to its sources. A missing item, the end of
// the chain or a cycle gives an empty text.
juce::String ProjectState::resolveMediaId (const juce::String& itemId) const
{
    juce::StringArray visited;
    for (auto current = itemId; current.isNotEmpty() && ! visited.contains (current);)
    {
        visited.add (current);
        const auto item = findLibraryItem (current);
        if (! item.isValid())
            return {};
        if (const auto mediaId = readText (item, ProjectIds::mediaId); mediaId.isNotEmpty())
            return mediaId;
        current = readText (item, ProjectIds::sourceItemId);
    }
    return {};
}

//==============================================================================
bool ProjectState::upsertLibraryItem (const LibraryItemRecord& record)
{
    // Checked before ensureLibrary, so a refused record changes nothing in the document.
    if (record.itemId.isEmpty() || record.filePath.isEmpty())
        return false;

    auto library = ensureLibrary();
    auto existing = library.getChildWithProperty (ProjectIds::id, record.itemId);
    const bool isNew = ! existing.isValid();
    auto item = isNew ? juce::ValueTree (ProjectIds::ITEM) : existing;
    // A new item is built detached and attached in one undoable step, so undo
    // removes it whole; an existing one is edited property by property.
    auto* undo = isNew ? nullptr : &undoManager;

    if (isNew)
        item.setProperty (ProjectIds::id, record.itemId, nullptr);
    item.setProperty (ProjectIds::filePath, record.filePath, undo);
    // An unknown kind never overwrites a known one: an existing item keeps what it has, and a new
    // one becomes a source.
    if (isRecognisedKind (record.kind))
        item.setProperty (ProjectIds::kind, record.kind, undo);
    else if (isNew)
        item.setProperty (ProjectIds::kind, kindSource, nullptr);

    // Fields the record does not carry are skipped, not cleared, so an update with only a path and
    // a name keeps the stored duration, key and links.
    auto setWhen = [&] (bool condition, const juce::Identifier& property, const juce::var& value)
    {
        if (condition)
            item.setProperty (property, value, undo);
    };
    setWhen (record.displayName.isNotEmpty(), ProjectIds::displayName,
             boundedDocumentText (record.displayName, ProjectIds::displayName));
    setWhen (record.fileName.isNotEmpty(), ProjectIds::name, boundedDocumentText (record.fileName, ProjectIds::name));
    setWhen (record.durationMs > 0.0, ProjectIds::durationMs, record.durationMs);
    setWhen (record.sampleRateHz > 0, ProjectIds::sampleRate, record.sampleRateHz);
    setWhen (record.channelCount > 0, ProjectIds::channelCount, record.channelCount);
    setWhen (record.playbackFilePath.isNotEmpty(), ProjectIds::playbackFilePath, record.playbackFilePath);
    setWhen (record.key.isNotEmpty(), ProjectIds::key, boundedDocumentText (record.key, ProjectIds::key));
    setWhen (record.sourceItemId.isNotEmpty(), ProjectIds::sourceItemId, record.sourceItemId);
    setWhen (record.sourceClipId.isNotEmpty(), ProjectIds::sourceClipId, record.sourceClipId);
    // Zero is a real in-point, the start of the source, so here only a negative number means not
    // given. The duration above must be greater than zero to count.
    setWhen (record.sourceInMs >= 0.0, ProjectIds::sourceInMs, record.sourceInMs);
    setWhen (record.sourceDurationMs >= 0.0, ProjectIds::sourceDurationMs, record.sourceDurationMs);
    setWhen (record.mediaId.isNotEmpty(), ProjectIds::mediaId, record.mediaId);
    // The flag is stored as true or not at all, so an expanded item carries no property.
    if (record.collapsed == true)
        item.setProperty (ProjectIds::collapsed, true, undo);
    else if (record.collapsed == false && item.hasProperty (ProjectIds::collapsed))
        item.removeProperty (ProjectIds::collapsed, undo);

    // The single undoable step for a new item: its properties were set without undo while it was
    // still detached.
    if (isNew)
        library.appendChild (item, &undoManager);
    return true;
}

bool ProjectState::removeLibraryItem (const juce::String& itemId)
{
    auto library = getLibraryNode();
    // Searched from the end, so of two entries with the same id the later one goes, while
    // upsertLibraryItem finds the first. Clips that refer to the item are not touched.
    for (int i = library.getNumChildren(); --i >= 0;)
        if (readText (library.getChild (i), ProjectIds::id) == itemId)
        {
            library.removeChild (i, &undoManager);
            return true;
        }
    return false;
}

// Removes an item for good, with no undo step. It is taken out of the saved snapshot as well, so
// that its absence does not count as an unsaved change.
bool ProjectState::purgeLibraryItem (const juce::String& itemId)
{
    auto removeLast = [&itemId] (juce::ValueTree library)
    {
        for (int i = library.getNumChildren(); --i >= 0;)
            if (readText (library.getChild (i), ProjectIds::id) == itemId)
            {
                library.removeChild (i, nullptr);
                return true;
            }
        return false;
    };

    bool removed = false;
    {
        DirtySuspension suspension (*this);
        removed = removeLast (getLibraryNode());
        // The snapshot is touched only if the live library held the item, so an unknown id leaves
        // both trees alone.
        if (removed && savedSnapshot.isValid())
            removeLast (savedSnapshot.getChildWithName (ProjectIds::LIBRARY));
    }
    if (removed)
        updateDirtyState();
    return removed;
}

bool ProjectState::relinkLibraryItem (const juce::String& itemId, const juce::String& newFilePath)
{
    auto item = findLibraryItem (itemId);
    if (! item.isValid() || newFilePath.isEmpty())
        return false;
    item.setProperty (ProjectIds::filePath, newFilePath, &undoManager);
    // The playback copy was made from the old file. Left in place, it would still be preferred
    // when a source is described, and the old audio would be used.
    if (item.hasProperty (ProjectIds::playbackFilePath))
        item.removeProperty (ProjectIds::playbackFilePath, &undoManager);
    return true;
}

bool ProjectState::setLibraryItemAudioType (const juce::String& itemId, const juce::String& audioType)
{
    auto item = findLibraryItem (itemId);
    if (! item.isValid())
        return false;

    const bool known = audioType == audioTypeSimple || audioType == audioTypeMusic;
    // Any text other than the two known types removes the property and leaves the item
    // unclassified, in which case isOneShot looks at its source.
    setOrRemove (item, ProjectIds::audioType, known, audioType, nullptr);
    // A simple item has no tempo, so everything that describes one goes with the change. None of
    // this is undoable, so switching back to music does not restore it.
    if (audioType == audioTypeSimple)
        for (const auto* property : { &ProjectIds::bpm, &ProjectIds::beats, &ProjectIds::beatAnchorSec,
                                      &ProjectIds::musicalBeats, &ProjectIds::variableTempo, &ProjectIds::lowConfidence })
            item.removeProperty (*property, nullptr);
    return true;
}

bool ProjectState::setLibraryItemCoverHidden (const juce::String& itemId, bool hidden)
{
    auto item = findLibraryItem (itemId);
    if (! item.isValid())
        return false;
    setFlag (item, ProjectIds::coverArtHidden, hidden, nullptr);
    return true;
}

bool ProjectState::setLibraryItemCoverOverride (const juce::String& itemId, const juce::String& coverFile)
{
    auto item = findLibraryItem (itemId);
    if (! item.isValid())
        return false;
    setOrRemove (item, ProjectIds::coverArtOverride, coverFile.isNotEmpty(), coverFile, nullptr);
    return true;
}

bool ProjectState::setLibraryItemKey (const juce::String& itemId, const juce::String& key)
{
    auto item = findLibraryItem (itemId);
    if (! item.isValid())
        return false;
    // An empty key removes the property. upsertLibraryItem differs here, as it takes an empty key
    // as not given and keeps the old one.
    setOrRemove (item, ProjectIds::key, key.isNotEmpty(), boundedDocumentText (key, ProjectIds::key), nullptr);
    return true;
}

// Sets a tempo as an undoable edit, unlike the analysis setters further down. Simple items are
// refused, since they carry no tempo.
bool ProjectState::setLibraryItemManualTempo (const juce::String& itemId, double bpm, const juce::Array<double>& beats,
                                              double beatAnchorSec)
{
    auto item = findLibraryItem (itemId);
    if (! item.isValid() || isSimpleItem (item))
        return false;

    // resolveTempoOwnerIn prefers a musical length to a stored bpm. Without this step an item of 8
    // beats in 4000 ms would go on reporting 120 whatever tempo is set here.
    if (item.hasProperty (ProjectIds::musicalBeats))
        item.removeProperty (ProjectIds::musicalBeats, &undoManager);
    // A tempo of zero or less removes the stored one, and an empty beat list removes the beats.
    // The anchor is written in every case.
    setOrRemove (item, ProjectIds::bpm, bpm > 0.0, bpm, &undoManager);
    setOrRemove (item, ProjectIds::beats, ! beats.isEmpty(), numbersArray (beats), &undoManager);
    item.setProperty (ProjectIds::beatAnchorSec, beatAnchorSec, &undoManager);
    // Both flags qualify a tempo that was found by analysis, so they no longer apply to the one
    // given here.
    setFlag (item, ProjectIds::variableTempo, false, &undoManager);
    setFlag (item, ProjectIds::lowConfidence, false, &undoManager);
    return true;
}

bool ProjectState::setLibraryItemWarp (const juce::String& itemId, std::optional<bool> warpEnabled,
                                       std::optional<juce::String> warpMode, std::optional<double> tempoRatio,
                                       bool clearTempoRatio, std::optional<double> semitones, std::optional<double> cents)
{
    auto item = findLibraryItem (itemId);
    // Only saved clips carry warp settings of their own; every other kind is refused.
    if (! item.isValid() || readText (item, ProjectIds::kind) != kindClip)
        return false;

    if (warpEnabled)
        item.setProperty (ProjectIds::warpEnabled, *warpEnabled, &undoManager);
    if (warpMode && warpMode->isNotEmpty())
        item.setProperty (ProjectIds::warpMode, *warpMode, &undoManager);
    // As in setClipWarp, clearing wins over a ratio passed in the same call, and the numbers are
    // held to the same limits.
    if (clearTempoRatio)
    {
        if (item.hasProperty (ProjectIds::tempoRatio))
            item.removeProperty (ProjectIds::tempoRatio, &undoManager);
    }
    else if (tempoRatio)
    {
        item.setProperty (ProjectIds::tempoRatio, juce::jlimit (minTempoRatio, maxTempoRatio, *tempoRatio), &undoManager);
    }
    if (semitones)
        item.setProperty (ProjectIds::semitones, juce::jlimit (-maxPitchShiftSemitones, maxPitchShiftSemitones, *semitones), &undoManager);
    if (cents)
        item.setProperty (ProjectIds::cents, juce::jlimit (-maxPitchShiftCents, maxPitchShiftCents, *cents), &undoManager);
    return true;
}

bool ProjectState::setLibraryItemRecordingOrigin (const juce::String& itemId, bool undoable)
{
    auto item = findLibraryItem (itemId);
    if (! item.isValid())
        return false;
    // The flag is only ever set here, not cleared. The caller decides whether the write joins the
    // undo history.
    item.setProperty (ProjectIds::recordingOrigin, true, undoable ? &undoManager : nullptr);
    return true;
}

bool ProjectState::setLibraryItemScratchSource (const juce::String& itemId, const juce::String& scratchPatternId,
                                                const juce::String& scratchSourcePath, bool undoable)
{
    auto item = findLibraryItem (itemId);
    if (! item.isValid())
        return false;
    auto* undo = undoable ? &undoManager : nullptr;
    // Pattern and path are each replaced, and an empty one is removed, so a caller that wants to
    // keep one of them must pass it again.
    setOrRemove (item, ProjectIds::scratchPatternId, scratchPatternId.isNotEmpty(), scratchPatternId, undo);
    setOrRemove (item, ProjectIds::scratchSourcePath, scratchSourcePath.isNotEmpty(), scratchSourcePath, undo);
    return true;
}

//==============================================================================
bool ProjectState::writeAnalysisField (const juce::String& itemId, bool skipSimpleItems,
                                       std::function<void (juce::ValueTree&)> mutate)
{
    // The callback may run on more than one tree, so it must change only the item it is given and
    // have the same effect each time. It passes no undo manager, since results of analysis are not
    // edits to take back.
    return updateLibraryItemWithoutDirtying (itemId, [&] (juce::ValueTree& item)
    {
        // Checked per tree: the live item may have become simple since the save.
        if (! (skipSimpleItems && isSimpleItem (item)))
            mutate (item);
    });
}

bool ProjectState::setLibraryItemBpm (const juce::String& itemId, double bpm)
{
    // Zero, a negative number and NaN all remove the stored tempo; resolveTempoOwner then looks to
    // the item's source.
    return writeAnalysisField (itemId, true, [bpm] (juce::ValueTree& item)
                               { setOrRemove (item, ProjectIds::bpm, bpm > 0.0, bpm, nullptr); });
}

bool ProjectState::setLibraryItemBeats (const juce::String& itemId, const juce::Array<double>& beats)
{
    return writeAnalysisField (itemId, true, [&beats] (juce::ValueTree& item)
                               { setOrRemove (item, ProjectIds::beats, ! beats.isEmpty(), numbersArray (beats), nullptr); });
}

bool ProjectState::setLibraryItemBeatAnchor (const juce::String& itemId, double beatAnchorSec)
{
    // Stored as given, even when zero or negative; getLibraryItemBeatAnchorSec sorts out unusable
    // values when it reads.
    return writeAnalysisField (itemId, true, [beatAnchorSec] (juce::ValueTree& item)
                               { item.setProperty (ProjectIds::beatAnchorSec, beatAnchorSec, nullptr); });
}

bool ProjectState::setLibraryItemMusicalBeats (const juce::String& itemId, int musicalBeats)
{
    // A positive count takes precedence over the stored bpm once the item has a duration, so
    // writing it can change the item's tempo.
    return writeAnalysisField (itemId, true, [musicalBeats] (juce::ValueTree& item)
                               { setOrRemove (item, ProjectIds::musicalBeats, musicalBeats > 0, musicalBeats, nullptr); });
}

bool ProjectState::setLibraryItemVariableTempo (const juce::String& itemId, bool variableTempo)
{
    return writeAnalysisField (itemId, false, [variableTempo] (juce::ValueTree& item)
                               { setFlag (item, ProjectIds::variableTempo, variableTempo, nullptr); });
}

bool ProjectState::setLibraryItemLowConfidence (const juce::String& itemId, bool lowConfidence)
{
    return writeAnalysisField (itemId, false, [lowConfidence] (juce::ValueTree& item)
                               { setFlag (item, ProjectIds::lowConfidence, lowConfidence, nullptr); });
}

bool ProjectState::setLibraryItemPlaybackFilePath (const juce::String& itemId, const juce::String& path)
{
    // Simple items are not skipped, because a playback copy concerns the file and not the tempo.
    return writeAnalysisField (itemId, false, [&path] (juce::ValueTree& item)
                               { setOrRemove (item, ProjectIds::playbackFilePath, path.isNotEmpty(), path, nullptr); });
}

void ProjectState::notePlaybackFileFound (const juce::String& filePath, const juce::String& recordedPath,
                                          const juce::String& playbackPath)
{
    // There is nothing to record if the file plays directly or if the path is already the recorded
    // one.
    if (playbackPath == filePath || playbackPath == recordedPath)
        return;
    // Recorded on the first item in the library that uses the file and is not a saved clip.
    if (const auto itemId = findLibraryItemIdForFile (filePath); itemId.isNotEmpty())
        setLibraryItemPlaybackFilePath (itemId, playbackPath);
}

bool ProjectState::clearLibraryItemTempo (const juce::String& itemId)
{
    return writeAnalysisField (itemId, false, [] (juce::ValueTree& item)
    {
        // musicalBeats is left alone, so an item with a known beat count and duration still
        // resolves to a tempo.
        for (const auto* property : { &ProjectIds::bpm, &ProjectIds::beats, &ProjectIds::beatAnchorSec, &ProjectIds::variableTempo })
            item.removeProperty (*property, nullptr);
    });
}

//==============================================================================
int ProjectState::repairLibraryItemKinds (juce::ValueTree library, const juce::String& projectFolder)
{
    int repaired = 0;
    // What lies inside the folder starts with its path and a separator: a
    // string test per item, where asking the file for its relative path
    // would look at the disk for each.
    const auto folderPrefix = projectFolder.isNotEmpty()
                                  ? juce::File::addTrailingSeparator (juce::File (projectFolder).getFullPathName())
                                  : juce::String();

    for (auto item : library)
    {
        // An item without a kind is treated as a source, so it too can be repaired from its
        // folder.
        const auto kind = item.getProperty (ProjectIds::kind, kindSource).toString();
        const auto itemId = readText (item, ProjectIds::id);

        juce::String repairedKind;
        // The id prefix settles the kind by itself, whatever kind is stored and wherever the file
        // lies.
        if (itemId.startsWith ("sample-"))
        {
            repairedKind = kindSample;
        }
        else if (kind == kindSource && projectFolder.isNotEmpty())
        {
            const auto path = readText (item, ProjectIds::filePath);
            // A path that is empty or not absolute cannot be compared with the folder, so the item
            // is left as it is.
            if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
                continue;
            const auto fullPath = juce::File (path).getFullPathName();
            // The separator at the end of the prefix matters: without it, a file in a folder named
            // Song2 would pass as lying inside Song.
            if (! fullPath.startsWith (folderPrefix))
                continue;

            // Only the top folder inside the project decides. A file at stems/drums.wav makes the
            // item a stem and one at recordings/take.wav a sample; other folders leave it a
            // source.
            const auto first = firstFolderOf (fullPath.substring (folderPrefix.length()));
            if (first == "stems" || first == "channels")
                repairedKind = kindStem;
            else if (first == "samples" || first == "scratches" || first == "recordings")
                repairedKind = kindSample;
        }

        // Writes only a real difference, so a second run over the same library repairs nothing and
        // logs nothing.
        if (repairedKind.isNotEmpty() && repairedKind != kind)
        {
            // Written without undo, as the repair is no edit that a user should be able to step
            // back through.
            item.setProperty (ProjectIds::kind, repairedKind, nullptr);
            ++repaired;
        }
    }

    if (repaired > 0)
        logMessage (logInfo, "project", "repaired kind on " + juce::String (repaired) + " library item(s)");
    return repaired;
}

} // namespace quorvalen
