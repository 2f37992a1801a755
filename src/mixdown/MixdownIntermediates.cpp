#include "mixdown/MixdownIntermediates.h"

#include "core/AppFolders.h"
#include "core/AtomicFileReplace.h"
#include "core/BoundedJson.h"
#include "core/JsonWriter.h"
#include "core/Logger.h"
#include "core/OwnedTemporaries.h"

#include <mutex>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "mixdown";
// After the output's name, before the mark.
constexpr const char* intermediateSuffix = ".f32";
constexpr const char* finalSuffix = ".final";
constexpr int listNesting = 2;
// A few entries of one path each; anything far larger is not a list we wrote.
constexpr juce::int64 maximumListBytes = 1 << 20;

// A job's entry and a start-up sweep may read and rewrite the list at once.
std::mutex listLock;

juce::StringArray readList (const juce::File& list)
{
    juce::StringArray entries;
    if (! list.existsAsFile())
        return entries;
    juce::var parsed;
    if (list.getSize() > maximumListBytes || parseJsonBounded (list.loadFileAsString(), parsed, listNesting).failed()
        || ! parsed.isArray())
    {
        logMessage (logWarn, logTag, "mixdown intermediate list damaged, dropped: " + list.getFullPathName());
        return entries;
    }
    for (const auto& item : *parsed.getArray())
    {
        if (item.isString() && juce::File::isAbsolutePath (item.toString()))
            entries.addIfNotAlreadyThere (item.toString());
        else
            logMessage (logWarn, logTag, "mixdown intermediate list: entry that is no path dropped");
    }
    return entries;
}

/** The list replaced in one step, or removed when empty. */
bool writeList (const juce::File& list, const juce::StringArray& entries)
{
    if (entries.isEmpty())
        return list.deleteFile();
    if (! list.getParentDirectory().createDirectory())
        return false;
    juce::Array<juce::var> items;
    for (const auto& entry : entries)
        items.add (entry);
    const auto text = toJson (juce::var (items), JsonLayout::oneLine);
    ReplacementFile file (list, 0600);
    return file.getStatus().wasOk() && file.write (text.data(), text.size()).wasOk()
           && file.install (ReplacementFile::ExistingTarget::replace).wasOk();
}

void changeList (const juce::File& list, const juce::File& intermediate, bool add)
{
    const std::lock_guard<std::mutex> hold (listLock);
    auto entries = readList (list);
    if (add)
        entries.addIfNotAlreadyThere (intermediate.getFullPathName());
    else
        entries.removeString (intermediate.getFullPathName());
    if (! writeList (list, entries))
        logMessage (logWarn, logTag, "could not update the mixdown intermediate list " + list.getFullPathName());
}
/** The marked prefixes a sweep for the listed file's kind removes: the kind's
    own, and for a final temporary also the files made beside it under its
    whole name (the tag rewrite's, the encoder's), which carry a second mark. */
juce::String sweepPatternFor (const OwnedTemporaryName& listed)
{
    if (listed.prefix.endsWith (intermediateSuffix))
        return juce::String ("*") + intermediateSuffix;
    if (listed.prefix.endsWith (finalSuffix))
        return juce::String ("*") + finalSuffix + "*";
    return {};
}
} // namespace

juce::File mixdownIntermediateList() { return userDataFolder().getChildFile ("mixdown-intermediates.json"); }

juce::File makeMixdownIntermediate (const juce::File& target)
{
    return target.getSiblingFile (makeOwnedTemporaryName (target.getFileName() + intermediateSuffix, ".tmp"));
}

juce::File makeMixdownFinalTemporary (const juce::File& target)
{
    return target.getSiblingFile (makeOwnedTemporaryName (target.getFileName() + finalSuffix, ".tmp"));
}

bool isAbandonedMixdownFileOf (const juce::File& target, const juce::String& name)
{
    const auto parsed = parseOwnedTemporaryName (name);
    if (! parsed || ! parsed->isFile)
        return false;
    const auto output = target.getFileName();
    const bool ours = parsed->prefix == output + intermediateSuffix || parsed->prefix == output + finalSuffix
                      || parsed->prefix.startsWith (output + finalSuffix + ".qv");
    return ours && ! isMakerRunning (*parsed);
}

MixdownIntermediateEntry::MixdownIntermediateEntry (const juce::File& listToUse, const juce::File& intermediateToList)
    : list (listToUse), intermediate (intermediateToList)
{
    changeList (list, intermediate, true);
}

MixdownIntermediateEntry::~MixdownIntermediateEntry()
{
    // A file still there (a job that threw on its way) keeps its entry: the
    // first start-up after this process ends removes it.
    if (! intermediate.existsAsFile())
        changeList (list, intermediate, false);
}

int removeAbandonedMixdownIntermediates (const juce::File& list)
{
    const std::lock_guard<std::mutex> hold (listLock);
    const auto entries = readList (list);
    juce::StringArray kept;
    int removed = 0;
    for (const auto& entry : entries)
    {
        const juce::File intermediate (entry);
        const auto name = parseOwnedTemporaryName (intermediate.getFileName());
        const auto pattern = name && name->isFile ? sweepPatternFor (*name) : juce::String();
        if (pattern.isEmpty())
        {
            logMessage (logWarn, logTag, "mixdown intermediate list: not an intermediate, dropped: " + entry);
            continue;
        }
        if (isMakerRunning (*name))
        {
            kept.add (entry);
            continue;
        }
        // The whole folder: a job whose entry was lost may have left one there too.
        removed += removeAbandonedTemporaries (intermediate.getParentDirectory(), { 0, {}, 0, pattern });
    }
    // A damaged list reads as empty and goes too.
    if (list.existsAsFile() && (kept.size() != entries.size() || kept.isEmpty()) && ! writeList (list, kept))
        logMessage (logWarn, logTag, "could not update the mixdown intermediate list " + list.getFullPathName());
    return removed;
}

} // namespace quorvalen
