#pragma once

#include "core/Logger.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

namespace quorvalen::test
{

/** The backend's log, opened at DEBUG in a temporary folder for one test, so
    the test can count the lines the code under test wrote. The log opens once
    per process: when something else holds it already, isOurs() is false and
    the lines cannot be counted. Cases share a process (ctest's shards), so a
    log still held here was left open by an earlier case: that fails the case
    rather than let its checks of the log pass unseen. */
class TestLog
{
public:
    TestLog()
    {
        folder.createDirectory();
        initLogger (folder.getFullPathName(), logDebug, LogFileStart::truncate, LogFileLife::wholeRun);
        ours = file().existsAsFile();
        if (! ours)
            ADD_FAILURE() << "the log is held by an earlier case in this process: a case that opens it must close it";
    }

    ~TestLog()
    {
        if (ours)
            shutdownLogger();
        folder.deleteRecursively();
    }

    TestLog (const TestLog&) = delete;
    TestLog& operator= (const TestLog&) = delete;

    bool isOurs() const noexcept { return ours; }

    /** Lines containing every one of the texts, once all lines logged so far are written. */
    int count (std::initializer_list<juce::String> texts) const
    {
        waitUntilLogWritten();
        juce::StringArray lines;
        file().readLines (lines);
        int matching = 0;
        for (const auto& line : lines)
        {
            bool all = true;
            for (const auto& text : texts)
                all = all && line.contains (text);
            matching += all ? 1 : 0;
        }
        return matching;
    }

    /** Every line logged so far, once all of them are written. */
    juce::StringArray lines() const
    {
        waitUntilLogWritten();
        juce::StringArray result;
        file().readLines (result);
        return result;
    }

private:
    juce::File file() const { return folder.getChildFile ("backend.log"); }

    juce::File folder = test::makeTemporaryFolder ("quorvalen-test-log-");
    bool ours = false;
};

} // namespace quorvalen::test
