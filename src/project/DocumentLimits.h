#pragma once

#include <juce_data_structures/juce_data_structures.h>

/** The bounds every value of the document keeps, whether it came from a file
    or from an edit, and the repair that brings a loaded tree inside them.
    Thread: any, for a tree no other thread reaches (a load read on the pool
    repairs its tree there). */
namespace quorvalen
{

/** The most one text field of the document holds, in UTF-8 bytes: names,
    ids, keys, modes, device names and paths alike. Far above any real name,
    and every path Linux can open fits (PATH_MAX is 4096 bytes with its
    terminator); small enough that no single field makes the project state,
    which every client is sent, outgrow what a client reads in a moment.
    Three texts have rules of their own: a plugin's Base64 "state" (megabytes
    of plugin data, never sent to clients), a scratch pattern's
    "scratchPatternData" (checked whole by parseScratchPattern; the pattern's
    name inside it keeps this bound) and "exportSettingsJson" (below). */
constexpr int maxDocumentTextBytes = 4096;

/** The opaque export settings text, in characters (code points). */
constexpr int maxExportSettingsChars = 65536;

/** The project tempo range, in beats per minute; a library item's own tempo
    keeps the same range. */
constexpr double minProjectBpm = 20.0;
constexpr double maxProjectBpm = 300.0;

/** The bar numbers the bar counter and the mixdown may start at. */
constexpr int minBarCounterStart = -64;
constexpr int maxBarCounterStart = 1;
constexpr int minMixdownStartBar = -64;
constexpr int maxMixdownStartBar = 4096;

/** The latest time a stored position or length on the timeline or in a
    source may name, in ms (about eleven and a half days). Far beyond any
    project, and low enough that every sample count made from it, at any
    rate, stays exact in a double and far inside int64: a time of 1e308 ms
    would make those conversions undefined. */
constexpr double maxTimelineMs = 1.0e9;

/** The longest a project may be, in ms: one day. Its length is what a
    mixdown renders when asked for no other, so a longer one would be days of
    audio written to disk. */
constexpr double maxProjectLengthMs = 24.0 * 60.0 * 60.0 * 1000.0;

/** `text` cut to maxDocumentTextBytes at a character boundary, with a WARN
    naming the field; the text itself when it fits. */
juce::String boundedDocumentText (const juce::String& text, const juce::Identifier& field);

/** Brings a PROJECT tree read from a file inside the document's rules before
    it becomes the document, each kind of repair summed up in one WARN line:
    texts longer than their bound are cut; numbers out of their range are
    clamped into it (or removed, so they read as their default, when they are
    no finite number or have no nearest valid value); a node whose id a node
    of its kind already holds where ids are looked up (tracks, clips and
    library items in the project; plugins, transitions and beat repeats in
    their track) gets a fresh id (a dashed UUID, as the backend makes for
    items and transitions), so it stays the user's and every look-up, the
    engine's included, finds one node. The first holder keeps the id and
    whatever refers to it. Writes without undo. */
void repairLoadedTree (juce::ValueTree& root);

/** The texts and numbers of another project's tree, read to import from it,
    repaired as repairLoadedTree repairs them; ids are left as they are: the
    import requests name items by the ids the file holds, and an id made up
    at each read would name nothing at the next. */
void repairImportSourceTree (juce::ValueTree& root);

} // namespace quorvalen
