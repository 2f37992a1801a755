#include "project/DocumentLimits.h"

#include "core/Logger.h"
#include "project/ProjectIds.h"
#include "project/ProjectTreeUtils.h"
#include "project/ScratchPattern.h"

namespace quorvalen
{
namespace
{
//==============================================================================
// Texts.

/** The UTF-8 bytes of `text` up to `maxBytes`, cut before a character that
    would not fit whole. */
juce::String cutToBytes (const juce::String& text, size_t maxBytes)
{
    const auto* bytes = text.toRawUTF8();
    auto length = maxBytes;
    while (length > 0 && (static_cast<unsigned char> (bytes[length]) & 0xC0) == 0x80)
        --length;
    return juce::String::fromUTF8 (bytes, static_cast<int> (length));
}

bool isOwnRuleText (const juce::ValueTree& node, const juce::Identifier& key)
{
    return (node.hasType (ProjectIds::PLUGIN) && key == ProjectIds::state)
        || (node.hasType (ProjectIds::SCRATCH_PATTERN) && key == ProjectIds::scratchPatternData)
        || (node.hasType (ProjectIds::PROJECT) && key == ProjectIds::exportSettingsJson);
}

/** What one kind of repair did to a loaded tree: a count and the first case,
    for the one WARN line of the load. */
struct RepairLog
{
    int count = 0;
    juce::String first;

    void note (const juce::ValueTree& node, const juce::Identifier& key, const juce::String& what)
    {
        if (count++ == 0)
            first = node.getType().toString() + " " + key.toString() + " " + what;
    }

    void report (const juce::String& what) const
    {
        if (count > 0)
            logMessage (logWarn, "project", "load: " + what + " (" + juce::String (count) + ", first: " + clientText (first) + ")");
    }
};

void cutLoadedTexts (juce::ValueTree& node, RepairLog& log)
{
    for (int i = 0; i < node.getNumProperties(); ++i)
    {
        const auto key = node.getPropertyName (i);
        const auto& value = node.getProperty (key);
        if (! value.isString())
            continue;

        if (isOwnRuleText (node, key))
        {
            if (key == ProjectIds::exportSettingsJson && value.toString().length() > maxExportSettingsChars)
            {
                log.note (node, key, "removed");
                node.removeProperty (key, nullptr);
                --i;
            }
            continue;
        }

        const auto bytes = value.toString().getNumBytesAsUTF8();
        if (bytes <= static_cast<size_t> (maxDocumentTextBytes))
            continue;
        log.note (node, key, juce::String (static_cast<juce::uint64> (bytes)) + " bytes");
        node.setProperty (key, cutToBytes (value.toString(), maxDocumentTextBytes), nullptr);
    }

    // The pattern's name travels in every project state like any name. The
    // pattern is read whole only when its name (or, for the text older files
    // stored, the whole text) is longer than the bound.
    if (node.hasType (ProjectIds::SCRATCH_PATTERN))
    {
        const auto& data = node.getProperty (ProjectIds::scratchPatternData);
        const auto& text = data.isString() ? data : data.getProperty (ProjectIds::name, {});
        if (text.toString().getNumBytesAsUTF8() <= static_cast<size_t> (maxDocumentTextBytes))
            return;
        auto pattern = readStoredScratchPattern (data);
        if (! pattern || pattern->name.getNumBytesAsUTF8() <= static_cast<size_t> (maxDocumentTextBytes))
            return;
        log.note (node, ProjectIds::name, juce::String (static_cast<juce::uint64> (pattern->name.getNumBytesAsUTF8())) + " bytes");
        pattern->name = cutToBytes (pattern->name, maxDocumentTextBytes);
        node.setProperty (ProjectIds::scratchPatternData, writeScratchPattern (*pattern), nullptr);
    }
}

} // namespace

//==============================================================================
juce::String boundedDocumentText (const juce::String& text, const juce::Identifier& field)
{
    const auto bytes = text.getNumBytesAsUTF8();
    if (bytes <= static_cast<size_t> (maxDocumentTextBytes))
        return text;

    logMessage (logWarn, "project", field.toString() + " cut to " + juce::String (maxDocumentTextBytes) + " bytes (got "
                                        + juce::String (static_cast<juce::uint64> (bytes)) + ")");
    return cutToBytes (text, maxDocumentTextBytes);
}

void repairLoadedTree (juce::ValueTree& root)
{
    RepairLog texts;
    project_tree::forEachNode (root, [&] (juce::ValueTree& node) { cutLoadedTexts (node, texts); });
    texts.report ("over-long texts cut");
}

} // namespace quorvalen
