#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <cmath>
#include <limits>
#include <string_view>

/** Small readers and writers shared by the ProjectState sources. Only the
    project folder includes this. Thread: message. */
namespace quorvalen::project_tree
{

/** A var that holds a number (int, int64 or double); booleans and strings do not count. */
inline bool isNumber (const juce::var& value) noexcept
{
    return value.isInt() || value.isInt64() || value.isDouble();
}

/** A JSON object; juce::var counts arrays as objects too, this does not. */
inline bool isJsonObject (const juce::var& value) noexcept
{
    return value.getDynamicObject() != nullptr;
}

inline double readDouble (const juce::ValueTree& node, const juce::Identifier& key, double fallback)
{
    return node.hasProperty (key) ? static_cast<double> (node.getProperty (key)) : fallback;
}

inline bool readFlag (const juce::ValueTree& node, const juce::Identifier& key)
{
    return static_cast<bool> (node.getProperty (key, false));
}

inline juce::String readText (const juce::ValueTree& node, const juce::Identifier& key)
{
    return node.getProperty (key).toString();
}

/** Rounds to the nearest integer with halves away from zero, saturating at the
    int range so a hostile value never reaches an undefined conversion. */
inline int roundToIntSaturating (double value) noexcept
{
    if (! std::isfinite (value))
        return 0;
    const auto rounded = std::round (value);
    if (rounded >= static_cast<double> (std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (rounded <= static_cast<double> (std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int> (rounded);
}

/** Integer value of a stored property without undefined double-to-int casts. */
inline int readInt (const juce::ValueTree& node, const juce::Identifier& key, int fallback)
{
    if (! node.hasProperty (key))
        return fallback;
    const auto& value = node.getProperty (key);
    if (value.isInt())
        return static_cast<int> (value);
    const auto asDouble = static_cast<double> (value);
    if (! std::isfinite (asDouble))
        return fallback;
    return roundToIntSaturating (std::trunc (asDouble));
}

/** Single-precision equality: absolute tolerance the smallest normal float,
    relative tolerance the float epsilon. */
inline bool floatsMatch (float a, float b) noexcept
{
    const auto difference = std::abs (a - b);
    if (difference <= std::numeric_limits<float>::min())
        return true;
    return difference <= std::numeric_limits<float>::epsilon() * std::max (std::abs (a), std::abs (b));
}

/** A finite value clamped to [0, 1]; non-finite gives `fallback`. */
inline float clampUnit (float value, float fallback) noexcept
{
    return std::isfinite (value) ? juce::jlimit (0.0f, 1.0f, value) : fallback;
}

/** The first child of `parent` with this type whose "id" equals `childId`. */
juce::ValueTree findChildWithId (const juce::ValueTree& parent, const juce::Identifier& type, const juce::String& childId);

/** Writes a flag that the tree keeps only while true. */
void setFlag (juce::ValueTree& node, const juce::Identifier& key, bool on, juce::UndoManager* undo);

/** Sets when `condition` holds, else removes. */
void setOrRemove (juce::ValueTree& node, const juce::Identifier& key, bool condition, const juce::var& value,
                  juce::UndoManager* undo);

/** The sparse rule of mix properties: remove near the default, keep a stored
    value near the new one, else store. Returns whether the node changed. */
bool writeSparse (juce::ValueTree& node, const juce::Identifier& key, float value, float defaultValue,
                  float tolerance, juce::UndoManager* undo);

/** Calls `visit` for the node and every descendant, depth first. */
void forEachNode (juce::ValueTree node, const std::function<void (juce::ValueTree&)>& visit);

/** An absolute path on this system or in Windows form (a leading backslash or
    a drive letter), which is never resolved against a folder. */
bool isAbsoluteStoredPath (const juce::String& path);

/** A stored path resolved against the project folder: an empty or absolute
    one as it is, a relative one (either separator) as a full path inside. */
juce::String resolvedStoredPath (const juce::String& value, const juce::File& folder);

/** Whether the property holds a path the project file stores relative to its folder. */
bool isPathProperty (const juce::Identifier& name);

/** The first folder of a relative path, accepting both separators. */
juce::String firstFolderOf (const juce::String& relativePath);

/** Deepest nesting of arrays and objects accepted from a file or stored text.
    The tree walks recurse once per level, so hostile input could otherwise
    exhaust the stack; real projects stay below 16. */
constexpr int maximumJsonNesting = 64;

/** Whether a property value nests no deeper than `remaining` levels. */
bool valueNestsWithin (const juce::var& value, int remaining);

/** The bounded JSON reader at the project's nesting limit. */
juce::Result parseJsonBounded (std::string_view utf8, juce::var& result);

/** Stored amounts nearer than this are equal, so a write that changes nothing
    records no undo step (mix amounts and sends, in [0, 1]). */
constexpr float mixTolerance = 1.0e-4f;
/** The same rule for stored doubles: curve values, lane heights, neutral values. */
constexpr double storedValueTolerance = 1.0e-4;
/** Curve points (automation lanes, clip envelopes) nearer in time than this are
    one instant: a list with two of them is refused, and lists whose times
    differ by less compare equal. */
constexpr double pointTimeToleranceMs = 0.001;

/** Sorts curve points (objects with "timeMs") by time; false when two of them
    are closer than pointTimeToleranceMs. */
bool sortPointsByTime (juce::Array<juce::var>& points);

/** A crusher rate in [bitCrusherMinRate, 1]; non-finite gives 1 (no crushing). */
float crusherRate (float value) noexcept;
/** A crusher depth rounded (halves away from zero) into [bitCrusherMinBits,
    bitCrusherMaxBits]; non-finite gives the maximum, the neutral depth. */
int crusherBits (double value) noexcept;

// Track effect values as the getters and the payload read them from a TRACK node.
float trackPunchAmount (const juce::ValueTree& track);
float trackSaturationDrive (const juce::ValueTree& track);
float trackSaturationMix (const juce::ValueTree& track);
float trackBitCrusherRate (const juce::ValueTree& track);
int trackBitCrusherBits (const juce::ValueTree& track);
float trackBitCrusherBoost (const juce::ValueTree& track);
float trackBitCrusherMix (const juce::ValueTree& track);

} // namespace quorvalen::project_tree
