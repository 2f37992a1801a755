/*
 * Turns the loosely typed JSON payload of a separation request into typed fields of a
 * StemSeparationRequest, and picks the folder its stems go to. The functions share no state. Those
 * that fill a request write separate fields, so they can run in either order, but the log text
 * reads the clean-up fields and must come after them.
 */
#include "stems/StemRequestFields.h"

#include "core/PayloadReaders.h"

namespace quorvalen
{

std::vector<juce::String> parseStemSelection (const juce::var& stems)
{
    const auto* items = stems.getArray();
    // An empty result covers both a missing field and a refused one, while an empty list in a
    // request means all four stems; a caller that must tell them apart has to look at the field
    // itself.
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
    // Walking the canonical names, not the input, sorts and removes duplicates: "drums", "vocals",
    // "drums" gives "vocals", "drums".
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
    // With "Song-stems" and "Song-stems-2" taken, this ends at "Song-stems-3". Nothing is
    // reserved, so a second call before the folder is created returns the same one.
    for (int suffix = 2; folder.exists(); ++suffix)
        folder = parent.getChildFile (stemBase + "-" + juce::String (suffix));
    return folder;
}

namespace
{
juce::String optionalField (const juce::var& payload, const char* field)
{
    return readOptionalString (payload, field).value_or (juce::String());
}

bool isJsonTrue (const juce::var& payload, const char* field)
{
    const auto value = payload.getProperty (field, {});
    // The type check comes first because a var holding 1 or the text "true" would also convert to
    // true.
    return value.isBool() && (bool) value;
}

StemCleanupSettings readCleanup (const juce::var& payload, const char* enabledField, const char* strengthField)
{
    // The strength is read even when the clean-up is off, so enabledText checks the switch first.
    return { isJsonTrue (payload, enabledField), parseCleanupStrength (optionalField (payload, strengthField)), false };
}

juce::String enabledText (bool enabled, CleanupStrength strength)
{
    return enabled ? juce::String (cleanupStrengthName (strength)) : juce::String ("0");
}
} // namespace

void applyStemPacksAndCleanup (StemSeparationRequest& request, const juce::var& payload)
{
    request.roformerModelPath = optionalField (payload, "roformerModelPath");
    request.rhythmModelPath = optionalField (payload, "rhythmModelPath");
    request.vocalCleanup = readCleanup (payload, "enhanceVocals", "vocalEnhanceStrength");
    request.drumCleanup = readCleanup (payload, "enhanceDrums", "drumEnhanceStrength");
    request.bassCleanup = readCleanup (payload, "enhanceBass", "bassEnhanceStrength");
    request.otherCleanup = readCleanup (payload, "enhanceOther", "otherEnhanceStrength");
    request.dereverb = isJsonTrue (payload, "dereverb");
    request.dereverbStrength = parseCleanupStrength (optionalField (payload, "dereverbStrength"));
}

juce::String stemCleanupLogText (const StemSeparationRequest& request)
{
    return " enhanceVocals=" + enabledText (request.vocalCleanup.enabled, request.vocalCleanup.strength)
           + " enhanceDrums=" + enabledText (request.drumCleanup.enabled, request.drumCleanup.strength)
           + " enhanceBass=" + enabledText (request.bassCleanup.enabled, request.bassCleanup.strength)
           + " enhanceOther=" + enabledText (request.otherCleanup.enabled, request.otherCleanup.strength)
           + " dereverb=" + enabledText (request.dereverb, request.dereverbStrength);
}

} // namespace quorvalen
