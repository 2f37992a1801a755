#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <map>
#include <optional>

namespace quorvalen
{

/** One library item of another project that can be imported into this one. */
struct ImportSourceAsset
{
    juce::var json;           // the item's properties, "name" its display name, "scratchOrigin"/"recordingOrigin"
    juce::String id;          // the item's id
    juce::String kind;        // "stem" or "sample"
    juce::String category;    // the folder it comes from: "stems", "samples", "scratches" or "recordings"
    juce::String filePath;    // full path of its audio file in the source project
    juce::String folderPath;  // full path of the source project's category folder
};

/** What another saved project offers for import, read without touching the
    open project. Maps are ordered by id (code-point order). */
struct ImportSourceProject
{
    juce::String name;                                // "Untitled" when the project has none
    std::map<juce::String, ImportSourceAsset> items;  // importable items; the first of an id wins
    std::map<juce::String, juce::var> patterns;       // valid scratch patterns: id -> stored value
};

/** Reads another project's file, its texts cut and its numbers repaired as
    a load's are; nothing on failure, with the reader's text (or "Source
    project has an invalid root") in `error`. Thread: any (it reaches nothing
    but the file and the folders beside it); the inspection reads on the pool. */
std::optional<ImportSourceProject> readImportSourceProject (const juce::File& sourceFile, juce::String& error);

/** The item as an importable asset, when its kind and file qualify. */
std::optional<ImportSourceAsset> classifyImportSourceItem (const juce::ValueTree& item, const juce::File& sourceFile);

/** The item's properties as a JSON object, with the import's "name",
    "scratchOrigin" and "recordingOrigin". */
juce::var itemToImportJson (const juce::ValueTree& item);

} // namespace quorvalen
