// Scratch patterns: one SCRATCH_PATTERNS node under the root, one
// SCRATCH_PATTERN {id, scratchPatternData} per pattern. The data is always the
// normalised object writeScratchPattern makes, whatever the request carried.

#include "project/ProjectState.h"

#include "core/JsonWriter.h"

#include "project/DocumentLimits.h"
#include "project/ProjectIds.h"
#include "project/ProjectTreeUtils.h"
#include "project/ScratchPattern.h"

namespace quorvalen
{
using namespace project_tree;

namespace
{
/** The pattern as the document keeps it, or nothing when it does not parse
    or its id is longer than any document text may be: a load would cut the
    node's id, which then no longer named the pattern its data holds. The
    name is cut to that bound like any name. */
std::optional<ScratchPattern> storablePattern (const juce::var& patternJson)
{
    auto pattern = parseScratchPattern (patternJson);
    if (! pattern || pattern->id.getNumBytesAsUTF8() > static_cast<size_t> (maxDocumentTextBytes))
        return std::nullopt;
    pattern->name = boundedDocumentText (pattern->name, ProjectIds::name);
    return pattern;
}
} // namespace

juce::ValueTree ProjectState::findScratchPatterns() const
{
    return tree.getChildWithName (ProjectIds::SCRATCH_PATTERNS);
}

bool ProjectState::saveScratchPattern (const juce::var& patternJson)
{
    const auto pattern = storablePattern (patternJson);
    if (! pattern)
        return false;
    const auto data = writeScratchPattern (*pattern);

    auto patterns = findScratchPatterns();
    if (! patterns.isValid())
    {
        patterns = juce::ValueTree (ProjectIds::SCRATCH_PATTERNS);
        tree.appendChild (patterns, &undoManager);
    }

    if (auto existing = findChildWithId (patterns, ProjectIds::SCRATCH_PATTERN, pattern->id); existing.isValid())
    {
        existing.setProperty (ProjectIds::scratchPatternData, data, &undoManager);
        return true;
    }

    juce::ValueTree node (ProjectIds::SCRATCH_PATTERN);
    node.setProperty (ProjectIds::id, pattern->id, nullptr);
    node.setProperty (ProjectIds::scratchPatternData, data, nullptr);
    patterns.appendChild (node, &undoManager);
    return true;
}

bool ProjectState::hasScratchPattern (const juce::String& patternId) const
{
    return findChildWithId (findScratchPatterns(), ProjectIds::SCRATCH_PATTERN, patternId).isValid();
}

std::optional<ScratchPattern> ProjectState::getScratchPattern (const juce::String& patternId) const
{
    const auto node = findChildWithId (findScratchPatterns(), ProjectIds::SCRATCH_PATTERN, patternId);
    if (! node.isValid())
        return std::nullopt;
    return readStoredScratchPattern (node.getProperty (ProjectIds::scratchPatternData));
}

bool ProjectState::replaceScratchPattern (const juce::String& patternId, const juce::var& patternJson)
{
    if (patternId.isEmpty())
        return false;
    const auto pattern = storablePattern (patternJson);
    if (! pattern)
        return false;

    auto node = findChildWithId (findScratchPatterns(), ProjectIds::SCRATCH_PATTERN, patternId);
    if (! node.isValid())
        return false;
    node.setProperty (ProjectIds::scratchPatternData, writeScratchPattern (*pattern), &undoManager);
    return true;
}

bool ProjectState::deleteScratchPattern (const juce::String& patternId)
{
    auto patterns = findScratchPatterns();
    if (patternId.isEmpty() || ! patterns.isValid())
        return false;

    for (int index = patterns.getNumChildren(); --index >= 0;)
    {
        const auto node = patterns.getChild (index);
        if (node.hasType (ProjectIds::SCRATCH_PATTERN) && readText (node, ProjectIds::id) == patternId)
        {
            patterns.removeChild (index, &undoManager);
            return true;
        }
    }
    return false;
}

bool ProjectState::renameScratchPattern (const juce::String& patternId, const juce::String& name)
{
    if (patternId.isEmpty() || name.isEmpty())
        return false;

    auto node = findChildWithId (findScratchPatterns(), ProjectIds::SCRATCH_PATTERN, patternId);
    auto pattern = node.isValid() ? readStoredScratchPattern (node.getProperty (ProjectIds::scratchPatternData))
                                  : std::nullopt;
    if (! pattern)
        return false;

    pattern->name = boundedDocumentText (name, ProjectIds::name);
    node.setProperty (ProjectIds::scratchPatternData, writeScratchPattern (*pattern), &undoManager);
    return true;
}

void ProjectState::writeScratchPatternsPayload (JsonStream& json) const
{
    json.beginArray();
    for (const auto& node : findScratchPatterns())
        if (node.hasType (ProjectIds::SCRATCH_PATTERN))
            if (const auto pattern = readStoredScratchPattern (node.getProperty (ProjectIds::scratchPatternData)))
                json.value (writeScratchPattern (*pattern));
    json.endArray();
}

} // namespace quorvalen
