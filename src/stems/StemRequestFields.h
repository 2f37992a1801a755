#pragma once

#include "stems/StemRecords.h"

namespace quorvalen
{

/** The payload's "stems": an array of at least one of "vocals", "drums",
    "bass", "other" (exact text); in canonical order, each once. Empty when
    the field is missing, empty, not an array or holds anything else: one
    bad element refuses the whole selection. */
std::vector<juce::String> parseStemSelection (const juce::var& stems);

/** The quality setting: "fast" separates with less overlap (0.1), "best"
    makes four shifted passes of the vocal model; anything else keeps the
    defaults (0.25, one pass). Exact, case-sensitive. The engines read only
    the request's overlap and passes, so a new engine follows the same
    setting. */
void applyStemQuality (StemSeparationRequest& request, const juce::String& quality);

/** The RoFormer packs ("roformerModelPath", "rhythmModelPath"; empty when
    absent) and the clean-up asked for: "enhanceVocals", "enhanceDrums",
    "enhanceBass", "enhanceOther" and "dereverb" are on only for JSON true;
    each "…Strength" is read as text (light, strong, anything else medium). */
void applyStemPacksAndCleanup (StemSeparationRequest& request, const juce::var& payload);

/** The clean-up part of the request's log line: " enhanceVocals=… dereverb=…",
    each the strength's name when on and "0" when off. */
juce::String stemCleanupLogText (const StemSeparationRequest& request);

/** A new folder for one separation's stems inside `parent`: the base name
    made legal and trimmed ("stems" when nothing is left) + "-stems", then
    "-stems-2", "-stems-3", … whichever does not exist yet as file or folder.
    Not created here. Thread: message. */
juce::File uniqueStemsFolder (const juce::String& baseName, const juce::File& parent);

} // namespace quorvalen
