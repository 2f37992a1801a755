#pragma once

#include "core/FileExistence.h"
#include "project/ProjectState.h"
#include "project/ProjectIds.h"
#include "project/ProjectTreeUtils.h"

#include <memory>
#include <string_view>
#include <unordered_map>

/** Looks library items up by id with the first-match rule. A single look-up
    scans LIBRARY; a payload build indexes it once, since it asks for every
    clip's item. Lives only for one call. Thread: message. */
class quorvalen::ProjectState::LibraryIndex
{
public:
    enum class Mode { scan, indexed };

    LibraryIndex (juce::ValueTree libraryNode, Mode mode) : library (std::move (libraryNode)), isIndexed (mode == Mode::indexed)
    {
        if (! isIndexed)
            return;
        byId.reserve ((size_t) library.getNumChildren());
        for (const auto& child : library)
            byId.try_emplace (child.getProperty (ProjectIds::id).toString(), Entry { child });
    }

    juce::ValueTree find (const juce::String& itemId) const
    {
        if (! isIndexed)
            return library.getChildWithProperty (ProjectIds::id, itemId);
        const auto found = byId.find (itemId);
        return found != byId.end() ? found->second.item : juce::ValueTree();
    }

    /** Whether the file of the item with this id exists; looked at once per
        item when indexed. */
    bool itemFileExists (const juce::String& itemId) const
    {
        if (itemId.isEmpty())
            return false;
        if (! isIndexed)
            return quorvalen::fileExistsAt (readFilePath (find (itemId)));
        const auto found = byId.find (itemId);
        if (found == byId.end())
            return false;
        auto& entry = found->second;
        if (entry.fileExists == FileState::unknown)
            entry.fileExists = fileChecks().exists (readFilePath (entry.item)) ? FileState::present : FileState::missing;
        return entry.fileExists == FileState::present;
    }

    bool hasLibrary() const { return library.isValid(); }

private:
    enum class FileState : signed char { unknown, present, missing };

    struct Entry
    {
        juce::ValueTree item;
        mutable FileState fileExists = FileState::unknown;
    };

    /** Hashes the UTF-8 bytes: ids are looked up for every clip of a payload. */
    struct TextHash
    {
        size_t operator() (const juce::String& text) const noexcept
        {
            return std::hash<std::string_view> {} (std::string_view (text.toRawUTF8(), text.getNumBytesAsUTF8()));
        }
    };

    static juce::String readFilePath (const juce::ValueTree& item)
    {
        return item.getProperty (ProjectIds::filePath).toString();
    }

    /** Every indexed item's file looked at as one batch, made at the first question. */
    quorvalen::FileExistenceBatch& fileChecks() const
    {
        if (fileBatch == nullptr)
        {
            juce::StringArray paths;
            paths.ensureStorageAllocated ((int) byId.size());
            for (const auto& [id, entry] : byId)
                paths.add (readFilePath (entry.item));
            fileBatch = std::make_unique<quorvalen::FileExistenceBatch> (paths);
        }
        return *fileBatch;
    }

    juce::ValueTree library;
    const bool isIndexed;
    std::unordered_map<juce::String, Entry, TextHash> byId;
    mutable std::unique_ptr<quorvalen::FileExistenceBatch> fileBatch;
};
