#pragma once

#include "stems/StemJob.h"

namespace quorvalen
{
class Replies;
struct Services;

/** Undo label of a separation's stems reaching the library. */
inline constexpr const char* separateStemsUndoLabel = "Separate stems";

/** A finished separation's stems reach the document: one library item of
    kind "stem" per file, derived from the source item (its window when a
    clip's was separated) and taking its tempo, all in one undo step
    (completeJobEdit); then "STEM_READY", each stem with its new "itemId" and
    its peaks, and the project for the frontend to redraw. A source item
    removed meanwhile leaves the stems without a source. Thread: message. */
void addSeparatedStems (Services& services, Replies& replies, const StemSeparationRequest& request,
                        const std::vector<FinishedStem>& stems);

} // namespace quorvalen
