// Running a program the backend does not contain: what it is given, what it inherits, when it is stopped.
#include "core/ExternalProgram.h"
#include "support/TemporaryFolder.h"

#include <juce_core/juce_core.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace quorvalen
{
namespace
{
// A fresh fixture object for each test keeps one test's scripts and marker files out of the next.
class ExternalProgram : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (folder.createDirectory()); }
    void TearDown() override { folder.deleteRecursively(); }

    // The #!/bin/sh line lets the kernel start the file itself; a carriage return at its end would
    // become part of the interpreter's name, hence the "\n" line ending.
    juce::File writeScript (const char* name, const juce::String& body)
    {
        const auto script = folder.getChildFile (name);
        EXPECT_TRUE (script.replaceWithText ("#!/bin/sh\n" + body + "\n", false, false, "\n"));
        EXPECT_TRUE (script.setExecutePermission (true));
        return script;
    }

    juce::File folder = test::makeTemporaryFolder ("quorvalen-program-");
};

TEST_F (ExternalProgram, PassesEachArgumentAsItIsWithNoShellBetween)
{
    // Prints one bracketed line per argument, so splitting shows: "two words" must come back as
    // [two words], not as [two] and [words].
    const auto echo = writeScript ("echo-args", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done");
    const auto marker = folder.getChildFile ("marker");
    const juce::StringArray arguments { echo.getFullPathName(),
                                        "two words",
                                        "; touch " + marker.getFullPathName(),
                                        "$(touch " + marker.getFullPathName() + ")",
                                        "-" };

    const auto run = runProgram (arguments, 10000);
    ASSERT_TRUE (run.succeeded()) << run.output;
    juce::String expected;
    for (int i = 1; i < arguments.size(); ++i)
        expected << "[" << arguments[i] << "]\n";
    EXPECT_EQ (run.output, expected);
    EXPECT_FALSE (marker.exists()) << "an argument ran as a command";
}

TEST_F (ExternalProgram, ReportsExitStatusAndOutputOfBothStreams)
{
    const auto failing = writeScript ("fail", "echo to-out; echo to-err >&2; exit 3");
    const auto run = runProgram ({ failing.getFullPathName() }, 10000);
    EXPECT_EQ (run.outcome, ProgramRun::Outcome::exited);
    EXPECT_EQ (run.exitCode, 3);
    EXPECT_TRUE (run.output.contains ("to-out") && run.output.contains ("to-err")) << run.output;

    // More output than a pipe holds must not stall the program; only the start is kept.
    const auto chatty = writeScript ("chatty", "head -c 1000000 /dev/zero | tr '\\0' x; exit 0");
    // The script writes 1,000,000 bytes, so the pipe must still be drained after maxOutputBytes
    // are kept; otherwise tr would block on a full pipe until the time limit. Each x is one byte,
    // which lets length() be compared with a byte limit.
    const auto loud = runProgram ({ chatty.getFullPathName() }, 10000);
    EXPECT_TRUE (loud.succeeded());
    EXPECT_EQ (loud.output.length(), ProgramRun::maxOutputBytes);

    const auto notExecutable = folder.getChildFile ("plain");
    ASSERT_TRUE (notExecutable.replaceWithText ("#!/bin/sh\nexit 0\n", false, false, "\n"));
    EXPECT_EQ (runProgram ({ notExecutable.getFullPathName() }, 10000).outcome, ProgramRun::Outcome::failedToStart);
    EXPECT_EQ (runProgram ({ folder.getChildFile ("absent").getFullPathName() }, 10000).outcome,
               ProgramRun::Outcome::failedToStart);
    EXPECT_EQ (runProgram ({ "sh", "-c", "exit 0" }, 10000).outcome, ProgramRun::Outcome::failedToStart)
        << "a bare name is not looked up";
}

TEST_F (ExternalProgram, StopsAProgramThatOutlivesItsTime)
{
    // exec turns the shell into sleep, so the process started is the one that sleeps. Without it,
    // sleep could be a child that outlives the shell and keeps the output pipe open.
    const auto sleeper = writeScript ("sleeper", "exec sleep 30");
    const auto startMs = juce::Time::getMillisecondCounterHiRes();
    const auto run = runProgram ({ sleeper.getFullPathName() }, 300);
    EXPECT_EQ (run.outcome, ProgramRun::Outcome::timedOut);
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - startMs, 5000.0);
}

TEST_F (ExternalProgram, StopsAndReapsAProgramWhenAskedTo)
{
    const auto pidFile = folder.getChildFile ("pid");
    // $$ is the shell's process id and exec keeps it, so the file names the process that goes on
    // as sleep.
    const auto sleeper = writeScript ("sleeper", "echo $$ > '" + pidFile.getFullPathName() + "'; exec sleep 30");
    const auto startMs = juce::Time::getMillisecondCounterHiRes();
    // The callback asks for the stop once the id is written. It looks at the size because the
    // redirection creates the file empty before echo fills it.
    const auto run = runProgram ({ sleeper.getFullPathName() }, 60000, [&] { return pidFile.getSize() > 0; });
    EXPECT_EQ (run.outcome, ProgramRun::Outcome::stopped);
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - startMs, 5000.0);

    const auto pid = pidFile.loadFileAsString().trim().getIntValue();
    ASSERT_GT (pid, 0);
    // Signal 0 only tests whether the id exists. A dead child that nobody has waited for still has
    // its id, so ESRCH proves the reaping too.
    EXPECT_EQ (::kill (pid, 0), -1) << "still running, or not reaped";
    EXPECT_EQ (errno, ESRCH);
}

TEST_F (ExternalProgram, StartsWithoutTheBackendsDescriptorsOrSignalSettings)
{
    // What the backend's threads have: termination signals blocked, SIGPIPE
    // ignored, descriptors without close-on-exec (as a library may open them).
    sigset_t blocked, previousMask;
    sigemptyset (&blocked);
    sigaddset (&blocked, SIGTERM);
    ASSERT_EQ (pthread_sigmask (SIG_BLOCK, &blocked, &previousMask), 0);
    // An ignored signal stays ignored across exec, while a handler would be reset, so SIG_IGN is
    // the setting a child can inherit.
    const auto previousPipe = std::signal (SIGPIPE, SIG_IGN);
    const int leaky = ::open ("/dev/null", O_RDONLY);
    ASSERT_GE (leaky, 3);

    // /proc/self is cat's own entry here, so this shows what the started program has. Both runs
    // must come before the settings are put back.
    const auto status = runProgram ({ "/bin/cat", "/proc/self/status" }, 10000);
    const auto descriptors = runProgram ({ "/bin/ls", "/proc/self/fd" }, 10000);

    ::close (leaky);
    // Put back ahead of the checks below, as a failing ASSERT leaves the test at once.
    std::signal (SIGPIPE, previousPipe);
    pthread_sigmask (SIG_SETMASK, &previousMask, nullptr);

    ASSERT_TRUE (status.succeeded()) << status.output;
    juce::StringArray lines;
    lines.addLines (status.output);
    auto maskOf = [&lines] (const char* field)
    {
        for (const auto& line : lines)
            if (line.startsWith (field))
                return (juce::uint64) line.fromFirstOccurrenceOf (":", false, false).trim().getHexValue64();
        ADD_FAILURE() << field << " not in /proc/self/status";
        return ~(juce::uint64) 0;
    };
    EXPECT_EQ (maskOf ("SigBlk:"), 0u);
    const auto ignored = maskOf ("SigIgn:");
    // Signal n is bit n - 1: SIGTERM, 15, would show as 0x4000.
    for (const int signal : { SIGPIPE, SIGINT, SIGTERM, SIGHUP })
        EXPECT_EQ ((ignored >> (signal - 1)) & 1, 0u) << "signal " << signal << " ignored";

    // ls sees 0, 1 and 2, and 3 for the folder it is listing.
    ASSERT_TRUE (descriptors.succeeded()) << descriptors.output;
    juce::StringArray fds;
    fds.addTokens (descriptors.output, " \n", {});
    fds.removeEmptyStrings();
    // Had the open descriptor been passed on as 3, ls would need 4 for the folder and the list
    // would read 0 1 2 3 4.
    EXPECT_EQ (fds.joinIntoString (" "), "0 1 2 3");
}

TEST_F (ExternalProgram, IsFoundBesideTheExecutableOrInAnAbsolutePathFolder)
{
    const auto name = "quorvalen-probe-" + juce::Uuid().toString().substring (0, 8);
    writeScript (name.toRawUTF8(), "exit 0");

    {
        const auto beside = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile (name);
        ASSERT_TRUE (folder.getChildFile (name).copyFileTo (beside));
        beside.setExecutePermission (true);
        EXPECT_EQ (findProgram (name), beside);
        // Must go before the PATH cases, or the copy beside the executable could be found in those
        // that expect nothing.
        beside.deleteFile();
    }

    const auto previousPath = juce::String (std::getenv ("PATH"));
    const auto previousFolder = juce::File::getCurrentWorkingDirectory();
    // Makes the refused PATH entries below lead to a folder that really holds the program, so an
    // empty result means the entry was skipped, not that nothing was there.
    ASSERT_TRUE (folder.setAsCurrentWorkingDirectory());

    struct Case
    {
        const char* name;
        juce::String path;
        bool found;
    };
    const Case cases[] = {
        { "absolute folder", "/nonexistent:" + folder.getFullPathName(), true },
        { "working directory as '.'", ".", false },
        { "working directory as an empty entry", ":/nonexistent", false },
        { "relative folder", "../" + folder.getFileName(), false },
    };
    for (const auto& c : cases)
    {
        ::setenv ("PATH", c.path.toRawUTF8(), 1);
        const auto found = findProgram (name);
        EXPECT_EQ (found, c.found ? folder.getChildFile (name) : juce::File()) << c.name;
    }
    // From the working directory this path leads to the real script, so an empty answer cannot
    // come from a missing file.
    EXPECT_EQ (findProgram ("../" + folder.getFileName() + "/" + name), juce::File()) << "a name with a folder";

    ::setenv ("PATH", previousPath.toRawUTF8(), 1);
    previousFolder.setAsCurrentWorkingDirectory();
}

} // namespace
} // namespace quorvalen
