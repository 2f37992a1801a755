#include "stems/StemRequestFields.h"

namespace quorvalen
{

std::vector<juce::String> parseStemSelection (const juce::var& stems)
{
    const auto* items = stems.getArray();
    if (items == nullptr || items->isEmpty())
        return {};
    bool named[std::size (canonicalStemNames)] {};
    for (const auto& item : *items)
    {
        if (! item.isString())
            return {};
        bool known = false;
        for (size_t i = 0; i < std::size (canonicalStemNames); ++i)
            if (item.toString() == canonicalStemNames[i])
                known = named[i] = true;
        if (! known)
            return {};
    }
    std::vector<juce::String> selection;
    for (size_t i = 0; i < std::size (canonicalStemNames); ++i)
        if (named[i])
            selection.emplace_back (canonicalStemNames[i]);
    return selection;
}

void applyStemQuality (StemSeparationRequest& request, const juce::String& quality)
{
    request.overlap = quality == "fast" ? 0.1 : 0.25;
    request.passes = quality == "best" ? 4 : 1;
}

juce::File uniqueStemsFolder (const juce::String& baseName, const juce::File& parent)
{
    auto name = juce::File::createLegalFileName (baseName).trim();
    if (name.isEmpty())
        name = "stems";
    const auto stemBase = name + "-stems";
    auto folder = parent.getChildFile (stemBase);
    for (int suffix = 2; folder.exists(); ++suffix)
        folder = parent.getChildFile (stemBase + "-" + juce::String (suffix));
    return folder;
}

} // namespace quorvalen
