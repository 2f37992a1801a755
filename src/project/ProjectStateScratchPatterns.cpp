// Scratch patterns: one SCRATCH_PATTERNS node under the root, one
// SCRATCH_PATTERN {id, scratchPatternData} per pattern. The data is always the
// normalised object writeScratchPattern makes, whatever the request carried.

#include "project/ProjectState.h"

#include "core/JsonWriter.h"

#include "project/DocumentLimits.h"
#include "project/ProjectIds.h"
#include "project/ProjectTreeUtils.h"
#include "project/ScratchPattern.h"

#include <map>
#include <mutex>

namespace quorvalen
{
using namespace project_tree;

/** Parsed patterns by the data object they came from. An entry holds its
    object, so the address cannot be reused by another while it is cached. */
struct ProjectState::ParsedScratchPatterns
{
    struct Entry
    {
        juce::var data;
        std::shared_ptr<const ScratchPattern> pattern;
    };

    /** More entries than the project may hold patterns: the cache is emptied
        past this, so the objects of replaced data do not pile up. */
    static constexpr size_t maxEntries = 2 * (size_t) maxScratchPatterns;

    std::mutex lock;  // a payload may be built off the message thread
    std::map<const juce::DynamicObject*, Entry> entries;
};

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
    // The name is cut before the size is judged: a long name alone is cut, as
    // a load cuts it, not a reason to refuse the pattern.
    pattern->name = boundedDocumentText (pattern->name, ProjectIds::name);
    if (scratchPatternBytes (*pattern) > maxScratchPatternBytes)
        return std::nullopt;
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

    if (countScratchPatterns() >= maxScratchPatterns)
        return false;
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

int ProjectState::countScratchPatterns() const
{
    int count = 0;
    for (const auto& node : findScratchPatterns())
        count += node.hasType (ProjectIds::SCRATCH_PATTERN) ? 1 : 0;
    return count;
}

std::shared_ptr<const ScratchPattern> ProjectState::parsedScratchPattern (const juce::ValueTree& node) const
{
    const auto data = node.getProperty (ProjectIds::scratchPatternData);
    const auto* object = data.getDynamicObject();
    if (object == nullptr)  // text from an older file: parsed each time, as it is rare
    {
        const auto pattern = readStoredScratchPattern (data);
        return pattern ? std::make_shared<const ScratchPattern> (*pattern) : nullptr;
    }

    if (parsedScratchPatterns == nullptr)
        parsedScratchPatterns = std::make_shared<ParsedScratchPatterns>();
    auto& cache = *parsedScratchPatterns;
    const std::lock_guard<std::mutex> guard (cache.lock);
    if (const auto found = cache.entries.find (object); found != cache.entries.end())
        return found->second.pattern;

    const auto pattern = readStoredScratchPattern (data);
    auto parsed = pattern ? std::make_shared<const ScratchPattern> (*pattern) : nullptr;
    if (cache.entries.size() >= ParsedScratchPatterns::maxEntries)
        cache.entries.clear();
    cache.entries[object] = { data, parsed };
    return parsed;
}

std::optional<ScratchPattern> ProjectState::getScratchPattern (const juce::String& patternId) const
{
    const auto node = findChildWithId (findScratchPatterns(), ProjectIds::SCRATCH_PATTERN, patternId);
    if (! node.isValid())
        return std::nullopt;
    if (const auto pattern = parsedScratchPattern (node))
        return *pattern;
    return std::nullopt;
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
    const auto stored = node.isValid() ? parsedScratchPattern (node) : nullptr;
    if (stored == nullptr)
        return false;

    auto pattern = std::make_optional (*stored);
    pattern->name = boundedDocumentText (name, ProjectIds::name);
    node.setProperty (ProjectIds::scratchPatternData, writeScratchPattern (*pattern), &undoManager);
    return true;
}

void ProjectState::writeScratchPatternsPayload (JsonStream& json) const
{
    json.beginArray();
    for (const auto& node : findScratchPatterns())
        if (node.hasType (ProjectIds::SCRATCH_PATTERN))
            if (const auto pattern = parsedScratchPattern (node))
                json.value (writeScratchPattern (*pattern));
    json.endArray();
}

} // namespace quorvalen
