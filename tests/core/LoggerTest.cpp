/*
 * Checks that user names are taken out of paths, that log timestamps keep one fixed form, and that
 * a log file filled from several threads is complete. The path cases are a table of inputs and
 * expected texts. The file test runs once for each way of closing the log: it opens a log in a new
 * folder, lets four threads write, joins them, closes the log, and only then reads the file back
 * line by line. The logger is reached through free functions and keeps its state between calls, so
 * each run must pair its opening with the matching close.
 */
#include "core/Logger.h"
#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvalen
{
namespace
{
struct ScrubCase
{
    const char* name;
    std::string input, expected;

    // GoogleTest finds this overload by the argument's type and uses it to show the parameter when
    // a case fails.
    friend void PrintTo (const ScrubCase& c, std::ostream* os) { *os << c.input; }
};

class ScrubUserPaths : public testing::TestWithParam<ScrubCase> {};

TEST_P (ScrubUserPaths, ReplacesOnlyTheUserNameSegment)
{
    EXPECT_EQ (scrubUserPaths (GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P (Paths, ScrubUserPaths, testing::Values (
    ScrubCase { "UserInAPosixPath", "open /home/alice/Music/a.wav", "open /home/<user>/Music/a.wav" },
    ScrubCase { "BareHomeFolder", "/home/bob", "/home/<user>" },
    ScrubCase { "TwoPathsOneWithABlank", "a=/home/al ice/x b=/home/carol/y", "a=/home/<user>/x b=/home/<user>/y" },
    ScrubCase { "QuotedPaths", "'/home/dave' \"/home/erin\"", "'/home/<user>' \"/home/<user>\"" },
    ScrubCase { "WindowsPath", "C:\\Users\\Alice\\Music\\a.wav", "C:\\Users\\<user>\\Music\\a.wav" },
    ScrubCase { "LowerCaseWindowsPathWithSlashes", "d:/users/bob/x", "d:/users/<user>/x" },
    ScrubCase { "JsonEscapedWindowsPathIsLeftAlone", "C:\\\\Users\\\\Alice\\\\x", "C:\\\\Users\\\\Alice\\\\x" },  // JSON-escaped: left alone
    ScrubCase { "HomeDeeperInAPathIsLeftAlone", "/srv/home/data", "/srv/home/data" },
    ScrubCase { "RootsHomeIsLeftAlone", "/root/project.qvp", "/root/project.qvp" },
    ScrubCase { "FileUrl", "url file:///home/alice/a.wav", "url file:///home/<user>/a.wav" },
    ScrubCase { "InBraces", "{/home/alice/x}", "{/home/<user>/x}" },
    ScrubCase { "AfterAnAngleBracket", "dir</home/alice", "dir</home/<user>" },
    ScrubCase { "TextWithoutPaths", "no paths here", "no paths here" }),
    test::rowName);

TEST (LogTimestamp, IsUtcWithThreeDigitMilliseconds)
{
    // regex_match has to match the whole string, so extra text before or after the timestamp fails
    // too.
    const std::regex format (R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
    EXPECT_TRUE (std::regex_match (formatLogTimestamp(), format)) << formatLogTimestamp();
}

// Lines are written by the log's own thread: whatever the callers' threads,
// every line reaches the file, whole, in each thread's order and with
// timestamps that never go backwards, by the time the log is closed. The
// lines outrun the writer, so callers wait for room in its queue, and one
// line is longer than the whole queue.
struct CloseCase
{
    const char* name;
    // Has to fit the close function in the same row: a whole-run log ends with the shutdown, a
    // startup-only log with the end of the startup diagnostics.
    LogFileLife life;
    void (*close)();
    // The line that closing adds, expected to be the last in the file.
    const char* closingText;

    friend void PrintTo (const CloseCase& c, std::ostream* os) { *os << c.name; }
};

class LogFileWriting : public testing::TestWithParam<CloseCase> {};

TEST_P (LogFileWriting, EveryLineOfEveryThreadIsWrittenInItsThreadsOrder)
{
    constexpr int threadCount = 4;
    constexpr int linesPerThread = 3000;
    constexpr int longLineAfter = 1000;  // thread 0 logs the long line after this many
    const std::string padding (300, 'p');
    const std::string longText = "long " + std::string (1536 * 1024, 'L');

    const auto folder = test::makeTemporaryFolder ("quorvalen-logger-");
    // The minimum level is logInfo, so the debug lines logged below must not reach the file.
    initLogger (folder.getFullPathName(), logInfo, LogFileStart::truncate, GetParam().life);
    // A line given as a literal keeps its dashes and ellipses (UTF-8).
    const std::string literalText = "rejected \xE2\x80\x94 render in progress \xE2\x80\xA6";
    // The text is repeated here instead of passing literalText, because the conversion from a
    // literal argument is what is being checked. literalText holds the same bytes for the
    // comparison.
    logMessage (logInfo, "test", "rejected \xE2\x80\x94 render in progress \xE2\x80\xA6");

    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back ([&, t] {
            for (int i = 0; i < linesPerThread; ++i)
            {
                logMessage (logInfo, "test", "thread=" + juce::String (t) + " line=" + juce::String (i) + " " + padding);
                if (t == 0 && i + 1 == longLineAfter)
                    logMessage (logWarn, "test", juce::String (longText));
                logMessage (logDebug, "test", "below the minimum level");
            }
        });
    // All threads must be done before the log is closed; a line logged after that could not be
    // counted on to be in the file.
    for (auto& thread : threads)
        thread.join();
    GetParam().close();

    std::ifstream file (folder.getChildFile ("backend.log").getFullPathName().toStdString(), std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    // The content is in memory by now, so the folder can go before the checks, where a failed
    // ASSERT would leave the function early.
    folder.deleteRecursively();

    // Level names are padded to five characters, hence the blank inside the group and another
    // after it. A debug line would fail this match, as DEBUG is not among the levels accepted.
    const std::regex headerFormat (R"((\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z) (INFO |WARN ) \[(test|log)\])");
    std::vector<int> nextLine (threadCount, 0);
    std::vector<std::string> lines;
    std::string previousTime;
    int longLines = 0, literalLines = 0;

    for (std::string line; std::getline (content, line);)
    {
        const auto headerEnd = line.find ("] ");
        ASSERT_NE (headerEnd, std::string::npos) << line.substr (0, 200);
        const auto header = line.substr (0, headerEnd + 1);
        std::smatch parts;
        ASSERT_TRUE (std::regex_match (header, parts, headerFormat)) << header;
        // Timestamps of fixed width, from year down to millisecond, sort as text in time order.
        // The empty string at the start compares below all of them.
        EXPECT_LE (previousTime, parts[1].str());
        previousTime = parts[1].str();

        const auto text = line.substr (headerEnd + 2);
        // Forty characters are enough to check the first and last lines, and they avoid a second
        // copy of the long one.
        lines.push_back (text.substr (0, 40));
        int t = -1, i = -1;
        if (text == literalText)
        {
            ++literalLines;
        }
        else if (text == longText)
        {
            EXPECT_EQ (nextLine[0], longLineAfter);
            ++longLines;
        }
        else if (std::sscanf (text.c_str(), "thread=%d line=%d", &t, &i) == 2)
        {
            // Must come before t is used as an index, since it was read from the file.
            ASSERT_TRUE (t >= 0 && t < threadCount) << text;
            // Lines count up from 0 in each thread, so a lost, repeated or swapped line shows as a
            // mismatch. The next number is taken from the line just read, so one gap is reported
            // once and not for every line after it.
            EXPECT_EQ (i, nextLine[(std::size_t) t]) << "thread " << t;
            // sscanf looks at the start of the line only; the padding shows that its end was not
            // cut off or mixed with another line.
            EXPECT_EQ (text.substr (text.size() - padding.size()), padding);
            nextLine[(std::size_t) t] = i + 1;
        }
    }

    EXPECT_EQ (longLines, 1);
    EXPECT_EQ (literalLines, 1);
    EXPECT_EQ (nextLine, std::vector<int> (threadCount, linesPerThread));
    // Four threads with 3000 lines give 12,000; the other four are the opening line, the literal,
    // the long line and the closing line.
    ASSERT_EQ (lines.size(), (std::size_t) (threadCount * linesPerThread + 4));
    EXPECT_EQ (lines.front().rfind ("backend logger initialised; logDir=", 0), 0u) << lines.front();
    EXPECT_EQ (lines.back(), std::string (GetParam().closingText).substr (0, 40));
}

INSTANTIATE_TEST_SUITE_P (Closers, LogFileWriting, testing::Values (
    CloseCase { "ShutdownLogger", LogFileLife::wholeRun, shutdownLogger, "backend logger shutdown" },
    CloseCase { "CloseStartupDiagnostics", LogFileLife::startupOnly, closeStartupDiagnostics,
                "startup complete; closing always-on diagnostics log" }),
    test::rowName);

} // namespace
} // namespace quorvalen
