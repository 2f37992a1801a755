// Making a loaded PROJECT tree the document: values brought inside the
// document's bounds, migrations of older files, normalisation of track
// effects, supplied defaults and a clean state.

#include "project/ProjectState.h"

#include "engine/TrackEffectParameters.h"
#include "project/DocumentLimits.h"
#include "project/ProjectIds.h"
#include "project/ProjectLibraryIndex.h"
#include "project/ProjectNodeIndex.h"
#include "project/ProjectTreeUtils.h"

#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvalen
{
using namespace project_tree;

namespace
{
struct EffectRule
{
    const juce::Identifier& key;
    double fallback;     // what an absent or non-finite value reads as
    double minimum;
    double maximum;
    double neutral;      // removed within storedValueTolerance of this
    bool wholeNumber;
};

double normaliseEffectValue (const EffectRule& rule, double value)
{
    if (! std::isfinite (value))
        value = rule.fallback;
    if (&rule.key == &ProjectIds::punchAmount && value < 0.0)
        value = 0.0;
    value = juce::jlimit (rule.minimum, rule.maximum, value);
    if (rule.wholeNumber)
        return roundToIntSaturating (value);
    return static_cast<float> (value);
}

/** The one-shot rule of a loaded file, the source item found through `findItem`. */
template <typename FindItem>
bool isOneShotIn (const juce::ValueTree& item, FindItem&& findItem)
{
    const auto type = readText (item, ProjectIds::audioType);
    if (type == "simple")
        return true;
    if (type == "music")
        return false;
    const auto sourceId = readText (item, ProjectIds::sourceItemId);
    return sourceId.isNotEmpty() && readText (findItem (sourceId), ProjectIds::audioType) == "simple";
}
} // namespace

juce::Result ProjectState::loadProjectTree (const juce::ValueTree& loaded, const juce::String& projectFolder)
{
    auto shared = loaded;
    return loadTree (shared, projectFolder, false, SavedCopy::takenByLoad);
}

juce::Result ProjectState::loadProjectTree (juce::ValueTree&& loaded, const juce::String& projectFolder,
                                            SavedCopy savedCopy)
{
    return loadTree (loaded, projectFolder, true, savedCopy);
}

juce::Result ProjectState::loadTree (juce::ValueTree& loaded, const juce::String& projectFolder, bool takeChildren,
                                     SavedCopy savedCopy)
{
    if (! loaded.isValid() || ! loaded.hasType (ProjectIds::PROJECT))
        return juce::Result::fail ("Expected root <PROJECT> element");

    {
        DirtySuspension suspension (*this);

        // Nothing reads the snapshot until markClean takes the new one: the
        // old one goes first, so the new copy reuses its memory.
        savedSnapshot = {};
        replaceTreeWith (loaded, takeChildren);
        ++documentNumber;

        repairLoadedTree (tree);
        migrateClipFades (tree);
        migrateSampleModeToAudioType (tree);
        migrateLibraryItemKinds (tree);
        reconcileTempoFields (tree);

        int trackPosition = 0;
        for (auto track : tree)
        {
            if (! track.hasType (ProjectIds::TRACK))
                continue;
            normaliseLoadedTrack (track);
            if (! track.hasProperty (ProjectIds::colorIndex))
                track.setProperty (ProjectIds::colorIndex, trackPosition, nullptr);
            ++trackPosition;
        }

        if (! tree.getChildWithName (ProjectIds::LIBRARY).isValid())
            tree.appendChild (juce::ValueTree (ProjectIds::LIBRARY), nullptr);
        if (! tree.getChildWithName (ProjectIds::MARKERS).isValid())
            tree.appendChild (juce::ValueTree (ProjectIds::MARKERS), nullptr);

        repairLibraryItemKinds (tree.getChildWithName (ProjectIds::LIBRARY), projectFolder);
        undoManager.clearUndoHistory();
    }

    if (savedCopy == SavedCopy::takenByLoad)
        markClean();
    else
        markCleanAgainst ({});
    return juce::Result::ok();
}

void ProjectState::replaceTreeWith (juce::ValueTree& loaded, bool takeChildren)
{
    // The whole tree changes: the indexes read it again when next asked.
    trackIndex->markStale();
    clipIndex->markStale();
    transitionCount.reset();
    markLibraryFilesStale();
    tree.removeAllChildren (nullptr);
    tree.removeAllProperties (nullptr);
    for (int i = 0; i < loaded.getNumProperties(); ++i)
    {
        const auto property = loaded.getPropertyName (i);
        tree.setProperty (property, loaded.getProperty (property), nullptr);
    }
    if (takeChildren)
    {
        std::vector<juce::ValueTree> children (loaded.begin(), loaded.end());
        loaded.removeAllChildren (nullptr);
        for (const auto& child : children)
            tree.appendChild (child, nullptr);
    }
    else
    {
        for (const auto& child : loaded)
            tree.appendChild (child.createCopy(), nullptr);
    }
}

void ProjectState::adoptLoadedDocument (ProjectState& loaded)
{
    {
        DirtySuspension suspension (*this);
        savedSnapshot = {};
        replaceTreeWith (loaded.tree, true);
        ++documentNumber;
        undoManager.clearUndoHistory();
    }
    // The other document's saved copy is of the tree just taken, with what
    // was written after its load without dirtying it.
    markCleanAgainst (std::exchange (loaded.savedSnapshot, {}));
}

std::unique_ptr<ProjectState> ProjectState::makeReadingCopy() const
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto copy = std::make_unique<ProjectState>();
    DirtySuspension suspension (*copy);
    auto copiedTree = tree.createCopy();
    copy->replaceTreeWith (copiedTree, true);
    return copy;
}

void ProjectState::normaliseLoadedTrack (juce::ValueTree& track)
{
    static const EffectRule rules[] = {
        { ProjectIds::saturationDrive, 0.0, 0.0, 1.0, 0.0, false },
        { ProjectIds::punchAmount, 0.0, 0.0, 1.0, 0.0, false },
        { ProjectIds::saturationMix, 1.0, 0.0, 1.0, 1.0, false },
        { ProjectIds::bitCrusherRate, 1.0, bitCrusherMinRate, 1.0, 1.0, false },
        { ProjectIds::bitCrusherBits, bitCrusherMaxBits, bitCrusherMinBits, bitCrusherMaxBits, bitCrusherMaxBits, true },
        { ProjectIds::bitCrusherBoost, 0.0, 0.0, 1.0, 0.0, false },
        { ProjectIds::bitCrusherMix, 0.0, 0.0, 1.0, 0.0, false },
    };

    for (const auto& rule : rules)
    {
        if (! track.hasProperty (rule.key))
            continue;
        const auto value = normaliseEffectValue (rule, static_cast<double> (track.getProperty (rule.key)));
        if (std::abs (value - rule.neutral) <= storedValueTolerance)
            track.removeProperty (rule.key, nullptr);
        else if (rule.wholeNumber)
            track.setProperty (rule.key, static_cast<int> (value), nullptr);
        else
            track.setProperty (rule.key, value, nullptr);
    }

    // Lane values are clamped by writing them back; the undo history these
    // writes leave is cleared at the end of the load. The node itself is
    // written, not the first track with its id: a look-up by id per track
    // would walk every track for each one.
    for (const auto* paramId : { "saturationDrive", "punch", "saturationMix", "bitCrusherRate", "bitCrusherBits",
                                 "bitCrusherBoost", "bitCrusherMix" })
    {
        const auto points = lanePointsOf (track, paramId);
        if (! points.isEmpty())
            writeAutomationLane (track, paramId, points);
    }
}

void ProjectState::migrateClipFades (juce::ValueTree& root)
{
    forEachNode (root, [] (juce::ValueTree& node)
    {
        if (! node.hasType (ProjectIds::CLIP))
            return;
        node.removeProperty (ProjectIds::fadeInMs, nullptr);
        node.removeProperty (ProjectIds::fadeOutMs, nullptr);
    });
}

void ProjectState::migrateSampleModeToAudioType (juce::ValueTree& root)
{
    forEachNode (root, [] (juce::ValueTree& node)
    {
        if (! node.hasProperty (ProjectIds::sampleMode))
            return;
        if (! node.hasProperty (ProjectIds::audioType))
        {
            const auto mode = readText (node, ProjectIds::sampleMode);
            const auto audioType = mode == "sample" ? juce::String ("simple") : mode;
            if (audioType == "simple" || audioType == "music")
                node.setProperty (ProjectIds::audioType, audioType, nullptr);
        }
        node.removeProperty (ProjectIds::sampleMode, nullptr);
    });
}

void ProjectState::migrateLibraryItemKinds (juce::ValueTree& root)
{
    forEachNode (root, [] (juce::ValueTree& node)
    {
        if (! node.hasType (ProjectIds::ITEM))
            return;
        const auto kind = readText (node, ProjectIds::kind);
        if (kind.isEmpty() || kind == "audio-file")
            node.setProperty (ProjectIds::kind,
                              readText (node, ProjectIds::sourceItemId).isNotEmpty() ? "sample" : "source", nullptr);
        else if (kind == "saved-clip")
            node.setProperty (ProjectIds::kind, "clip", nullptr);
    });
}

void ProjectState::reconcileTempoFields (juce::ValueTree& root)
{
    const auto library = root.getChildWithName (ProjectIds::LIBRARY);
    if (! library.isValid())
        return;

    const auto projectBpm = readDouble (root, ProjectIds::bpm, 0.0);
    const juce::Identifier* tempoFields[] = { &ProjectIds::bpm, &ProjectIds::beats, &ProjectIds::beatAnchorSec,
                                              &ProjectIds::musicalBeats, &ProjectIds::variableTempo, &ProjectIds::lowConfidence };

    // One index and one walk over the clips: a look-up or a clip walk per
    // item would make the load quadratic in the library's size.
    const LibraryIndex index (library, LibraryIndex::Mode::indexed);
    std::unordered_map<juce::String, double> fixedRatioByItemId;
    for (auto item : library)
    {
        if (! item.hasType (ProjectIds::ITEM) || ! isOneShotIn (item, [&index] (const juce::String& id) { return index.find (id); }))
            continue;
        bool hasTempoData = false;
        for (const auto* field : tempoFields)
            hasTempoData = hasTempoData || item.hasProperty (*field);
        if (! hasTempoData)
            continue;

        // Clips already warped against the old tempo keep their length: the
        // ratio becomes fixed, clamped like every stored ratio. Of items
        // sharing an id the first decides, as it is the first to write.
        const auto itemBpm = readDouble (item, ProjectIds::bpm, 0.0);
        if (itemBpm > 0.0 && projectBpm > 0.0)
            fixedRatioByItemId.try_emplace (readText (item, ProjectIds::id),
                                            juce::jlimit (minTempoRatio, maxTempoRatio, projectBpm / itemBpm));

        for (const auto* field : tempoFields)
            item.removeProperty (*field, nullptr);
    }

    if (fixedRatioByItemId.empty())
        return;
    for (const auto& track : root)
        if (track.hasType (ProjectIds::TRACK))
            for (auto clip : track)
            {
                if (! clip.hasType (ProjectIds::CLIP) || ! readFlag (clip, ProjectIds::warpEnabled)
                    || clip.hasProperty (ProjectIds::tempoRatio))
                    continue;
                if (const auto ratio = fixedRatioByItemId.find (readText (clip, ProjectIds::libraryItemId));
                    ratio != fixedRatioByItemId.end())
                    clip.setProperty (ProjectIds::tempoRatio, ratio->second, nullptr);
            }
}

} // namespace quorvalen
