#include "project/DocumentLimits.h"

#include "core/Logger.h"
#include "engine/TrackEffectParameters.h"
#include "project/ProjectIds.h"
#include "project/ProjectState.h"
#include "project/ProjectTreeUtils.h"
#include "project/ScratchPattern.h"

#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

namespace quorvalen
{
using project_tree::isNumber;
using project_tree::readText;

namespace
{
//==============================================================================
// Texts.

/** The UTF-8 bytes of `text` up to `maxBytes`, cut before a character that
    would not fit whole. */
juce::String cutToBytes (const juce::String& text, size_t maxBytes)
{
    const auto* bytes = text.toRawUTF8();
    auto length = maxBytes;
    while (length > 0 && (static_cast<unsigned char> (bytes[length]) & 0xC0) == 0x80)
        --length;
    return juce::String::fromUTF8 (bytes, static_cast<int> (length));
}

bool isOwnRuleText (const juce::ValueTree& node, const juce::Identifier& key)
{
    return (node.hasType (ProjectIds::PLUGIN) && key == ProjectIds::state)
        || (node.hasType (ProjectIds::SCRATCH_PATTERN) && key == ProjectIds::scratchPatternData)
        || (node.hasType (ProjectIds::PROJECT) && key == ProjectIds::exportSettingsJson);
}

/** What one kind of repair did to a loaded tree: a count and the first case,
    for the one WARN line of the load. */
struct RepairLog
{
    int count = 0;
    juce::String first;

    void note (const juce::ValueTree& node, const juce::Identifier& key, const juce::String& what)
    {
        if (count++ == 0)
            first = node.getType().toString() + " " + key.toString() + " " + what;
    }

    /** `reading` names what read the tree ("load"). */
    void report (const char* reading, const juce::String& what) const
    {
        if (count > 0)
            logMessage (logWarn, "project", juce::String (reading) + ": " + what + " (" + juce::String (count)
                                                + ", first: " + clientText (first) + ")");
    }
};

void cutLoadedTexts (juce::ValueTree& node, RepairLog& log)
{
    for (int i = 0; i < node.getNumProperties(); ++i)
    {
        const auto key = node.getPropertyName (i);
        const auto& value = node.getProperty (key);
        if (! value.isString())
            continue;

        if (isOwnRuleText (node, key))
        {
            if (key == ProjectIds::exportSettingsJson && value.toString().length() > maxExportSettingsChars)
            {
                log.note (node, key, "removed");
                node.removeProperty (key, nullptr);
                --i;
            }
            continue;
        }

        const auto bytes = value.toString().getNumBytesAsUTF8();
        if (bytes <= static_cast<size_t> (maxDocumentTextBytes))
            continue;
        log.note (node, key, juce::String (static_cast<juce::uint64> (bytes)) + " bytes");
        node.setProperty (key, cutToBytes (value.toString(), maxDocumentTextBytes), nullptr);
    }

    // The pattern's name travels in every project state like any name. The
    // pattern is read whole only when its name (or, for the text older files
    // stored, the whole text) is longer than the bound.
    if (node.hasType (ProjectIds::SCRATCH_PATTERN))
    {
        const auto& data = node.getProperty (ProjectIds::scratchPatternData);
        const auto& text = data.isString() ? data : data.getProperty (ProjectIds::name, {});
        if (text.toString().getNumBytesAsUTF8() <= static_cast<size_t> (maxDocumentTextBytes))
            return;
        auto pattern = readStoredScratchPattern (data);
        if (! pattern || pattern->name.getNumBytesAsUTF8() <= static_cast<size_t> (maxDocumentTextBytes))
            return;
        log.note (node, ProjectIds::name, juce::String (static_cast<juce::uint64> (pattern->name.getNumBytesAsUTF8())) + " bytes");
        pattern->name = cutToBytes (pattern->name, maxDocumentTextBytes);
        node.setProperty (ProjectIds::scratchPatternData, writeScratchPattern (*pattern), nullptr);
    }
}

//==============================================================================
// Numbers: the ranges the edits keep, one rule per stored property.

enum class Rounding
{
    none,
    wholeNumber
};

struct NumberRule
{
    const juce::Identifier& key;
    double minimum;
    double maximum;
    Rounding rounding = Rounding::none;
    /** 0 or less is no value at all: the property is removed rather than
        clamped (an item's tempo of 0 means it has none, not the slowest one). */
    bool removeWhenNotPositive = false;
};

/** The rules of one node type. */
struct NodeRules
{
    const juce::Identifier& type;
    std::vector<NumberRule> rules;
};

const std::vector<NodeRules>& numberRules()
{
    using namespace ProjectIds;
    constexpr auto anyFinite = std::numeric_limits<double>::max();
    constexpr auto toneDb = static_cast<double> (maxToneGainDb);
    static const std::vector<NodeRules> rules {
        { PROJECT,
          { { bpm, minProjectBpm, maxProjectBpm },
            { projectLengthMs, 0.0, maxProjectLengthMs },
            { playheadMs, 0.0, maxTimelineMs },
            { masterVolume, 0.0, 1.0 },
            { mixGlueAmount, 0.0, 1.0 },
            { barCounterStart, minBarCounterStart, maxBarCounterStart, Rounding::wholeNumber },
            { mixdownStartBar, minMixdownStartBar, maxMixdownStartBar, Rounding::wholeNumber },
            { viewPxPerSecond, minViewPxPerSecond, maxViewPxPerSecond },
            { viewScrollX, 0.0, anyFinite },
            { viewTimelineSelectionStartMs, 0.0, maxTimelineMs },
            { viewTimelineSelectionEndMs, 0.0, maxTimelineMs },
            { reverbSize, 0.0, 1.0 },
            { reverbDecay, 0.0, 1.0 },
            { reverbTone, 0.0, 1.0 },
            { reverbMix, 0.0, 1.0 },
            { delayFeedback, 0.0, 1.0 },
            { delayTone, 0.0, 1.0 },
            { delayMix, 0.0, 1.0 } } },

        // The effects the engine crushes, saturates and punches with are
        // normalised with the track's lanes (normaliseLoadedTrack).
        { TRACK,
          { { gain, 0.0, maxTrackGain },
            { heightPx, minTrackHeightPx, maxTrackHeightPx },
            { pan, -1.0, 1.0 },
            { sendReverb, 0.0, 1.0 },
            { sendDelay, 0.0, 1.0 },
            { toneBassDb, -toneDb, toneDb },
            { toneMidDb, -toneDb, toneDb },
            { toneTrebleDb, -toneDb, toneDb },
            { toneFilter, -1.0, 1.0 },
            { levelerAmount, 0.0, 1.0 } } },

        // A move may leave a clip before the timeline's start (it plays from
        // 0), and a region may start before its file.
        { CLIP,
          { { offsetMs, -maxTimelineMs, maxTimelineMs },
            { inMs, -maxTimelineMs, maxTimelineMs },
            { durationMs, 0.0, maxTimelineMs },
            { beatOffsetMs, -maxTimelineMs, maxTimelineMs },
            { tempoRatio, minTempoRatio, maxTempoRatio },
            { semitones, -maxPitchShiftSemitones, maxPitchShiftSemitones },
            { cents, -maxPitchShiftCents, maxPitchShiftCents } } },

        { ITEM,
          { { bpm, minProjectBpm, maxProjectBpm, Rounding::none, true },
            { durationMs, 0.0, maxTimelineMs },
            { sourceInMs, 0.0, maxTimelineMs },
            { sourceDurationMs, 0.0, maxTimelineMs },
            { beatAnchorSec, 0.0, maxTimelineMs / 1000.0 },
            { tempoRatio, minTempoRatio, maxTempoRatio },
            { semitones, -maxPitchShiftSemitones, maxPitchShiftSemitones },
            { cents, -maxPitchShiftCents, maxPitchShiftCents } } },

        { MARKER, { { positionMs, 0.0, maxTimelineMs } } },
    };
    return rules;
}

/** The sample rates a project may ask for; 0 follows the device. */
bool isTargetSampleRate (double rateHz)
{
    return rateHz == 0.0 || rateHz == 44100.0 || rateHz == 48000.0;
}

void repairNumber (juce::ValueTree& node, const NumberRule& rule, RepairLog& log)
{
    if (! node.hasProperty (rule.key))
        return;

    const auto& stored = node.getProperty (rule.key);
    const auto value = isNumber (stored) ? static_cast<double> (stored) : std::numeric_limits<double>::quiet_NaN();
    if (! std::isfinite (value) || (rule.removeWhenNotPositive && value <= 0.0))
    {
        log.note (node, rule.key, stored.toString().substring (0, 32) + " removed");
        node.removeProperty (rule.key, nullptr);
        return;
    }

    auto repaired = juce::jlimit (rule.minimum, rule.maximum, value);
    if (rule.rounding == Rounding::wholeNumber)
        repaired = std::round (repaired);
    if (repaired != value)
    {
        log.note (node, rule.key, juce::String (value) + " -> " + juce::String (repaired));
        if (rule.rounding == Rounding::wholeNumber)
            node.setProperty (rule.key, static_cast<int> (repaired), nullptr);
        else
            node.setProperty (rule.key, repaired, nullptr);
    }
}

void repairLoadedNumbers (juce::ValueTree& node, RepairLog& log)
{
    for (const auto& group : numberRules())
        if (node.hasType (group.type))
            for (const auto& rule : group.rules)
                repairNumber (node, rule, log);

    if (node.hasType (ProjectIds::PROJECT) && node.hasProperty (ProjectIds::targetSampleRate))
    {
        const auto& stored = node.getProperty (ProjectIds::targetSampleRate);
        if (! isNumber (stored) || ! isTargetSampleRate (static_cast<double> (stored)))
        {
            log.note (node, ProjectIds::targetSampleRate, stored.toString().substring (0, 32) + " removed");
            node.removeProperty (ProjectIds::targetSampleRate, nullptr);
        }
    }
}

//==============================================================================
// Ids.

/** The ids already taken among one kind of node, where they are looked up. */
class IdScope
{
public:
    /** Gives `node` a fresh id when another node of the scope holds its own. */
    void claim (juce::ValueTree& node, RepairLog& log)
    {
        const auto id = readText (node, ProjectIds::id);
        if (id.isEmpty() || taken.insert (id).second)
            return;

        auto fresh = juce::Uuid().toDashedString();
        while (! taken.insert (fresh).second)
            fresh = juce::Uuid().toDashedString();
        log.note (node, ProjectIds::id, "'" + id + "' -> '" + fresh + "'");
        node.setProperty (ProjectIds::id, fresh, nullptr);
    }

private:
    std::unordered_set<juce::String> taken;
};

/** Markers and scratch patterns are left as they are: the requests that
    address them say which of two with one id they take, and nothing else
    (the engine above all) keeps its own copy by id. */
void renameDuplicateIds (juce::ValueTree& root, RepairLog& log)
{
    IdScope tracks, clips, items;
    for (auto top : root)
    {
        if (top.hasType (ProjectIds::TRACK))
        {
            tracks.claim (top, log);
            IdScope plugins, transitions, beatRepeats;
            for (auto child : top)
            {
                if (child.hasType (ProjectIds::CLIP))
                    clips.claim (child, log);
                else if (child.hasType (ProjectIds::PLUGIN))
                    plugins.claim (child, log);
                else if (child.hasType (ProjectIds::TRANSITION))
                    transitions.claim (child, log);
                else if (child.hasType (ProjectIds::BEAT_REPEAT))
                    beatRepeats.claim (child, log);
            }
        }
        else if (top.hasType (ProjectIds::LIBRARY))
        {
            for (auto item : top)
                if (item.hasType (ProjectIds::ITEM))
                    items.claim (item, log);
        }
    }
}
} // namespace

//==============================================================================
juce::String boundedDocumentText (const juce::String& text, const juce::Identifier& field)
{
    const auto bytes = text.getNumBytesAsUTF8();
    if (bytes <= static_cast<size_t> (maxDocumentTextBytes))
        return text;

    logMessage (logWarn, "project", field.toString() + " cut to " + juce::String (maxDocumentTextBytes) + " bytes (got "
                                        + juce::String (static_cast<juce::uint64> (bytes)) + ")");
    return cutToBytes (text, maxDocumentTextBytes);
}

void repairLoadedTree (juce::ValueTree& root)
{
    RepairLog texts, numbers, ids;
    project_tree::forEachNode (root, [&] (juce::ValueTree& node)
    {
        cutLoadedTexts (node, texts);
        repairLoadedNumbers (node, numbers);
    });
    // After the cut: two ids that differed only beyond the bound are one now.
    renameDuplicateIds (root, ids);

    texts.report ("load", "over-long texts cut");
    numbers.report ("load", "out-of-range numbers repaired");
    ids.report ("load", "duplicate ids renamed");
}

void repairImportSourceTree (juce::ValueTree& root)
{
    RepairLog texts, numbers;
    project_tree::forEachNode (root, [&] (juce::ValueTree& node)
    {
        cutLoadedTexts (node, texts);
        repairLoadedNumbers (node, numbers);
    });

    texts.report ("import source", "over-long texts cut");
    numbers.report ("import source", "out-of-range numbers repaired");
}

} // namespace quorvalen
