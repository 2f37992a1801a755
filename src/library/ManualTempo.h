#pragma once

#include "library/TempoApply.h"
#include "project/DocumentLimits.h"

namespace quorvalen
{
struct Request;

/** Puts a hand-set tempo on the item: an even beat grid at `bpm` through the
    anchor over the item's length, written undoably as a hand-set tempo
    (which makes a running detection of the item stale), announced with
    "manual": true, and followed by the clips whose tempo the item owns.
    A tempo not above 0 writes and sends nothing. Thread: message. */
AutoWarpCounts applyManualTempo (const TempoTargets& targets, const juce::String& itemId, double bpm, double beatAnchorSec,
                                 bool seed);

/** The hand-set tempo range the requests accept, inclusive: the tempo range
    of the document, which a loaded item's tempo is brought into too. */
inline constexpr double minManualBpm = minProjectBpm;
inline constexpr double maxManualBpm = maxProjectBpm;

/** "LIBRARY_ITEM_SET_MANUAL_TEMPO" {itemId, bpm, beatAnchorSec}: a hand-set
    tempo on the item, which may seed the project tempo. A missing item id
    or a tempo outside the range is refused with a warning, no reply. */
void handleLibraryItemSetManualTempo (const Request& request);

/** "LIBRARY_ITEM_CORRECT_TEMPO" {itemId, bpm, beatAnchorSec?}: the user fixes
    a detected tempo. The item that owns the tempo gets it (the anchor kept
    when none is given), clip envelopes follow the new clip lengths,
    transitions that no longer fit go, and "TEMPO_CORRECTION_APPLIED" sums
    it up; every refusal is that reply with "ok": false and a sentence for
    the user, and writes nothing. */
void handleLibraryItemCorrectTempo (const Request& request);

} // namespace quorvalen
