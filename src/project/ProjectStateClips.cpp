// Clips: placement, per-clip settings, the gain envelope, warp, the effective
// (warped) timing, re-timing after tempo changes and scratch source descriptions.

#include "project/ProjectState.h"

#include "core/TimedPoints.h"

#include "project/DocumentLimits.h"
#include "project/ProjectIds.h"
#include "project/ProjectLibraryIndex.h"
#include "project/ProjectTreeUtils.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{
using namespace project_tree;

namespace
{
// Brings a tempo ratio into the supported range. A ratio that cannot be used becomes 1.0, which
// leaves the clip's length as it is.
double clampTempoRatio (double ratio) noexcept
{
    // The negated comparison also catches NaN, which a plain test for zero or less would let
    // through to jlimit.
    if (! (ratio > 0.0))
        return 1.0;
    return juce::jlimit (minTempoRatio, maxTempoRatio, ratio);
}

juce::var makeEnvelopePoint (double timeMs, double gain)
{
    // The var takes a counted reference to the new object, so nobody has to delete it.
    auto* point = new juce::DynamicObject();
    point->setProperty (ProjectIds::timeMs, timeMs);
    point->setProperty (ProjectIds::gain, gain);
    return juce::var (point);
}

// Compares times and gains by value within a tolerance. JUCE compares object vars by identity, so
// freshly built points would not equal the stored ones, and setClipEnvelopePoints would record an
// undo step for an edit that changes nothing.
bool envelopePointsEqual (const juce::Array<juce::var>& next, const juce::var& stored)
{
    const auto* storedPoints = stored.getArray();
    // A clip with no stored envelope differs from every list, even an empty one;
    // setClipEnvelopePoints handles the empty list before it asks.
    if (storedPoints == nullptr || storedPoints->size() != next.size())
        return false;

    for (int i = 0; i < next.size(); ++i)
    {
        const auto& a = next.getReference (i);
        const auto& b = storedPoints->getReference (i);
        // A stored point without a time counts as 0 ms and one without a gain as 1.0, the same
        // defaults that rescaleClipEnvelopes reads with.
        if (std::abs (static_cast<double> (a[ProjectIds::timeMs]) - static_cast<double> (b.getProperty (ProjectIds::timeMs, 0.0))) > pointTimeToleranceMs
            || std::abs (static_cast<double> (a[ProjectIds::gain]) - static_cast<double> (b.getProperty (ProjectIds::gain, 1.0))) > storedValueTolerance)
            return false;
    }
    return true;
}
} // namespace

//==============================================================================
bool ProjectState::addClip (const juce::String& trackId, const juce::String& clipId, const juce::String& libraryItemId,
                            double offsetMs, double durationMs, double inMs, int colorIndex)
{
    auto track = findTrack (trackId);
    // An id that findClip already knows is refused, because the other methods address a clip by
    // its id alone. The library item's id must not be empty but is not looked up here, and the
    // times are stored as given.
    if (trackId.isEmpty() || clipId.isEmpty() || libraryItemId.isEmpty() || ! track.isValid() || findClip (clipId).isValid())
        return false;

    juce::ValueTree clip (ProjectIds::CLIP);
    clip.setProperty (ProjectIds::id, clipId, &undoManager);
    clip.setProperty (ProjectIds::libraryItemId, libraryItemId, &undoManager);
    clip.setProperty (ProjectIds::offsetMs, offsetMs, &undoManager);
    clip.setProperty (ProjectIds::inMs, inMs, &undoManager);
    clip.setProperty (ProjectIds::durationMs, durationMs, &undoManager);
    // A negative index means no colour was chosen, and the property is left out, as in
    // setClipColorIndex.
    if (colorIndex >= 0)
        clip.setProperty (ProjectIds::colorIndex, colorIndex, &undoManager);
    track.appendChild (clip, &undoManager);
    return true;
}

bool ProjectState::removeClip (const juce::String& clipId)
{
    auto clip = findClip (clipId);
    if (! clip.isValid())
        return false;
    clip.getParent().removeChild (clip, &undoManager);
    return true;
}

// Moves the same node, so the clip keeps its id, its settings and its place in time. It lands last
// among the new track's children. Moving a clip to the track it is already on succeeds without an
// undo entry.
bool ProjectState::moveClipToTrack (const juce::String& clipId, const juce::String& trackId)
{
    auto clip = findClip (clipId);
    auto track = findTrack (trackId);
    if (! clip.isValid() || ! track.isValid())
        return false;

    auto parent = clip.getParent();
    if (parent != track)
    {
        // A ValueTree node can have only one parent, so it must leave the old track before it
        // joins the new one. The local handle keeps it alive in between.
        parent.removeChild (clip, &undoManager);
        track.appendChild (clip, &undoManager);
    }
    return true;
}

// Takes absolute values, not differences, and stores them unchecked. The three belong together:
// cutting 100 ms off the front of an unwarped clip means an offset and an in-point 100 ms later
// and a duration 100 ms shorter.
bool ProjectState::trimClip (const juce::String& clipId, double offsetMs, double inMs, double durationMs)
{
    auto clip = findClip (clipId);
    if (! clip.isValid())
        return false;
    clip.setProperty (ProjectIds::offsetMs, offsetMs, &undoManager);
    clip.setProperty (ProjectIds::inMs, inMs, &undoManager);
    clip.setProperty (ProjectIds::durationMs, durationMs, &undoManager);
    return true;
}

namespace
{
template <typename Write>
bool writeClip (juce::ValueTree clip, juce::UndoManager& undo, Write&& write)
{
    // The shared guard of the single-property setters: an unknown clip gives false and the
    // callback does not run. True means that the clip was found, not that its value changed.
    if (! clip.isValid())
        return false;
    // The callback receives the undo manager as a pointer, so it can hand it straight to the
    // ValueTree calls and the tree helpers.
    write (clip, &undo);
    return true;
}
} // namespace

bool ProjectState::setClipOffsetMs (const juce::String& clipId, double offsetMs)
{
    return writeClip (findClip (clipId), undoManager, [=] (juce::ValueTree& clip, juce::UndoManager* undo)
                      { clip.setProperty (ProjectIds::offsetMs, offsetMs, undo); });
}

bool ProjectState::setClipLibraryItemId (const juce::String& clipId, const juce::String& libraryItemId)
{
    return writeClip (findClip (clipId), undoManager, [&] (juce::ValueTree& clip, juce::UndoManager* undo)
                      { clip.setProperty (ProjectIds::libraryItemId, libraryItemId, undo); });
}

bool ProjectState::setClipColorIndex (const juce::String& clipId, int colorIndex)
{
    // A negative index removes the property rather than storing a number that stands for no
    // colour.
    return writeClip (findClip (clipId), undoManager, [=] (juce::ValueTree& clip, juce::UndoManager* undo)
                      { setOrRemove (clip, ProjectIds::colorIndex, colorIndex >= 0, colorIndex, undo); });
}

bool ProjectState::setClipName (const juce::String& clipId, const juce::String& name)
{
    // Trimmed before the length is bounded, so leading spaces do not use up the allowed text. A
    // name of spaces alone ends up empty and removes the clip's own name.
    const auto trimmed = boundedDocumentText (name.trim(), ProjectIds::clipName);
    return writeClip (findClip (clipId), undoManager, [&] (juce::ValueTree& clip, juce::UndoManager* undo)
                      { setOrRemove (clip, ProjectIds::clipName, trimmed.isNotEmpty(), trimmed, undo); });
}

bool ProjectState::setClipLocked (const juce::String& clipId, bool locked)
{
    return writeClip (findClip (clipId), undoManager, [=] (juce::ValueTree& clip, juce::UndoManager* undo)
                      { setFlag (clip, ProjectIds::locked, locked, undo); });
}

bool ProjectState::setClipReversed (const juce::String& clipId, bool reversed)
{
    return writeClip (findClip (clipId), undoManager, [=] (juce::ValueTree& clip, juce::UndoManager* undo)
                      { setFlag (clip, ProjectIds::reversed, reversed, undo); });
}

// Brake and backspin exclude each other: turning one on clears the other in the same call. Turning
// one off leaves the other as it was.
bool ProjectState::setClipBrake (const juce::String& clipId, bool enabled)
{
    return writeClip (findClip (clipId), undoManager, [=] (juce::ValueTree& clip, juce::UndoManager* undo)
    {
        setFlag (clip, ProjectIds::brake, enabled, undo);
        if (enabled)
            setFlag (clip, ProjectIds::backspin, false, undo);
    });
}

bool ProjectState::setClipBackspin (const juce::String& clipId, bool enabled)
{
    return writeClip (findClip (clipId), undoManager, [=] (juce::ValueTree& clip, juce::UndoManager* undo)
    {
        setFlag (clip, ProjectIds::backspin, enabled, undo);
        if (enabled)
            setFlag (clip, ProjectIds::brake, false, undo);
    });
}

bool ProjectState::setClipBeatOffsetMs (const juce::String& clipId, double beatOffsetMs)
{
    return writeClip (findClip (clipId), undoManager, [=] (juce::ValueTree& clip, juce::UndoManager* undo)
    {
        // An offset within a millionth of a millisecond of zero is dropped as rounding noise, and
        // so are NaN and infinity. No property then means no offset.
        setOrRemove (clip, ProjectIds::beatOffsetMs, std::isfinite (beatOffsetMs) && std::abs (beatOffsetMs) > 1.0e-6,
                     beatOffsetMs, undo);
    });
}

bool ProjectState::setClipScratchPatternId (const juce::String& clipId, const juce::String& patternId)
{
    return writeClip (findClip (clipId), undoManager, [&] (juce::ValueTree& clip, juce::UndoManager* undo)
                      { setOrRemove (clip, ProjectIds::scratchPatternId, patternId.isNotEmpty(), patternId, undo); });
}

// Replaces the whole envelope. False covers both a refused edit and one that changes nothing, so a
// caller cannot take it as a sign of bad points alone.
bool ProjectState::setClipEnvelopePoints (const juce::String& clipId, const juce::Array<juce::var>& points)
{
    auto clip = findClip (clipId);
    if (! clip.isValid())
        return false;

    // One unusable point refuses the whole edit, as for automation lanes.
    const auto read = readTimedPoints (points, ProjectIds::timeMs, ProjectIds::gain, 1.0);
    if (read.droppedCount > 0)
        return false;

    juce::Array<juce::var> cleaned;
    // The gain is limited rather than refused: a negative one becomes 0 and one above
    // maxClipEnvelopeGain becomes that maximum. Only fresh objects are stored, so the caller's
    // points are not shared with the document.
    for (const auto& point : read.points)
        cleaned.add (makeEnvelopePoint (point.timeMs, juce::jlimit (0.0, maxClipEnvelopeGain, point.value)));

    if (! sortPointsByTime (cleaned))
        return false;

    // An empty list clears the envelope. The property is removed instead of storing an empty
    // array, because snapshotClipDurations takes the mere presence of the property as a sign that
    // the clip has an envelope.
    if (cleaned.isEmpty())
    {
        if (! clip.hasProperty (ProjectIds::envelopePoints))
            return false;
        clip.removeProperty (ProjectIds::envelopePoints, &undoManager);
        return true;
    }

    // Compared after limiting and sorting, so the same points given in another order, or with a
    // gain that is cut to the stored one, count as no change.
    if (envelopePointsEqual (cleaned, clip.getProperty (ProjectIds::envelopePoints)))
        return false;
    clip.setProperty (ProjectIds::envelopePoints, cleaned, &undoManager);
    return true;
}

// Changes only the settings that are given; an empty optional leaves the stored value alone. Every
// number is limited before it is stored. True means that the clip exists, even if no setting was
// passed.
bool ProjectState::setClipWarp (const juce::String& clipId, std::optional<bool> warpEnabled,
                                std::optional<juce::String> warpMode, std::optional<double> tempoRatio,
                                bool clearTempoRatio, std::optional<double> semitones, std::optional<double> cents,
                                std::optional<bool> pendingAutoWarp)
{
    auto clip = findClip (clipId);
    if (! clip.isValid())
        return false;

    if (warpEnabled)
        clip.setProperty (ProjectIds::warpEnabled, *warpEnabled, &undoManager);
    if (warpMode && warpMode->isNotEmpty())
        clip.setProperty (ProjectIds::warpMode, *warpMode, &undoManager);
    // Clearing wins over a ratio passed in the same call. Without the property a warped clip
    // follows the project tempo again, as computeClipEffectiveTimingIn works it out.
    if (clearTempoRatio)
    {
        if (clip.hasProperty (ProjectIds::tempoRatio))
            clip.removeProperty (ProjectIds::tempoRatio, &undoManager);
    }
    else if (tempoRatio)
    {
        clip.setProperty (ProjectIds::tempoRatio, juce::jlimit (minTempoRatio, maxTempoRatio, *tempoRatio), &undoManager);
    }
    if (semitones)
        clip.setProperty (ProjectIds::semitones, juce::jlimit (-maxPitchShiftSemitones, maxPitchShiftSemitones, *semitones), &undoManager);
    if (cents)
        clip.setProperty (ProjectIds::cents, juce::jlimit (-maxPitchShiftCents, maxPitchShiftCents, *cents), &undoManager);
    if (pendingAutoWarp)
        setFlag (clip, ProjectIds::pendingAutoWarp, *pendingAutoWarp, &undoManager);
    return true;
}

//==============================================================================
double ProjectState::getClipDurationMs (const juce::String& clipId) const { return readDouble (findClip (clipId), ProjectIds::durationMs, 0.0); }
// Like the duration above, this is the stored value, before any warp; getClipEffectiveTiming gives
// the length as placed on the timeline.
double ProjectState::getClipInMs (const juce::String& clipId) const { return readDouble (findClip (clipId), ProjectIds::inMs, 0.0); }
juce::String ProjectState::getClipLibraryItemId (const juce::String& clipId) const { return readText (findClip (clipId), ProjectIds::libraryItemId); }
juce::String ProjectState::getClipName (const juce::String& clipId) const { return readText (findClip (clipId), ProjectIds::clipName); }
juce::String ProjectState::getClipScratchPatternId (const juce::String& clipId) const { return readText (findClip (clipId), ProjectIds::scratchPatternId); }
bool ProjectState::isClipBrakeEnabled (const juce::String& clipId) const { return readFlag (findClip (clipId), ProjectIds::brake); }
bool ProjectState::isClipBackspinEnabled (const juce::String& clipId) const { return readFlag (findClip (clipId), ProjectIds::backspin); }

// The array is copied, but its points are reference-counted objects shared with the document.
// Callers must treat them as read-only, since an edit in place would bypass undo.
juce::Array<juce::var> ProjectState::getClipEnvelopePoints (const juce::String& clipId) const
{
    if (const auto* points = findClip (clipId).getProperty (ProjectIds::envelopePoints).getArray())
        return *points;
    return {};
}

juce::String ProjectState::getClipTrackId (const juce::String& clipId) const
{
    const auto clip = findClip (clipId);
    // The track is simply the clip's parent node, so no second record of it has to be kept in step
    // when a clip moves.
    return clip.isValid() ? readText (clip.getParent(), ProjectIds::id) : juce::String();
}

juce::String ProjectState::getClipFilePath (const juce::String& clipId) const
{
    const auto clip = findClip (clipId);
    if (! clip.isValid())
        return {};
    const auto itemId = readText (clip, ProjectIds::libraryItemId);
    // The library item's path comes first, so relinking an item reaches the clips that use it. The
    // clip's own path serves only when no item path is found.
    if (itemId.isNotEmpty())
        if (const auto itemPath = getLibraryItemFilePath (itemId); itemPath.isNotEmpty())
            return itemPath;
    return readText (clip, ProjectIds::filePath);
}

ClipEffectiveTiming ProjectState::computeClipEffectiveTiming (const juce::ValueTree& clip) const
{
    // For a single clip the library is scanned on demand. Loops over many clips build one indexed
    // LibraryIndex and call computeClipEffectiveTimingIn directly.
    return computeClipEffectiveTimingIn (LibraryIndex (getLibraryNode(), LibraryIndex::Mode::scan), clip);
}

// Works out how long a clip lasts on the timeline. A stored tempoRatio decides; without one the
// ratio is the project tempo over the item's tempo. At 120 against 100 BPM that is 1.2, so if the
// limits allow it, 60000 ms of source last 50000 ms.
ClipEffectiveTiming ProjectState::computeClipEffectiveTimingIn (const LibraryIndex& library, const juce::ValueTree& clip) const
{
    ClipEffectiveTiming timing;
    if (! clip.isValid())
        return timing;

    const auto durationMs = readDouble (clip, ProjectIds::durationMs, 0.0);
    // Set before the early return, so an unwarped clip reports its stored duration.
    timing.effectiveDurationMs = durationMs;
    if (! readFlag (clip, ProjectIds::warpEnabled))
        return timing;

    double ratio = 1.0;
    if (clip.hasProperty (ProjectIds::tempoRatio))
    {
        ratio = static_cast<double> (clip.getProperty (ProjectIds::tempoRatio));
    }
    else
    {
        // The item's tempo may be inherited from the item it was derived from. If either tempo is
        // unknown, the ratio stays 1.0 and the clip keeps its length.
        const auto itemTempo = resolveTempoOwnerIn (library, readText (clip, ProjectIds::libraryItemId)).bpm;
        const auto projectBpm = getBpm();
        if (itemTempo > 0.0 && projectBpm > 0.0)
            ratio = projectBpm / itemTempo;
    }

    ratio = clampTempoRatio (ratio);
    timing.effectiveTempoRatio = ratio;
    // Warp counts as active only if it shifts the length by at least 1 ms. A 1000 ms clip at
    // 1.0005 would last about 999.5 ms, so it stays at 1000, though the ratio is still reported. A
    // clip without a length has nothing to compare, so its ratio is tested instead.
    timing.effectiveWarpActive = durationMs <= 0.0 ? std::abs (ratio - 1.0) > 1.0e-9
                                                   : std::abs (durationMs / ratio - durationMs) >= 1.0;
    if (timing.effectiveWarpActive)
        timing.effectiveDurationMs = durationMs / ratio;
    return timing;
}

ClipEffectiveTiming ProjectState::getClipEffectiveTiming (const juce::String& clipId) const
{
    const auto clip = findClip (clipId);
    if (! clip.isValid())
        return {};
    return computeClipEffectiveTiming (clip);
}

int ProjectState::countClipsPastLength (double lengthMs) const
{
    // Zero, a negative length and NaN are no usable limit, so nothing is counted.
    if (! (lengthMs > 0.0))
        return 0;

    // Built once for the whole loop, so that finding each clip's item does not walk the library
    // again.
    const LibraryIndex library (getLibraryNode(), LibraryIndex::Mode::indexed);
    int count = 0;
    // The test is strict: a clip at 9000 ms lasting 1000 ms is not past a length of 10000 ms.
    // Effective durations are used, so warp is taken into account.
    for (const auto& track : tree)
        if (track.hasType (ProjectIds::TRACK))
            for (const auto& clip : track)
                if (clip.hasType (ProjectIds::CLIP)
                    && readDouble (clip, ProjectIds::offsetMs, 0.0) + computeClipEffectiveTimingIn (library, clip).effectiveDurationMs > lengthMs)
                    ++count;
    return count;
}

// Calls back for each clip in track order while the tree is being walked. The callback must not
// add, remove or move clips or tracks, as that would disturb the running iteration.
void ProjectState::forEachClipWarpInfo (const std::function<void (const WarpClipInfo&)>& callback) const
{
    if (! callback)
        return;

    for (const auto& track : tree)
    {
        if (! track.hasType (ProjectIds::TRACK))
            continue;
        for (const auto& clip : track)
        {
            if (! clip.hasType (ProjectIds::CLIP))
                continue;
            WarpClipInfo info;
            info.clipId = readText (clip, ProjectIds::id);
            info.libraryItemId = readText (clip, ProjectIds::libraryItemId);
            info.warpEnabled = readFlag (clip, ProjectIds::warpEnabled);
            // Tells a stored ratio of 1.0 from none at all, which tempoRatio below cannot, since
            // it reads 1.0 in both cases. The ratio is passed on as stored, without
            // clampTempoRatio.
            info.hasTempoRatio = clip.hasProperty (ProjectIds::tempoRatio);
            info.tempoRatio = readDouble (clip, ProjectIds::tempoRatio, 1.0);
            info.semitones = readDouble (clip, ProjectIds::semitones, 0.0);
            info.cents = readDouble (clip, ProjectIds::cents, 0.0);
            info.warpMode = clip.getProperty (ProjectIds::warpMode, "rhythmic").toString();
            info.pendingAutoWarp = readFlag (clip, ProjectIds::pendingAutoWarp);
            info.durationMs = readDouble (clip, ProjectIds::durationMs, 0.0);
            callback (info);
        }
    }
}

// Collects what is needed to render a clip's audio as a scratch source. The duration is the stored
// one, before warp; the ratio travels beside it.
std::optional<ScratchSourceSpec> ProjectState::describeClipSource (const juce::String& clipId) const
{
    const auto clip = findClip (clipId);
    if (! clip.isValid())
        return std::nullopt;

    ScratchSourceSpec spec;
    spec.id = clipId;
    spec.libraryItemId = readText (clip, ProjectIds::libraryItemId);
    // The item's decoded copy, else the item's own file (a WAV has no copy),
    // else the clip's.
    spec.filePath = getLibraryItemPlaybackFilePath (spec.libraryItemId);
    if (spec.filePath.isEmpty())
        spec.filePath = getLibraryItemFilePath (spec.libraryItemId);
    if (spec.filePath.isEmpty())
        spec.filePath = readText (clip, ProjectIds::filePath);
    spec.inMs = readDouble (clip, ProjectIds::inMs, 0.0);
    spec.durationMs = readDouble (clip, ProjectIds::durationMs, 0.0);
    spec.reversed = readFlag (clip, ProjectIds::reversed);
    spec.warpEnabled = readFlag (clip, ProjectIds::warpEnabled);
    spec.warpMode = clip.getProperty (ProjectIds::warpMode, "rhythmic").toString();
    spec.semitones = readDouble (clip, ProjectIds::semitones, 0.0);
    spec.cents = readDouble (clip, ProjectIds::cents, 0.0);

    // A stored ratio is reported even when warp is off, so warpEnabled must be read with it. A
    // ratio derived from the tempos is filled in only for a warped clip; otherwise the spec keeps
    // its default.
    if (clip.hasProperty (ProjectIds::tempoRatio))
    {
        spec.tempoRatio = clampTempoRatio (readDouble (clip, ProjectIds::tempoRatio, 1.0));
    }
    else if (spec.warpEnabled)
    {
        const auto ownerBpm = resolveTempoOwner (spec.libraryItemId).bpm;
        const auto projectBpm = getBpm();
        if (ownerBpm > 0.0 && projectBpm > 0.0)
            spec.tempoRatio = clampTempoRatio (projectBpm / ownerBpm);
    }

    // Without a file or a positive length there is nothing to read, so no description is given.
    if (spec.filePath.isEmpty() || ! (spec.durationMs > 0.0))
        return std::nullopt;
    return spec;
}

std::optional<ScratchSourceSpec> ProjectState::describeLibraryItemSource (const juce::String& itemId) const
{
    if (itemId.isEmpty())
        return std::nullopt;

    const auto item = findLibraryItem (itemId);
    ScratchSourceSpec spec;
    spec.id = itemId;
    spec.libraryItemId = itemId;
    // The same preference as for a clip: the playback copy first, then the item's own file.
    spec.filePath = readText (item, ProjectIds::playbackFilePath);
    if (spec.filePath.isEmpty())
        spec.filePath = readText (item, ProjectIds::filePath);
    spec.durationMs = readDouble (item, ProjectIds::durationMs, 0.0);
    // A saved clip is a window into its source's file. With sourceInMs 5000 and sourceDurationMs
    // 2000 the spec starts at 5000 and lasts 2000 ms. A missing or zero window length leaves the
    // item's durationMs in place.
    if (readText (item, ProjectIds::kind) == "clip")
    {
        spec.inMs = readDouble (item, ProjectIds::sourceInMs, 0.0);
        if (const auto windowMs = readDouble (item, ProjectIds::sourceDurationMs, 0.0); windowMs > 0.0)
            spec.durationMs = windowMs;
    }

    if (spec.filePath.isEmpty() || ! (spec.durationMs > 0.0))
        return std::nullopt;
    return spec;
}

//==============================================================================
ClipEnvelopeSnapshot ProjectState::snapshotClipDurations() const
{
    // Must run before the tempo changes: it records the effective durations that
    // rescaleClipEnvelopes later compares with the new ones. Only clips with an envelope are
    // recorded.
    const LibraryIndex library (getLibraryNode(), LibraryIndex::Mode::indexed);
    ClipEnvelopeSnapshot snapshot;
    for (const auto& track : tree)
        if (track.hasType (ProjectIds::TRACK))
            for (const auto& clip : track)
                if (clip.hasType (ProjectIds::CLIP) && clip.hasProperty (ProjectIds::envelopePoints))
                    snapshot.emplace (readText (clip, ProjectIds::id), computeClipEffectiveTimingIn (library, clip).effectiveDurationMs);
    return snapshot;
}

int ProjectState::rescaleClipEnvelopes (const ClipEnvelopeSnapshot& snapshot,
                                        std::function<void (const juce::String&, const juce::Array<juce::var>&)> onClipEnvelopeChanged)
{
    // Must run once the new tempo is in the tree, since the new durations are computed from it.
    // Clips whose length did not change, such as unwarped ones or those with a fixed ratio, are
    // passed over.
    int count = 0;
    for (const auto& [clipId, oldDurationMs] : snapshot)
    {
        if (! (oldDurationMs > 0.0))
            continue;
        // Looked up again by id, because the clip may have been removed since the snapshot was
        // taken.
        auto clip = findClip (clipId);
        if (! clip.isValid())
            continue;
        const auto* points = clip.getProperty (ProjectIds::envelopePoints).getArray();
        if (points == nullptr || points->size() < 2)
            continue;

        const auto newDurationMs = computeClipEffectiveTiming (clip).effectiveDurationMs;
        if (! (newDurationMs > 0.0))
            continue;
        // Envelope times run along the clip's effective length, so they stretch with it. If 60000
        // ms became 50000 ms, the ratio is about 0.833 and a point at 30000 ms moves to 25000 ms.
        const auto ratio = newDurationMs / oldDurationMs;
        if (std::abs (ratio - 1.0) <= 1.0e-9)
            continue;

        // Built from new point objects rather than by editing the stored ones, so that undo still
        // holds the old envelope. The stored array is read to its end before setProperty replaces
        // it.
        juce::Array<juce::var> rescaled;
        for (const auto& point : *points)
        {
            const auto time = static_cast<double> (point.getProperty (ProjectIds::timeMs, 0.0)) * ratio;
            rescaled.add (makeEnvelopePoint (time > 0.0 ? time : 0.0, static_cast<double> (point.getProperty (ProjectIds::gain, 1.0))));
        }
        clip.setProperty (ProjectIds::envelopePoints, rescaled, &undoManager);
        ++count;
        if (onClipEnvelopeChanged)
            onClipEnvelopeChanged (clipId, rescaled);
    }

    if (count > 0)
        markDirty();
    return count;
}

// Keeps clips on the same beat when the tempo changes. At 120 BPM an offset of 4000 ms is beat 8;
// at 100 BPM that beat falls at 4800 ms. Both tempos are passed in, so the result does not depend
// on the one in the tree.
int ProjectState::rescaleClipOffsets (double oldBpm, double newBpm,
                                      std::function<void (const juce::String&, double)> onClipOffsetChanged)
{
    if (! (oldBpm > 0.0) || ! (newBpm > 0.0) || oldBpm == newBpm)
        return 0;

    int count = 0;
    for (const auto& track : tree)
    {
        if (! track.hasType (ProjectIds::TRACK))
            continue;
        for (auto clip : track)
        {
            // Clips at zero stay there, as the start of the timeline is the same at every tempo.
            // Unlike the envelopes, offsets move for unwarped clips too.
            const auto offsetMs = readDouble (clip, ProjectIds::offsetMs, 0.0);
            if (! clip.hasType (ProjectIds::CLIP) || ! (offsetMs > 0.0))
                continue;
            const auto newOffsetMs = oldBpm / newBpm * offsetMs;
            // Only a property changes, not the list of children, so the walk over the track stays
            // valid.
            clip.setProperty (ProjectIds::offsetMs, newOffsetMs, &undoManager);
            ++count;
            if (onClipOffsetChanged)
                onClipOffsetChanged (readText (clip, ProjectIds::id), newOffsetMs);
        }
    }

    if (count > 0)
        markDirty();
    return count;
}

} // namespace quorvalen
