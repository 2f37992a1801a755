#pragma once

#include "project/ProjectRecords.h"

#include <juce_data_structures/juce_data_structures.h>

#include <optional>

namespace quorvalen
{
class ProjectState;

/** The project file: one JSON object {"schemaVersion": 1, "appVersion",
    "savedAt", "project": the tree in tree-JSON form}. Paths of library
    files are stored relative to the file's folder where they lie inside it.
    Saved projects, autosaves and import sources share the format.
    Thread: message, all of it. */

/** The outcome of reading a project file. */
struct ProjectFileReadResult
{
    bool ok = false;
    juce::Result error = juce::Result::ok();  // failed with the message when ok is false
    int schemaVersion = 0;                    // as read; 0 until read
};

/** The schema this build writes and the newest it reads. */
constexpr int projectSchemaVersion = 1;

/** The largest project file read; a larger one is refused before any of it is
    read. Far above any real project (one of 12 800 clips takes a few MB, a
    million markers some 150 MB), and the bound on what a file can make the
    message thread read, parse and hold. */
constexpr juce::int64 maxProjectFileBytes = juce::int64 (256) << 20;

/** A node as {"$type", its properties in order, "$children" when it has any};
    void for an invalid tree. */
juce::var valueTreeToJson (const juce::ValueTree& tree);

/** The inverse; an invalid tree unless `json` is a tree-JSON object whose
    types and property names are valid identifiers and whose depth is sane.
    Children without a valid "$type" are skipped. */
juce::ValueTree valueTreeFromJson (const juce::var& json);

/** Rewrites "filePath" and "playbackFilePath" values at any depth, in place:
    relative to `projectFolder` (when inside it) or back to absolute paths.
    Relative paths written on Windows ("samples\\kick.wav") resolve too. */
void rebaseProjectPaths (juce::var& json, const juce::File& projectFolder, bool makeRelative);

/** Reads and validates a file into `out`; the first failing check names the error. */
ProjectFileReadResult readProjectFile (const juce::File& file, juce::ValueTree& out);

/** Reads a file and makes it the document; on any failure the open project is untouched. */
ProjectFileReadResult loadProjectFile (const juce::File& file, ProjectState& project,
                                       SavedCopy savedCopy = SavedCopy::takenByLoad);

/** Writes the whole project atomically. Does not mark the project clean. */
juce::Result saveProjectFile (const juce::File& target, ProjectState& project);

/** Rewrites only the view keys inside an existing file. */
juce::Result saveProjectViewState (const juce::File& target, double viewScrollX, double viewPxPerSecond,
                                   double playheadMs, const juce::String& viewSelectedTrack, bool viewFxPanelOpen,
                                   bool metronomeEnabled, bool clipEditorMetronomeEnabled,
                                   std::optional<TimelineSelection> selection, const juce::String& viewSnapGrid,
                                   const juce::String& viewFxTab);

/** Deletes library items by id from an existing file; writes only when one was removed. */
juce::Result removeItemFromSavedProjectFile (const juce::File& target, const juce::StringArray& itemIds);

/** Formats `root` as multi-line JSON (CR LF) and replaces `target` through a
    new file of its own beside it (ReplacementFile): the target is either the
    old file or the complete new one, never torn, and nothing else beside it
    is written, followed or deleted. */
juce::Result writeFileAtomically (const juce::File& target, const juce::var& root);

} // namespace quorvalen
