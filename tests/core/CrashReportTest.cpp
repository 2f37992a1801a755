// A stack overflow on a thread other than the main one still writes the
// crash report: every thread gets its own alternate signal stack. Log lines
// still queued for the log's writer thread at a crash reach the log.
#include "core/CrashReport.h"
#include "core/Logger.h"
#include "support/ChildTest.h"
#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"

#include <juce_core/juce_core.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <sstream>
#include <string>
#include <vector>

namespace quorvalen
{
namespace
{
constexpr const char* reportFolderVariable = "QUORVALEN_TEST_CRASH_FOLDER";

// Never set: it only keeps the compiler from calling the recursion endless.
volatile bool stopRecursion = false;

// Each frame keeps a buffer the optimiser cannot drop, so the recursion runs
// the thread's stack out.
[[gnu::noinline]] int recurse (int depth)
{
    if (stopRecursion)
        return depth;
    volatile char frame[1024];
    frame[0] = static_cast<char> (depth);
    return recurse (depth + 1) + frame[0];
}

class OverflowingThread : public juce::Thread
{
public:
    OverflowingThread() : juce::Thread ("overflow") {}
    void run() override { result = recurse (0); }
    volatile int result = 0;
};

// Runs only in the child the test below starts.
TEST (CrashReportChild, DISABLED_OverflowsTheStackOfAnotherThread)
{
    const auto folder = juce::SystemStats::getEnvironmentVariable (reportFolderVariable, {});
    ASSERT_TRUE (folder.isNotEmpty());
    installCrashHandler (folder);
    setCrashPhase ("running");

    OverflowingThread thread;
    thread.startThread();
    thread.waitForThreadToExit (-1);
}

/** Runs one disabled test of this executable in a child process, with the
    folder in its environment (and `extra` when not empty), and waits for it.
    Returns the child's wait status. */
int runChildTest (const char* testName, const juce::File& folder, const std::string& extra = {})
{
    std::vector<std::string> variables { std::string (reportFolderVariable) + "=" + folder.getFullPathName().toStdString() };
    if (! extra.empty())
        variables.push_back (extra);
    return test::runDisabledTestInChild (testName, variables);
}

TEST (CrashReport, AStackOverflowOnAnotherThreadIsReported)
{
    const auto folder = test::makeTemporaryFolder ("quorvalen-crash-");
    ASSERT_TRUE (folder.createDirectory());

    const int status = runChildTest ("CrashReportChild.DISABLED_OverflowsTheStackOfAnotherThread", folder);
    EXPECT_FALSE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "the child did not crash";

    const auto reports = folder.findChildFiles (juce::File::findFiles, false, "backend-crash-*.log");
    ASSERT_EQ (reports.size(), 1);
    const auto report = reports[0].loadFileAsString();
    EXPECT_TRUE (report.startsWith ("Quorvalen backend crash\r\nphase=running\r\nexceptionCode=0x0000000B")) << report;
    folder.deleteRecursively();
}

//==============================================================================
constexpr const char* crashKindVariable = "QUORVALEN_TEST_CRASH_KIND";
constexpr int linesBeforeCrash = 100;

/** The log writer thread's id, once it has named itself. */
pid_t findLogWriterThread()
{
    for (int attempt = 0; attempt < 500; ++attempt)
    {
        for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
            if (task.getChildFile ("comm").loadFileAsString().trim() == "log-writer")
                return (pid_t) task.getFileName().getIntValue();
        juce::Thread::sleep (2);
    }
    return 0;
}

void crashAs (const juce::String& kind)
{
    if (kind == "abort")
        std::abort();

    // A page that may not be touched: the kernel's fault, not a sanitizer's
    // report of a null pointer.
    auto* page = static_cast<volatile int*> (::mmap (nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    *page = 1;
}

/** Standard error that crashes when written to: logMessage writes an ERROR
    line to it while it holds the logger's lock. */
struct CrashingOutput : std::streambuf
{
    juce::String kind;
    int overflow (int) override { crashAs (kind); return traits_type::eof(); }
    std::streamsize xsputn (const char*, std::streamsize) override { crashAs (kind); return 0; }
};

// Runs only in the child the test below starts. The process keeps to one
// CPU and the log writer runs only when nothing else wants it (SCHED_IDLE),
// so the lines logged here are still queued when the crash comes; the crash
// comes while the logger's lock is held, so from then on the writer cannot
// take them either: only the crash handler can write them, and without locking.
TEST (CrashReportChild, DISABLED_LogsAndCrashes)
{
    const auto folder = juce::SystemStats::getEnvironmentVariable (reportFolderVariable, {});
    ASSERT_TRUE (folder.isNotEmpty());

    cpu_set_t allowed;
    ASSERT_EQ (sched_getaffinity (0, sizeof (allowed), &allowed), 0);
    cpu_set_t one;
    CPU_ZERO (&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET (cpu, &allowed))
        {
            CPU_SET (cpu, &one);
            break;
        }
    ASSERT_EQ (sched_setaffinity (0, sizeof (one), &one), 0);

    installCrashHandler (folder);
    setCrashPhase ("running");
    initLogger (folder, logDebug, LogFileStart::truncate, LogFileLife::wholeRun);

    const auto writer = findLogWriterThread();
    ASSERT_NE (writer, 0);
    sched_param idle {};
    ASSERT_EQ (sched_setscheduler (writer, SCHED_IDLE, &idle), 0);

    for (int i = 0; i < linesBeforeCrash; ++i)
        logMessage (logInfo, "test", "before the crash " + juce::String (i));

    static CrashingOutput crashing;
    crashing.kind = juce::SystemStats::getEnvironmentVariable (crashKindVariable, {});
    std::cerr.rdbuf (&crashing);
    logMessage (logError, "test", "the crash");
}

struct CrashCase
{
    const char* name;
    const char* kind;

    friend void PrintTo (const CrashCase& c, std::ostream* os) { *os << c.kind; }
};

class CrashWithQueuedLogLines : public testing::TestWithParam<CrashCase> {};

TEST_P (CrashWithQueuedLogLines, EveryLineLoggedBeforeTheCrashIsInTheLogOnceInOrder)
{
    const auto folder = test::makeTemporaryFolder ("quorvalen-crash-log-");
    ASSERT_TRUE (folder.createDirectory());

    const int status = runChildTest ("CrashReportChild.DISABLED_LogsAndCrashes", folder,
                                     std::string (crashKindVariable) + "=" + GetParam().kind);
    EXPECT_FALSE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "the child did not crash";
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false, "backend-crash-*.log").size(), 1);

    std::istringstream log (folder.getChildFile ("backend.log").loadFileAsString().toStdString());
    folder.deleteRecursively();

    std::vector<std::string> lines;
    for (std::string line; std::getline (log, line);)
        lines.push_back (line.size() > 25 ? line.substr (25) : line);  // past the timestamp

    ASSERT_EQ (lines.size(), (std::size_t) linesBeforeCrash + 1);
    EXPECT_EQ (lines[0].rfind ("INFO  [log] backend logger initialised", 0), 0u) << lines[0];
    for (int i = 0; i < linesBeforeCrash; ++i)
        EXPECT_EQ (lines[(std::size_t) i + 1], "INFO  [test] before the crash " + std::to_string (i));
}

INSTANTIATE_TEST_SUITE_P (Signals, CrashWithQueuedLogLines, testing::Values (
    CrashCase { "Abort", "abort" },
    CrashCase { "SegmentationFault", "segv" }),
    test::rowName);

} // namespace
} // namespace quorvalen
