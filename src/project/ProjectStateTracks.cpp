// Tracks and their mix settings.

#include "project/ProjectState.h"

#include "engine/TrackEffectParameters.h"
#include "project/DocumentLimits.h"
#include "project/ProjectIds.h"
#include "project/ProjectTreeUtils.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{
using namespace project_tree;

namespace
{
// Keeps the project's tracks as TRACK children of the project tree, along with their order, clips,
// mix levels and effect settings. Calls that name a track by id look its node up with findTrack,
// and edits pass undoManager on to the tree so they can be undone. Most effect setters limit the
// value and go through writeSparse with a default, and the matching getter falls back to that same
// default, so the two must change together. Punch, saturation and crusher values are limited again
// on reading, so a stored number outside the range never reaches the effect settings. Audible gain
// also depends on a cached flag that covers the solo state of all tracks.
constexpr float dbTolerance = 0.001f;

// The property is read as a double and narrowed here. The fallback survives the round trip
// unchanged, since widening a float to double is exact.
float readFloat (const juce::ValueTree& node, const juce::Identifier& key, float fallback)
{
    return static_cast<float> (readDouble (node, key, fallback));
}
} // namespace

//==============================================================================
float project_tree::crusherRate (float value) noexcept
{
    // The finite check has to come first: jlimit decides by comparisons, which are all false for
    // NaN, so NaN would pass through it. Infinity of either sign also gives 1.0, the default rate,
    // and not the nearer limit.
    return std::isfinite (value) ? juce::jlimit (bitCrusherMinRate, 1.0f, value) : 1.0f;
}

// Takes a double so that a stored property and the int from setTrackBitCrusher go through the same
// rule.
int project_tree::crusherBits (double value) noexcept
{
    if (! std::isfinite (value))
        return bitCrusherMaxBits;
    // Limiting before rounding keeps the result between the two bit limits, however large the
    // stored number is.
    return roundToIntSaturating (juce::jlimit (static_cast<double> (bitCrusherMinBits),
                                               static_cast<double> (bitCrusherMaxBits), value));
}

// Reads the punch amount as 0 to 1: 1.7 gives 1, -0.2 gives 0. NaN and both infinities give 0, so
// a damaged value turns the effect off and not fully up, which is also how setTrackPunch treats
// them.
float project_tree::trackPunchAmount (const juce::ValueTree& track)
{
    const auto amount = readFloat (track, ProjectIds::punchAmount, 0.0f);
    return (! std::isfinite (amount) || amount < 0.0f) ? 0.0f : std::min (amount, 1.0f);
}

// The number given twice is the default: once for a missing property, once as clampUnit's
// fallback. The defaults differ: saturation has mix 1 with drive 0, while the crusher has mix 0.
float project_tree::trackSaturationDrive (const juce::ValueTree& track) { return clampUnit (readFloat (track, ProjectIds::saturationDrive, 0.0f), 0.0f); }
float project_tree::trackSaturationMix (const juce::ValueTree& track) { return clampUnit (readFloat (track, ProjectIds::saturationMix, 1.0f), 1.0f); }
float project_tree::trackBitCrusherRate (const juce::ValueTree& track) { return crusherRate (readFloat (track, ProjectIds::bitCrusherRate, 1.0f)); }
int project_tree::trackBitCrusherBits (const juce::ValueTree& track) { return crusherBits (readDouble (track, ProjectIds::bitCrusherBits, bitCrusherMaxBits)); }
float project_tree::trackBitCrusherBoost (const juce::ValueTree& track) { return clampUnit (readFloat (track, ProjectIds::bitCrusherBoost, 0.0f), 0.0f); }
float project_tree::trackBitCrusherMix (const juce::ValueTree& track) { return clampUnit (readFloat (track, ProjectIds::bitCrusherMix, 0.0f), 0.0f); }

//==============================================================================
bool ProjectState::addTrack (const juce::String& trackId, int colorIndex)
{
    // An id that already exists counts as success and leaves that track as it is; the colour index
    // of the second call is ignored.
    if (trackId.isEmpty())
        return false;
    if (hasTrack (trackId))
        return true;

    // The node is filled with no undo manager while it is still outside the tree. Only the append
    // is recorded, so undoing it takes the whole track away in one piece.
    juce::ValueTree track (ProjectIds::TRACK);
    track.setProperty (ProjectIds::id, trackId, nullptr);
    track.setProperty (ProjectIds::gain, 1.0, nullptr);
    // A negative index means no colour was chosen, and the property is then left out.
    if (colorIndex >= 0)
        track.setProperty (ProjectIds::colorIndex, colorIndex, nullptr);
    tree.appendChild (track, &undoManager);
    return true;
}

bool ProjectState::hasTrack (const juce::String& trackId) const { return findTrack (trackId).isValid(); }

// Returns the ids of the clips that went with the track. An unknown track and a track without
// clips both give an empty list, so callers who need to tell them apart must ask hasTrack first.
juce::StringArray ProjectState::removeTrack (const juce::String& trackId)
{
    const auto track = findTrack (trackId);
    if (! track.isValid())
        return {};
    // Must run before the removal: it looks the track up by id again, and the lookup goes through
    // the tree the track is about to leave.
    auto clipIds = getTrackClipIds (trackId);
    tree.removeChild (track, &undoManager);
    return clipIds;
}

// newIndex counts tracks only, while the tree also holds other kinds of children, so it is
// translated into a child index. With children a, MARKERS, b, c the track indices are 0, 2, 3;
// moving a to 1 moves child 0 to 2 and gives MARKERS, b, a, c, which is track order b, a, c.
bool ProjectState::reorderTrack (const juce::String& trackId, int newIndex)
{
    juce::Array<int> trackChildIndices;
    int current = -1;
    for (int i = 0; i < tree.getNumChildren(); ++i)
    {
        const auto child = tree.getChild (i);
        if (! child.hasType (ProjectIds::TRACK))
            continue;
        // Only the first track with this id is taken, should the id occur twice.
        if (current < 0 && readText (child, ProjectIds::id) == trackId)
            current = i;
        trackChildIndices.add (i);
    }

    if (current < 0 || trackChildIndices.size() < 2)
        return false;

    // A negative index means the first track and one past the end means the last, so out-of-range
    // requests still move the track.
    const auto target = trackChildIndices[newIndex < 0 ? 0 : std::min (newIndex, trackChildIndices.size() - 1)];
    // Already in place: false tells the caller that nothing changed, and no undo step is recorded.
    if (target == current)
        return false;
    tree.moveChild (current, target, &undoManager);
    return true;
}

int ProjectState::getTrackCount() const
{
    int count = 0;
    for (const auto& child : tree)
        if (child.hasType (ProjectIds::TRACK))
            ++count;
    return count;
}

// The ids come in tree order, which is the track order that reorderTrack changes.
juce::StringArray ProjectState::getTrackIds() const
{
    juce::StringArray ids;
    for (const auto& child : tree)
        if (child.hasType (ProjectIds::TRACK))
            ids.add (readText (child, ProjectIds::id));
    return ids;
}

juce::StringArray ProjectState::getTrackClipIds (const juce::String& trackId) const
{
    return getTrackClipIds (findTrack (trackId));
}

// Works on the node itself, so a caller that already holds the track saves the lookup. Transitions
// are children of the track too, hence the type check.
juce::StringArray ProjectState::getTrackClipIds (const juce::ValueTree& track)
{
    juce::StringArray ids;
    for (const auto& child : track)
        if (child.hasType (ProjectIds::CLIP))
            ids.add (readText (child, ProjectIds::id));
    return ids;
}

// Goes track by track in tree order, and within a track in child order, which need not be the
// order in time.
juce::StringArray ProjectState::getAllClipIds() const
{
    juce::StringArray ids;
    for (const auto& track : tree)
        if (track.hasType (ProjectIds::TRACK))
            for (const auto& clip : track)
                if (clip.hasType (ProjectIds::CLIP))
                    ids.add (readText (clip, ProjectIds::id));
    return ids;
}

bool ProjectState::hasClips() const
{
    for (const auto& track : tree)
        if (track.hasType (ProjectIds::TRACK))
            for (const auto& clip : track)
                if (clip.hasType (ProjectIds::CLIP))
                    return true;
    return false;
}

bool ProjectState::isTrackMuted (const juce::String& trackId) const { return readFlag (findTrack (trackId), ProjectIds::muted); }
bool ProjectState::isTrackSoloed (const juce::String& trackId) const { return readFlag (findTrack (trackId), ProjectIds::soloed); }

// True means the track was found, even if it already had this state. The effect setters further
// down differ: they return whether a value changed.
bool ProjectState::setTrackMuted (const juce::String& trackId, bool muted)
{
    auto track = findTrack (trackId);
    if (! track.isValid())
        return false;
    setFlag (track, ProjectIds::muted, muted, &undoManager);
    return true;
}

bool ProjectState::setTrackSoloed (const juce::String& trackId, bool soloed)
{
    auto track = findTrack (trackId);
    if (! track.isValid())
        return false;
    setFlag (track, ProjectIds::soloed, soloed, &undoManager);
    return true;
}

float ProjectState::getEffectiveTrackGain (const juce::String& trackId) const
{
    return getEffectiveTrackGain (findTrack (trackId));
}

// Muted is tested first, so it wins over soloed. A track with gain 0.8 gives 0.8 when no track is
// soloed, and 0 once another one is. A track that is both muted and soloed is silent, yet its solo
// still silences the unsoloed ones.
float ProjectState::getEffectiveTrackGain (const juce::ValueTree& track) const
{
    if (! track.isValid() || readFlag (track, ProjectIds::muted))
        return 0.0f;

    if (isAnyTrackSoloed() && ! readFlag (track, ProjectIds::soloed))
        return 0.0f;
    return readFloat (track, ProjectIds::gain, 1.0f);
}

// The answer is worked out once and kept, so asking for the gain of many tracks does not walk the
// tree each time. A filled value is returned as it is, so it has to be emptied whenever a soloed
// flag changes or a track comes or goes.
bool ProjectState::isAnyTrackSoloed() const
{
    if (! anyTrackSoloed)
        anyTrackSoloed = std::any_of (tree.begin(), tree.end(), [] (const juce::ValueTree& child)
                                      { return child.hasType (ProjectIds::TRACK) && readFlag (child, ProjectIds::soloed); });
    return *anyTrackSoloed;
}

bool ProjectState::setTrackGain (const juce::String& trackId, float gain)
{
    auto track = findTrack (trackId);
    if (! track.isValid())
        return false;
    track.setProperty (ProjectIds::gain, static_cast<double> (gain), &undoManager);
    return true;
}

bool ProjectState::setTrackHeight (const juce::String& trackId, double heightPx)
{
    auto track = findTrack (trackId);
    if (! track.isValid())
        return false;
    track.setProperty (ProjectIds::heightPx, juce::jlimit (minTrackHeightPx, maxTrackHeightPx, heightPx), &undoManager);
    return true;
}

bool ProjectState::setTrackName (const juce::String& trackId, const juce::String& name)
{
    auto track = findTrack (trackId);
    // Trimming comes before the cut so that leading spaces do not use up the allowed length. The
    // emptiness check comes last, so a name of blanks is refused and the old name stays.
    const auto trimmed = boundedDocumentText (name.trim(), ProjectIds::name);
    if (! track.isValid() || trimmed.isEmpty())
        return false;
    track.setProperty (ProjectIds::name, trimmed, &undoManager);
    return true;
}

// For tone gains in dB: limits to plus or minus maxToneGainDb around a default of 0 and uses the
// dB tolerance, where the 0 to 1 settings use mixTolerance.
bool ProjectState::setTrackDbProperty (juce::ValueTree& node, const juce::Identifier& key, float value, juce::UndoManager* undo)
{
    return writeSparse (node, key, juce::jlimit (-maxToneGainDb, maxToneGainDb, value), 0.0f, dbTolerance, undo);
}

bool ProjectState::setTrackUnitProperty (juce::ValueTree& node, const juce::Identifier& key, float value, juce::UndoManager* undo)
{
    return writeSparse (node, key, juce::jlimit (0.0f, 1.0f, value), 0.0f, mixTolerance, undo);
}

// The same as setTrackUnitProperty, except that the caller picks the tolerance. The default is
// fixed at 0, so a setting with another default must call writeSparse itself, as the saturation
// mix does.
bool ProjectState::setTrackAmountProperty (juce::ValueTree& node, const juce::Identifier& key, float value,
                                           float tolerance, juce::UndoManager* undo)
{
    return writeSparse (node, key, juce::jlimit (0.0f, 1.0f, value), 0.0f, tolerance, undo);
}

bool ProjectState::setTrackPan (const juce::String& trackId, float pan)
{
    auto track = findTrack (trackId);
    if (! track.isValid())
        return false;
    // A pan that is not finite becomes 0, the centre; others are held between -1 and 1, so 1.5 is
    // stored as 1.
    const auto clamped = std::isfinite (pan) ? juce::jlimit (-1.0f, 1.0f, pan) : 0.0f;
    return writeSparse (track, ProjectIds::pan, clamped, 0.0f, mixTolerance, &undoManager);
}

bool ProjectState::setTrackSends (const juce::String& trackId, float reverbSend, float delaySend)
{
    auto track = findTrack (trackId);
    if (! track.isValid())
        return false;
    bool changed = setTrackUnitProperty (track, ProjectIds::sendReverb, reverbSend, &undoManager);
    // The |= operator evaluates its right side even when changed is already true, so both sends
    // are written. Joining the calls with || would skip the second after a change in the first.
    changed |= setTrackUnitProperty (track, ProjectIds::sendDelay, delaySend, &undoManager);
    return changed;
}

// Returns true when at least one of the four values changed; false can mean an unknown track or no
// change.
bool ProjectState::setTrackTone (const juce::String& trackId, float bassDb, float midDb, float trebleDb, float filter)
{
    auto track = findTrack (trackId);
    if (! track.isValid())
        return false;
    bool changed = setTrackDbProperty (track, ProjectIds::toneBassDb, bassDb, &undoManager);
    changed |= setTrackDbProperty (track, ProjectIds::toneMidDb, midDb, &undoManager);
    changed |= setTrackDbProperty (track, ProjectIds::toneTrebleDb, trebleDb, &undoManager);
    // The filter is not a dB value: it runs from -1 to 1 with 0 as its default, so it bypasses
    // setTrackDbProperty and uses mixTolerance.
    const auto clampedFilter = std::isfinite (filter) ? juce::jlimit (-1.0f, 1.0f, filter) : 0.0f;
    changed |= writeSparse (track, ProjectIds::toneFilter, clampedFilter, 0.0f, mixTolerance, &undoManager);
    return changed;
}

bool ProjectState::setTrackLeveler (const juce::String& trackId, float amount)
{
    auto track = findTrack (trackId);
    return track.isValid() && setTrackAmountProperty (track, ProjectIds::levelerAmount, amount, mixTolerance, &undoManager);
}

bool ProjectState::setTrackPunch (const juce::String& trackId, float amount)
{
    auto track = findTrack (trackId);
    // The finite check is needed because the jlimit in setTrackAmountProperty lets NaN through.
    return track.isValid()
        && setTrackAmountProperty (track, ProjectIds::punchAmount, std::isfinite (amount) ? amount : 0.0f,
                                   mixTolerance, &undoManager);
}

bool ProjectState::setTrackSaturation (const juce::String& trackId, float drive, float mix)
{
    auto track = findTrack (trackId);
    if (! track.isValid())
        return false;
    bool changed = setTrackAmountProperty (track, ProjectIds::saturationDrive, clampUnit (drive, 0.0f), mixTolerance, &undoManager);
    // Calls writeSparse directly because the default mix is 1, and setTrackAmountProperty assumes
    // 0.
    changed |= writeSparse (track, ProjectIds::saturationMix, clampUnit (mix, 1.0f), 1.0f, mixTolerance, &undoManager);
    return changed;
}

bool ProjectState::setTrackBitCrusher (const juce::String& trackId, float rate, int bits, float boost, float mix)
{
    auto track = findTrack (trackId);
    if (! track.isValid())
        return false;

    bool changed = writeSparse (track, ProjectIds::bitCrusherRate, crusherRate (rate), 1.0f, mixTolerance, &undoManager);

    // Bits are whole numbers, so they are compared exactly and not within a tolerance. The maximum
    // is the default and is kept as a missing property, which the getter reads back as that
    // maximum.
    const auto newBits = crusherBits (bits);
    if (newBits == bitCrusherMaxBits)
    {
        if (track.hasProperty (ProjectIds::bitCrusherBits))
        {
            track.removeProperty (ProjectIds::bitCrusherBits, &undoManager);
            changed = true;
        }
    }
    else if (! track.hasProperty (ProjectIds::bitCrusherBits)
             || crusherBits (readDouble (track, ProjectIds::bitCrusherBits, bitCrusherMaxBits)) != newBits)
    {
        // Reached only when the property is missing or reads as a different bit count. The stored
        // number is compared after crusherBits, so one that already reads as the wanted count is
        // not rewritten.
        track.setProperty (ProjectIds::bitCrusherBits, newBits, &undoManager);
        changed = true;
    }

    changed |= setTrackAmountProperty (track, ProjectIds::bitCrusherBoost, clampUnit (boost, 0.0f), mixTolerance, &undoManager);
    changed |= setTrackAmountProperty (track, ProjectIds::bitCrusherMix, clampUnit (mix, 0.0f), mixTolerance, &undoManager);
    return changed;
}

// The getters from here to the leveler return the stored number without limiting it; those from
// punch on go through the helpers above, which do.
float ProjectState::getTrackGain (const juce::String& trackId) const { return readFloat (findTrack (trackId), ProjectIds::gain, 1.0f); }
float ProjectState::getTrackPan (const juce::String& trackId) const { return readFloat (findTrack (trackId), ProjectIds::pan, 0.0f); }
float ProjectState::getTrackSendReverb (const juce::String& trackId) const { return readFloat (findTrack (trackId), ProjectIds::sendReverb, 0.0f); }
float ProjectState::getTrackSendDelay (const juce::String& trackId) const { return readFloat (findTrack (trackId), ProjectIds::sendDelay, 0.0f); }
float ProjectState::getTrackToneBassDb (const juce::String& trackId) const { return readFloat (findTrack (trackId), ProjectIds::toneBassDb, 0.0f); }
float ProjectState::getTrackToneMidDb (const juce::String& trackId) const { return readFloat (findTrack (trackId), ProjectIds::toneMidDb, 0.0f); }
float ProjectState::getTrackToneTrebleDb (const juce::String& trackId) const { return readFloat (findTrack (trackId), ProjectIds::toneTrebleDb, 0.0f); }
float ProjectState::getTrackToneFilter (const juce::String& trackId) const { return readFloat (findTrack (trackId), ProjectIds::toneFilter, 0.0f); }
float ProjectState::getTrackLevelerAmount (const juce::String& trackId) const { return readFloat (findTrack (trackId), ProjectIds::levelerAmount, 0.0f); }
float ProjectState::getTrackPunchAmount (const juce::String& trackId) const { return trackPunchAmount (findTrack (trackId)); }
float ProjectState::getTrackSaturationDrive (const juce::String& trackId) const { return trackSaturationDrive (findTrack (trackId)); }
float ProjectState::getTrackSaturationMix (const juce::String& trackId) const { return trackSaturationMix (findTrack (trackId)); }
float ProjectState::getTrackBitCrusherRate (const juce::String& trackId) const { return trackBitCrusherRate (findTrack (trackId)); }
int ProjectState::getTrackBitCrusherBits (const juce::String& trackId) const { return trackBitCrusherBits (findTrack (trackId)); }
float ProjectState::getTrackBitCrusherBoost (const juce::String& trackId) const { return trackBitCrusherBoost (findTrack (trackId)); }
float ProjectState::getTrackBitCrusherMix (const juce::String& trackId) const { return trackBitCrusherMix (findTrack (trackId)); }

TrackEffectSettings ProjectState::getTrackEffectSettings (const juce::String& trackId) const
{
    return getTrackEffectSettings (findTrack (trackId));
}

// Reads all effect settings from one node, where the single getters would look the track up each
// time. Fallbacks and limits must match those getters. Gain, mute and solo are not included;
// getEffectiveTrackGain covers them.
TrackEffectSettings ProjectState::getTrackEffectSettings (const juce::ValueTree& track)
{
    TrackEffectSettings settings;
    // These lists are filled by position, so their order must follow the fields of the settings
    // types: bass, mid, treble, filter here, and rate, bits, boost, mix for the crusher.
    settings.tone = { readFloat (track, ProjectIds::toneBassDb, 0.0f), readFloat (track, ProjectIds::toneMidDb, 0.0f),
                      readFloat (track, ProjectIds::toneTrebleDb, 0.0f), readFloat (track, ProjectIds::toneFilter, 0.0f) };
    settings.levelerAmount = readFloat (track, ProjectIds::levelerAmount, 0.0f);
    settings.punchAmount = trackPunchAmount (track);
    settings.saturation = { trackSaturationDrive (track), trackSaturationMix (track) };
    settings.bitCrusher = { trackBitCrusherRate (track), trackBitCrusherBits (track), trackBitCrusherBoost (track),
                            trackBitCrusherMix (track) };
    settings.sends = { readFloat (track, ProjectIds::sendReverb, 0.0f), readFloat (track, ProjectIds::sendDelay, 0.0f) };
    settings.pan = readFloat (track, ProjectIds::pan, 0.0f);
    return settings;
}

} // namespace quorvalen
