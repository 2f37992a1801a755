/*
 * Edits and searches ValueTree nodes, sorts out stored paths and checks curve points and JSON
 * values, all as free functions that keep no state between calls. The writers share one rule: a
 * property that would hold its default is removed, so a missing property reads back as that
 * default. Edits go through the caller's UndoManager, and a null one makes them without undo.
 */
#include "project/ProjectTreeUtils.h"

#include "core/BoundedJson.h"

#include "project/ProjectIds.h"

#include <algorithm>


namespace quorvalen::project_tree
{

juce::ValueTree findChildWithId (const juce::ValueTree& parent, const juce::Identifier& type, const juce::String& childId)
{
    for (const auto& child : parent)
        if (child.hasType (type) && child.getProperty (ProjectIds::id).toString() == childId)
            return child;
    // An invalid tree means no match, so callers test isValid() before writing to the result.
    return {};
}

void setFlag (juce::ValueTree& node, const juce::Identifier& key, bool on, juce::UndoManager* undo)
{
    if (on)
        node.setProperty (key, true, undo);
    else if (node.hasProperty (key))
        node.removeProperty (key, undo);
}

void setOrRemove (juce::ValueTree& node, const juce::Identifier& key, bool condition, const juce::var& value,
                  juce::UndoManager* undo)
{
    if (condition)
        node.setProperty (key, value, undo);
    else if (node.hasProperty (key))
        node.removeProperty (key, undo);
}

bool writeSparse (juce::ValueTree& node, const juce::Identifier& key, float value, float defaultValue,
                  float tolerance, juce::UndoManager* undo)
{
    // The default is tested first, so a value near it is never stored. With default 1.0 and
    // tolerance 0.0001, writing 1.00005 removes a stored 0.5 and returns true, or returns false
    // when nothing was stored.
    if (std::abs (value - defaultValue) < tolerance)
    {
        if (! node.hasProperty (key))
            return false;
        node.removeProperty (key, undo);
        return true;
    }

    if (node.hasProperty (key))
    {
        // Values are stored as doubles, so the stored one is narrowed back to float to compare
        // like with like. A stored 0.50004 stays when 0.5 is written, and no undo step arises.
        const auto stored = static_cast<float> (static_cast<double> (node.getProperty (key)));
        if (std::abs (stored - value) < tolerance)
            return false;
    }

    node.setProperty (key, static_cast<double> (value), undo);
    return true;
}

void forEachNode (juce::ValueTree node, const std::function<void (juce::ValueTree&)>& visit)
{
    visit (node);
    // The child count is read again on each pass, so children that `visit` appends to the node are
    // walked too.
    for (int i = 0; i < node.getNumChildren(); ++i)
        forEachNode (node.getChild (i), visit);
}

bool isAbsoluteStoredPath (const juce::String& path)
{
    if (path.startsWithChar ('/') || path.startsWithChar ('\\') || path.startsWithChar ('~'))
        return true;
    return path.length() >= 2 && path[1] == ':';
}

juce::String resolvedStoredPath (const juce::String& value, const juce::File& folder)
{
    if (value.isEmpty() || isAbsoluteStoredPath (value))
        return value;
    return folder.getChildFile (value.replaceCharacter ('\\', '/')).getFullPathName();
}

bool isPathProperty (const juce::Identifier& name)
{
    return std::find (std::begin (ProjectIds::pathProperties), std::end (ProjectIds::pathProperties), name)
           != std::end (ProjectIds::pathProperties);
}

juce::String firstFolderOf (const juce::String& relativePath)
{
    // Cutting at the backslash and then at the slash leaves the part before whichever comes first:
    // "stems/a\b.wav" becomes "stems/a", then "stems". A path without separators comes back whole.
    auto first = relativePath.upToFirstOccurrenceOf ("\\", false, false);
    return first.upToFirstOccurrenceOf ("/", false, false);
}

bool valueNestsWithin (const juce::var& value, int remaining)
{
    // Checked before descending, which also bounds this recursion. With `remaining` 0 a plain
    // value or an empty array passes, while [1] needs 1 and [[1]] needs 2.
    if (remaining < 0)
        return false;
    if (const auto* array = value.getArray())
    {
        for (const auto& element : *array)
            if (! valueNestsWithin (element, remaining - 1))
                return false;
    }
    else if (auto* object = value.getDynamicObject())
    {
        for (const auto& property : object->getProperties())
            if (! valueNestsWithin (property.value, remaining - 1))
                return false;
    }
    return true;
}

juce::Result parseJsonBounded (std::string_view utf8, juce::var& result)
{
    return quorvalen::parseJsonBounded (utf8, result, maximumJsonNesting);
}

bool sortPointsByTime (juce::Array<juce::var>& points)
{
    const auto timeOf = [] (const juce::var& point) { return static_cast<double> (point[ProjectIds::timeMs]); };
    std::sort (points.begin(), points.end(), [&] (const juce::var& a, const juce::var& b) { return timeOf (a) < timeOf (b); });
    // Once sorted, the closest pair is adjacent, so neighbours are enough. Times 5, 0 and 5.0005
    // sort to 0, 5, 5.0005, and the last gap of 0.0005 gives false. The array stays sorted even
    // then.
    for (int i = 1; i < points.size(); ++i)
        if (timeOf (points[i]) - timeOf (points[i - 1]) < pointTimeToleranceMs)
            return false;
    return true;
}

} // namespace quorvalen::project_tree
