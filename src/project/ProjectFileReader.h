#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <string_view>

namespace quorvalen
{

/** What the project file reader needs from a file's text, read in one pass:
    the tree is built from the JSON reader's events, with no var tree in
    between. Thread: message. */
struct ProjectDocument
{
    juce::Result parsed = juce::Result::ok();  // the bounded JSON reader's verdict on the text
    bool isObject = false;                     // the document is a JSON object
    juce::var schemaVersion;                   // its "schemaVersion" as read, void when absent
    bool hasProjectObject = false;             // its "project" is an object
    /** That object decoded as valueTreeFromJson decodes it after the stored
        paths were resolved against the folder; invalid when it is no tree. */
    juce::ValueTree project;
};

/** Reads the text of a project file; `folder` is the one its paths are relative to. */
ProjectDocument readProjectDocument (std::string_view utf8, const juce::File& folder);

} // namespace quorvalen
