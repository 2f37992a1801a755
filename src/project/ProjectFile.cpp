#include "project/ProjectFile.h"

#include "core/AtomicFileReplace.h"
#include "core/DescriptorReserve.h"
#include "core/JsonWriter.h"
#include "core/RegularFileInput.h"
#include "core/PerformanceTrace.h"
#include "project/ProjectFileReader.h"
#include "project/ProjectIds.h"
#include "project/ProjectState.h"
#include "project/ProjectTreeUtils.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace quorvalen
{
using project_tree::isJsonObject;
using project_tree::isPathProperty;
using project_tree::resolvedStoredPath;
using project_tree::valueNestsWithin;

namespace
{
const juce::Identifier typeKey { "$type" };
const juce::Identifier childrenKey { "$children" };
const juce::Identifier schemaVersionKey { "schemaVersion" };
const juce::Identifier appVersionKey { "appVersion" };
const juce::Identifier savedAtKey { "savedAt" };
const juce::Identifier projectKey { "project" };
const juce::String appVersionText { QUORVALEN_VERSION };

juce::String nowAsText()
{
    return juce::Time::getCurrentTime().toISO8601 (true);
}

/** Decodes one node. An element that is not a node (no valid "$type") gives
    an invalid tree and is skipped by its parent; anything hostile (a property
    name that is not an identifier, nesting past the limit) sets `hostile`,
    which fails the whole decode. */
juce::ValueTree decodeNode (const juce::var& json, int depth, bool& hostile)
{
    auto* object = json.getDynamicObject();
    if (object == nullptr || hostile)
        return {};
    if (depth > project_tree::maximumJsonNesting)
    {
        hostile = true;
        return {};
    }

    const auto type = json[typeKey].toString();
    if (type.isEmpty() || ! juce::Identifier::isValidIdentifier (type))
        return {};

    juce::ValueTree node { juce::Identifier (type) };
    for (const auto& property : object->getProperties())
    {
        if (property.name == typeKey || property.name == childrenKey)
            continue;
        // Any non-empty key is kept as it came ("meta.version", "été"): a file
        // is not refused for a name the model does not know.
        if (property.name.isNull()
            || ! valueNestsWithin (property.value, project_tree::maximumJsonNesting - depth))
        {
            hostile = true;
            return {};
        }
        node.setProperty (property.name, property.value, nullptr);
    }

    if (const auto* children = json[childrenKey].getArray())
        for (const auto& element : *children)
        {
            auto child = decodeNode (element, depth + 1, hostile);
            if (hostile)
                return {};
            if (child.isValid())
                node.appendChild (child, nullptr);
        }
    return node;
}

/** The schema version as an int without undefined conversions of huge or
    non-finite numbers; a string converts as its leading number. */
int readSchemaVersion (const juce::var& value)
{
    if (value.isInt())
        return static_cast<int> (value);
    const auto asDouble = value.isString() ? value.toString().getDoubleValue() : static_cast<double> (value);
    if (! std::isfinite (asDouble))
        return 0;
    const auto truncated = std::trunc (asDouble);
    if (truncated >= static_cast<double> (std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (truncated <= 0.0)
        return 0;
    return static_cast<int> (truncated);
}

/** The file's text as UTF-8: read through the regular-file input, so a FIFO
    or a device named as a project never blocks the caller; a UTF-8
    byte-order mark is dropped and UTF-16 with its mark converted, as JUCE's
    reader did. Empty, with the reason in `error`, when the file cannot be
    read as a regular file or is larger than maxProjectFileBytes (decided on
    the opened file's size, before a byte is read). */
std::optional<std::string> loadProjectText (const juce::File& file, juce::String& error)
{
    const auto input = RegularFileInput::open (file);
    const auto length = input != nullptr ? input->getTotalLength() : -1;
    if (length < 0)
    {
        error = "Not a readable regular file: " + file.getFullPathName();
        return std::nullopt;
    }
    static_assert (maxProjectFileBytes <= std::numeric_limits<int>::max(), "one read takes the whole file");
    if (length > maxProjectFileBytes)
    {
        error = "Project file is too large: " + file.getFullPathName() + " (" + juce::File::descriptionOfSizeInBytes (length)
              + "; a project file holds at most " + juce::String (maxProjectFileBytes >> 20) + " MB)";
        return std::nullopt;
    }

    std::string bytes ((size_t) length, '\0');
    if (length > 0 && input->read (bytes.data(), (int) length) != (int) length)
        return std::nullopt;

    const auto startsWith = [&bytes] (std::string_view mark) { return std::string_view (bytes).substr (0, mark.size()) == mark; };
    if (startsWith ("\xEF\xBB\xBF"))
        bytes.erase (0, 3);
    else if (startsWith ("\xFE\xFF") || startsWith ("\xFF\xFE"))
        bytes = juce::String::createStringFromData (bytes.data(), (int) bytes.size()).toStdString();
    return bytes;
}

/** Reads and parses an existing project file for the in-place rewriters. */
juce::Result readRootForRewrite (const juce::File& target, juce::var& root)
{
    juce::String error;
    const auto text = loadProjectText (target, error);
    if (! text)
        return juce::Result::fail (error);
    if (auto parsed = project_tree::parseJsonBounded (*text, root); parsed.failed())
        return juce::Result::fail ("Malformed project file: " + parsed.getErrorMessage());
    if (! isJsonObject (root))
        return juce::Result::fail ("Project file is not a JSON object");
    if (! isJsonObject (root[projectKey]))
        return juce::Result::fail ("Project file has no \"project\" object");
    return juce::Result::ok();
}

juce::String relativeOrAbsolute (const juce::String& value, const juce::File& folder)
{
    if (value.isEmpty() || ! juce::File::isAbsolutePath (value))
        return value;
    const auto relative = juce::File (value).getRelativePathFrom (folder);
    if (juce::File::isAbsolutePath (relative) || relative.startsWith (".."))
        return value;
    return relative;
}
} // namespace

//==============================================================================

juce::ValueTree valueTreeFromJson (const juce::var& json)
{
    bool hostile = false;
    auto tree = decodeNode (json, 0, hostile);
    return hostile ? juce::ValueTree() : tree;
}

namespace
{
/** Both hold the same shared array or object, or neither holds one. */
bool isSameContainer (const juce::var& a, const juce::var& b)
{
    return a.getArray() == b.getArray() && a.getDynamicObject() == b.getDynamicObject();
}

/** The value with its paths rebased. Copy on write: an array or object that
    needs no change is returned as the same shared value, one that does is
    copied one level deep first, so values shared with the live tree (the
    save path hands in property values by reference) are never edited. */
juce::var rebased (const juce::var& value, const juce::File& folder, bool makeRelative)
{
    if (const auto* array = value.getArray())
    {
        std::optional<juce::Array<juce::var>> copy;
        for (int i = 0; i < array->size(); ++i)
        {
            auto next = rebased (array->getReference (i), folder, makeRelative);
            if (isSameContainer (next, array->getReference (i)))
                continue;
            if (! copy)
                copy = *array;
            copy->set (i, next);
        }
        return copy ? juce::var (*copy) : value;
    }

    auto* object = value.getDynamicObject();
    if (object == nullptr)
        return value;

    juce::DynamicObject::Ptr copy;
    const auto& properties = object->getProperties();
    for (int i = 0; i < properties.size(); ++i)
    {
        const auto name = properties.getName (i);
        const auto& old = properties.getValueAt (i);
        juce::var next;
        if (isPathProperty (name))
        {
            const auto text = old.toString();
            const auto moved = makeRelative ? relativeOrAbsolute (text, folder) : resolvedStoredPath (text, folder);
            if (moved == text)
                continue;
            next = moved;
        }
        else
        {
            next = rebased (old, folder, makeRelative);
            if (isSameContainer (next, old))
                continue;
        }

        if (copy == nullptr)
        {
            copy = new juce::DynamicObject();
            for (int j = 0; j < properties.size(); ++j)
                copy->setProperty (properties.getName (j), properties.getValueAt (j));
        }
        copy->setProperty (name, next);
    }
    return copy != nullptr ? juce::var (copy.get()) : value;
}
} // namespace

namespace
{
/** A property value as a file stores it: a path relative to the folder when
    it lies inside, paths in nested values the same way. */
juce::var portableValue (const juce::Identifier& name, const juce::var& value, const juce::File& folder)
{
    if (isPathProperty (name))
    {
        const auto text = value.toString();
        const auto moved = relativeOrAbsolute (text, folder);
        return moved == text ? value : juce::var (moved);
    }
    return value.isArray() || value.isObject() ? rebased (value, folder, true) : value;
}

/** The node and its children as tree JSON. */
juce::var nodeToJson (const juce::ValueTree& tree)
{
    auto* object = new juce::DynamicObject();
    juce::var result (object);
    object->setProperty (typeKey, tree.getType().toString());
    for (int i = 0; i < tree.getNumProperties(); ++i)
    {
        const auto name = tree.getPropertyName (i);
        object->setProperty (name, tree.getProperty (name));
    }

    if (tree.getNumChildren() > 0)
    {
        juce::Array<juce::var> children;
        children.ensureStorageAllocated (tree.getNumChildren());
        for (const auto& child : tree)
            children.add (nodeToJson (child));
        object->setProperty (childrenKey, children);
    }
    return result;
}

/** The same written straight into the file's text, with paths made portable
    on the way: the live tree's values are read, never rewritten. */
void writeNode (JsonStream& json, const juce::ValueTree& tree, const juce::File& folder)
{
    json.beginObject();
    json.property (typeKey, tree.getType().toString());
    for (int i = 0; i < tree.getNumProperties(); ++i)
    {
        const auto name = tree.getPropertyName (i);
        json.property (name, portableValue (name, tree.getProperty (name), folder));
    }

    if (tree.getNumChildren() > 0)
    {
        json.key (childrenKey).beginArray();
        for (const auto& child : tree)
            writeNode (json, child, folder);
        json.endArray();
    }
    json.endObject();
}

/** Replaces `target` with the text through a new file beside it. */
juce::Result writeTextAtomically (const juce::File& target, const std::string& text)
{
    if (target.getFullPathName().isEmpty())
        return juce::Result::fail ("Save target path is empty");

    const auto cannotCreate = [&target] (const juce::Result& why)
    { return juce::Result::fail ("Cannot create temp file beside " + target.getFullPathName() + ": " + why.getErrorMessage()); };
    if (const auto folder = target.getParentDirectory().createDirectory(); folder.failed())
        return cannotCreate (folder);
    ReplacementFile replacement (target);
    if (replacement.getStatus().failed())
        return cannotCreate (replacement.getStatus());

    {
        PerformanceTracePhaseTimer timer (PerformanceTracePhase::fileWrite);
        if (replacement.write (text.data(), text.size()).failed())
            return juce::Result::fail ("Failed to write project JSON to " + replacement.getFile().getFullPathName());
    }

    PerformanceTracePhaseTimer timer (PerformanceTracePhase::atomicReplace);
    if (replacement.install (ReplacementFile::ExistingTarget::replace).failed())
        return juce::Result::fail ("Failed to replace project file " + target.getFullPathName());
    return juce::Result::ok();
}

std::atomic<size_t> lastWrittenBytes { 0 };

/** A buffer for a file's text, reserved at the size of the previous write:
    from the second save of a session on, the text is not grown copy by copy. */
std::string textBufferForSave()
{
    const auto last = lastWrittenBytes.load();
    std::string text;
    text.reserve (last + last / 4);
    return text;
}

void noteSavedTextSize (const std::string& text)
{
    lastWrittenBytes.store (text.size());
}
} // namespace

juce::var valueTreeToJson (const juce::ValueTree& tree)
{
    return tree.isValid() ? nodeToJson (tree) : juce::var();
}

void rebaseProjectPaths (juce::var& json, const juce::File& projectFolder, bool makeRelative)
{
    json = rebased (json, projectFolder, makeRelative);
}

//==============================================================================
ProjectFileReadResult readProjectFile (const juce::File& file, juce::ValueTree& out)
{
    ProjectFileReadResult result;
    auto fail = [&result] (const juce::String& message)
    {
        result.ok = false;
        result.error = juce::Result::fail (message);
        return result;
    };

    if (! file.existsAsFile())
        return fail ("File does not exist: " + file.getFullPathName());

    juce::String error;
    const auto text = loadProjectText (file, error);
    if (! text)
        return fail (error);
    if (text->empty())
        return fail ("Project file is empty: " + file.getFullPathName());

    // The text becomes the tree in one pass; the first failing check below
    // names the error, as when the steps ran one after the other.
    auto document = readProjectDocument (*text, file.getParentDirectory());
    if (document.parsed.failed())
        return fail ("Malformed project file: " + document.parsed.getErrorMessage());
    if (! document.isObject)
        return fail ("Project file is not a JSON object");

    result.schemaVersion = readSchemaVersion (document.schemaVersion);
    if (result.schemaVersion <= 0)
        return fail ("Project file is missing a valid schemaVersion");
    if (result.schemaVersion > projectSchemaVersion)
        return fail ("Project was saved by a newer Quorvalen (schemaVersion " + juce::String (result.schemaVersion)
                     + " > " + juce::String (projectSchemaVersion) + "). Upgrade Quorvalen to open this file.");

    if (! document.hasProjectObject)
        return fail ("Project file has no \"project\" object");
    if (! document.project.isValid())
        return fail ("Failed to decode \"project\" object as a ValueTree");

    out = document.project;
    result.ok = true;
    return result;
}

ProjectFileReadResult loadProjectFile (const juce::File& file, ProjectState& project, SavedCopy savedCopy)
{
    juce::ValueTree tree;
    auto result = readProjectFile (file, tree);
    if (! result.ok)
        return result;

    if (auto loaded = project.loadProjectTree (std::move (tree), file.getParentDirectory().getFullPathName(), savedCopy);
        loaded.failed())
    {
        result.ok = false;
        result.error = loaded;
    }
    return result;
}

juce::Result saveProjectFile (const juce::File& target, ProjectState& project)
{
    if (! project.getTree().isValid())
        return juce::Result::fail ("Project state has no valid root");

    auto text = textBufferForSave();
    {
        // Paths are made portable while the tree is written out: one walk.
        PerformanceTracePhaseTimer timer (PerformanceTracePhase::treeSerialization);
        const auto folder = target.getParentDirectory();
        JsonStream json (text, JsonLayout::indented);
        json.beginObject();
        json.property (schemaVersionKey, projectSchemaVersion);
        json.property (appVersionKey, appVersionText);
        json.property (savedAtKey, nowAsText());
        json.key (projectKey);
        writeNode (json, project.getTree(), folder);
        json.endObject();
    }
    noteSavedTextSize (text);
    // A process out of descriptors still saves: the temporary gets the reserve's.
    const ScopedDescriptorRelease spare (saveDescriptorReserve());
    return writeTextAtomically (target, text);
}

juce::Result saveProjectViewState (const juce::File& target, double viewScrollX, double viewPxPerSecond,
                                   double playheadMs, const juce::String& viewSelectedTrack, bool viewFxPanelOpen,
                                   bool metronomeEnabled, bool clipEditorMetronomeEnabled,
                                   std::optional<TimelineSelection> selection, const juce::String& viewSnapGrid,
                                   const juce::String& viewFxTab)
{
    if (! target.existsAsFile())
        return juce::Result::fail ("File does not exist: " + target.getFullPathName());

    juce::var root;
    if (auto read = readRootForRewrite (target, root); read.failed())
        return read;

    root.getDynamicObject()->setProperty (savedAtKey, nowAsText());
    auto* project = root[projectKey].getDynamicObject();
    auto orFallback = [] (double value, double fallback) { return std::isnan (value) ? fallback : value; };

    project->setProperty (ProjectIds::viewScrollX, std::max (orFallback (viewScrollX, 0.0), 0.0));
    project->setProperty (ProjectIds::viewPxPerSecond, std::max (orFallback (viewPxPerSecond, 1.0), 1.0));
    project->setProperty (ProjectIds::playheadMs, std::max (orFallback (playheadMs, 0.0), 0.0));
    project->setProperty (ProjectIds::viewSelectedTrack, viewSelectedTrack);
    project->setProperty (ProjectIds::viewFxPanelOpen, viewFxPanelOpen);
    if (viewSnapGrid.isNotEmpty())
        project->setProperty (ProjectIds::viewSnapGrid, viewSnapGrid);
    if (viewFxTab.isNotEmpty())
        project->setProperty (ProjectIds::viewFxTab, viewFxTab);

    if (selection)
    {
        project->setProperty (ProjectIds::viewTimelineSelectionStartMs, selection->startMs);
        project->setProperty (ProjectIds::viewTimelineSelectionEndMs, selection->endMs);
        project->setProperty (ProjectIds::viewTimelineSelectionLoop, selection->loop);
    }
    else
    {
        project->removeProperty (ProjectIds::viewTimelineSelectionStartMs);
        project->removeProperty (ProjectIds::viewTimelineSelectionEndMs);
        project->removeProperty (ProjectIds::viewTimelineSelectionLoop);
    }

    auto setOrRemoveFlag = [project] (const juce::Identifier& key, bool on)
    {
        if (on)
            project->setProperty (key, true);
        else
            project->removeProperty (key);
    };
    setOrRemoveFlag (ProjectIds::metronomeEnabled, metronomeEnabled);
    setOrRemoveFlag (ProjectIds::clipEditorMetronomeEnabled, clipEditorMetronomeEnabled);

    return writeFileAtomically (target, root);
}

juce::Result removeItemFromSavedProjectFile (const juce::File& target, const juce::StringArray& itemIds)
{
    if (itemIds.isEmpty() || ! target.existsAsFile())
        return juce::Result::ok();

    juce::var root;
    if (auto read = readRootForRewrite (target, root); read.failed())
        return read;

    const auto* children = root[projectKey][childrenKey].getArray();
    if (children == nullptr)
        return juce::Result::ok();

    juce::var library;
    for (const auto& child : *children)
        if (isJsonObject (child) && child[typeKey].toString() == ProjectIds::LIBRARY.toString())
        {
            library = child;
            break;
        }

    auto* items = library[childrenKey].getArray();
    if (items == nullptr)
        return juce::Result::ok();

    bool removed = false;
    for (int i = items->size(); --i >= 0;)
    {
        const auto& item = items->getReference (i);
        if (isJsonObject (item) && itemIds.contains (item[ProjectIds::id].toString()))
        {
            items->remove (i);
            removed = true;
        }
    }
    if (! removed)
        return juce::Result::ok();

    root.getDynamicObject()->setProperty (savedAtKey, nowAsText());
    return writeFileAtomically (target, root);
}

juce::Result writeFileAtomically (const juce::File& target, const juce::var& root)
{
    auto text = textBufferForSave();
    {
        PerformanceTracePhaseTimer timer (PerformanceTracePhase::jsonFormatting);
        appendJson (text, root, JsonLayout::indented);
    }
    noteSavedTextSize (text);
    // A process out of descriptors still saves: the temporary gets the reserve's.
    const ScopedDescriptorRelease spare (saveDescriptorReserve());
    return writeTextAtomically (target, text);
}

} // namespace quorvalen
