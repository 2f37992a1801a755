// What another saved project offers for import. The other project is read
// into a tree of its own; the open project is never touched. An item is
// importable only from the artefact folder its file really lies in, so a
// stored path with ".." or a symlink cannot pass a file from elsewhere off as
// one of the project's artefacts.

#include "project/ImportSourceProject.h"

#include "core/RealPaths.h"

#include "project/DocumentLimits.h"
#include "project/ProjectFile.h"
#include "project/ProjectIds.h"
#include "project/ProjectImport.h"
#include "project/ProjectState.h"
#include "project/ScratchPattern.h"
#include "scratch/ScratchNames.h"

namespace quorvalen
{
namespace
{
const juce::String kindStem { "stem" };
const juce::String kindSample { "sample" };
const juce::Identifier scratchOriginKey { "scratchOrigin" };

/** Where a bake of the pattern left its recorded source in its project. */
juce::File scratchSourceFile (const juce::File& projectFolder, const juce::String& patternId)
{
    return scratchPatternFolder (projectFolder.getChildFile ("scratches"), patternId).getChildFile ("source.wav");
}

/** The path names an existing regular file whose real location is below the
    real location of `folder`: "..", "." and symlinks are resolved on both sides. */
bool fileLiesInside (const juce::String& path, const juce::File& folder)
{
    return realRegularFileBelow (juce::File (path), folder).has_value();
}

/** The category folder the item's file comes from; empty when none qualifies. */
juce::String categoryOf (const juce::String& kind, const juce::var& json, const juce::String& path,
                         const juce::File& projectFolder)
{
    const auto inside = [&] (const char* category) { return fileLiesInside (path, projectFolder.getChildFile (category)); };

    if (kind == kindStem)
        return inside ("stems") ? "stems" : "";
    if (kind != kindSample)
        return {};
    if (inside ("samples"))
        return "samples";
    if (json[scratchOriginKey].isBool() && static_cast<bool> (json[scratchOriginKey]) && inside ("scratches"))
        return "scratches";
    if (inside ("recordings"))
        return "recordings";
    return {};
}

void collectPatterns (const juce::ValueTree& root, std::map<juce::String, juce::var>& patterns)
{
    for (const auto& node : root.getChildWithName (ProjectIds::SCRATCH_PATTERNS))
    {
        if (! node.hasType (ProjectIds::SCRATCH_PATTERN))
            continue;
        const auto& stored = node.getProperty (ProjectIds::scratchPatternData);
        if (const auto pattern = readStoredScratchPattern (stored); pattern && pattern->id.isNotEmpty())
            patterns.emplace (pattern->id, stored);
    }
}

/** A scratch sample stays only with its pattern and its recorded source. A
    pattern id that could not name a folder here is not looked up at all: the
    import refuses such a sample itself. */
void dropScratchSamplesWithoutTheirSource (ImportSourceProject& source, const juce::File& projectFolder)
{
    for (auto entry = source.items.begin(); entry != source.items.end();)
    {
        const auto patternId = entry->second.json[ProjectIds::scratchPatternId].toString();
        const bool incomplete = patternId.isNotEmpty() && isSafeImportName (patternId)
                             && (source.patterns.count (patternId) == 0
                                 || ! scratchSourceFile (projectFolder, patternId).existsAsFile());
        entry = incomplete ? source.items.erase (entry) : std::next (entry);
    }
}
} // namespace

juce::var itemToImportJson (const juce::ValueTree& item)
{
    auto* json = new juce::DynamicObject();
    for (int i = 0; i < item.getNumProperties(); ++i)
    {
        const auto key = item.getPropertyName (i);
        json->setProperty (key, item.getProperty (key));
    }

    const auto displayName = item.getProperty (ProjectIds::displayName).toString();
    json->setProperty (ProjectIds::name,
                       displayName.isNotEmpty() ? displayName : item.getProperty (ProjectIds::name).toString());
    if (item.hasProperty (ProjectIds::scratchPatternId))
        json->setProperty (scratchOriginKey, true);
    return juce::var (json);
}

std::optional<ImportSourceAsset> classifyImportSourceItem (const juce::ValueTree& item, const juce::File& sourceFile)
{
    auto json = itemToImportJson (item);
    const auto id = json[ProjectIds::id].toString();
    const auto kind = json.hasProperty (ProjectIds::kind) ? json[ProjectIds::kind].toString() : juce::String ("source");
    const auto path = json[ProjectIds::filePath].toString();
    // A path the file reader could not make absolute (one written on another
    // system) names no file here.
    if (id.isEmpty() || ! path.startsWithChar (juce::File::getSeparatorChar()) || (kind != kindStem && kind != kindSample))
        return std::nullopt;

    const auto projectFolder = sourceFile.getParentDirectory();
    const auto category = categoryOf (kind, json, path, projectFolder);
    if (category.isEmpty())
        return std::nullopt;
    if (category == "recordings")
        json.getDynamicObject()->setProperty (ProjectIds::recordingOrigin, true);

    return ImportSourceAsset { json, id, kind, category, juce::File (path).getFullPathName(),
                               projectFolder.getChildFile (category).getFullPathName() };
}

std::optional<ImportSourceProject> readImportSourceProject (const juce::File& sourceFile, juce::String& error)
{
    juce::ValueTree root;
    if (const auto read = readProjectFile (sourceFile, root); ! read.ok)
    {
        error = read.error.getErrorMessage();
        return std::nullopt;
    }
    if (! root.hasType (ProjectIds::PROJECT))
    {
        error = "Source project has an invalid root";
        return std::nullopt;
    }
    // Its texts reach every client in the manifest and the document in an
    // import: they keep the bounds of texts a load reads.
    repairImportSourceTree (root);

    const auto projectFolder = sourceFile.getParentDirectory();
    ImportSourceProject source;
    source.name = root.hasProperty (ProjectIds::name) ? root.getProperty (ProjectIds::name).toString()
                                                      : ProjectIds::untitledName;

    const auto library = root.getChildWithName (ProjectIds::LIBRARY);
    ProjectState::repairLibraryItemKinds (library, projectFolder.getFullPathName());
    for (const auto& item : library)
        if (item.hasType (ProjectIds::ITEM))
            if (auto asset = classifyImportSourceItem (item, sourceFile))
                source.items.emplace (asset->id, std::move (*asset));

    collectPatterns (root, source.patterns);
    dropScratchSamplesWithoutTheirSource (source, projectFolder);
    return source;
}

} // namespace quorvalen
