// The real executable, started and stopped the way the frontend does it.
#include "support/AudioFixtures.h"
#include "support/BackendProcess.h"
#include "support/BackgroundWork.h"
#include "support/FreePort.h"
#include "support/Json.h"
#include "support/ParamNames.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace quorvalen::test
{
namespace
{
// Compared with rfind (text, 0) == 0, which tests for a prefix: the search may match at position 0
// and nowhere else.
constexpr const char* bannerStart = "Quorvalen Backend v1.10.0 - ";
constexpr const char* usageStart = "[main] missing or invalid --port; expected: ";

// Arguments that give no usable port, and the part of the log line that must say why.
struct BadPortCase
{
    const char* name;
    std::vector<std::string> arguments;
    std::string logReason;

    // Prints the arguments themselves, so a failing case shows the command line that caused it.
    friend void PrintTo (const BadPortCase& c, std::ostream* os)
    {
        *os << "{";
        for (const auto& a : c.arguments)
            *os << " " << a;
        *os << " }";
    }
};

class BackendWithBadPort : public testing::TestWithParam<BadPortCase> {};

// A bad port ends the process with code 2, after the banner on stdout and the usage line on
// stderr. A port that is valid but taken ends with 1, as the next test shows.
TEST_P (BackendWithBadPort, PrintsUsageAndExitsWithTwo)
{
    BackendOptions options;
    options.arguments = { "--token=unused" };
    // The case's arguments go after the token, so for NoPort the list holds the token alone.
    options.arguments.insert (options.arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    BackendProcess backend (options);

    EXPECT_EQ (backend.waitForExit(), 2);
    EXPECT_EQ (backend.stdoutText().rfind (bannerStart, 0), 0u) << backend.stdoutText();
    // The usage line names the executable by its path, which the build passes in as a macro.
    EXPECT_NE (backend.stderrText().find (usageStart + std::string (QUORVALEN_BACKEND_EXE) + " --port <1024-65535>"),
               std::string::npos) << backend.stderrText();
    // The usage line is the same for the four cases; the log is where they differ.
    EXPECT_NE (backend.logText().find (GetParam().logReason), std::string::npos) << backend.logText();
}

// Covers both spellings, a separate value and --port=. 80 is a number but lies below 1024, so it
// fails the range check, while abc already fails in the conversion.
INSTANTIATE_TEST_SUITE_P (Arguments, BackendWithBadPort, testing::Values (
    BadPortCase { "NoPort", {}, "missing required --port <N> argument (range [1024, 65535]); refusing to start" },
    BadPortCase { "PortWithoutValue", { "--port" }, "missing required --port" },
    BadPortCase { "PrivilegedPort", { "--port", "80" }, "port 80 from --port outside [1024, 65535]" },
    BadPortCase { "PortNotANumber", { "--port=abc" }, "invalid port from --port= (abc): invalid stoi argument" }),
    rowName);

// A first backend holds its port while a second is told to use the same one. The second must give
// up with code 1 and leave the first running.
TEST (Backend, ExitsWithOneWhenThePortIsTaken)
{
    BackendProcess first;
    ASSERT_TRUE (first.waitUntilRunning());

    BackendOptions options;
    options.arguments = { "--port", std::to_string (first.port()) };
    BackendProcess second (options);

    EXPECT_EQ (second.waitForExit(), 1);
    EXPECT_NE (second.stderrText().find ("[bridge] listen failed: "), std::string::npos) << second.stderrText();
    EXPECT_NE (second.stderrText().find ("[bridge] failed to start; exiting"), std::string::npos);
    // The second process never came up, so it must not claim an orderly shutdown.
    EXPECT_EQ (second.stdoutText().find ("shutdown complete"), std::string::npos);
    // The first still stops cleanly, so the clash did it no harm.
    EXPECT_EQ (first.stop(), 0);
}

class BackendSignal : public testing::TestWithParam<int> {};

// The parameter is the signal number. Each of the three signals must lead to the ordinary shutdown
// with exit code 0, not to the death by signal that is their default.
TEST_P (BackendSignal, ShutsDownInOrderAndExitsWithZero)
{
    BackendProcess backend;
    ASSERT_TRUE (backend.waitUntilRunning());

    backend.sendSignal (GetParam());
    EXPECT_EQ (backend.waitForExit(), 0) << backend.stderrText();
    EXPECT_NE (backend.stdoutText().find ("[main] shutdown complete"), std::string::npos);

    const auto log = backend.logText();
    const auto logged = log.find ("[main] shutdown complete");
    ASSERT_NE (logged, std::string::npos);
    // A smaller position means earlier in the log: the shutdown message has to be written before
    // the logger closes, or it would be lost.
    EXPECT_LT (logged, log.find ("[log] backend logger shutdown"));
}

// sigabbrev_np is a glibc extension that gives the name without its prefix: TERM for SIGTERM, so
// the case is called SIGTERM.
INSTANTIATE_TEST_SUITE_P (Signals, BackendSignal, testing::Values (SIGTERM, SIGINT, SIGHUP),
                          [] (const testing::TestParamInfo<int>& info) { return "SIG" + std::string (sigabbrev_np (info.param)); });

// A signal while a job works: the job is asked to stop and waited for, never
// killed (a killed pool thread aborts the process on its way out). The peaks
// of hours of audio take minutes here, far past any wait a pool would allow.
TEST (BackendSignalDuringWork, StopsTheRunningJobAndExitsWithZero)
{
    BackendProcess backend;
    ASSERT_TRUE (backend.waitUntilRunning());
    WsTestClient client;
    ASSERT_TRUE (client.connect (backend.port()));
    client.send ("AUTH", jsonObject ({ { "token", "test-token" } }));
    // READY must arrive first: the requests below belong to an authenticated session.
    ASSERT_TRUE (client.waitFor ("READY", backgroundWorkWaitMs).has_value());

    // 3.75 GB of 16-bit stereo, sparse: six hours of silence that take no disk.
    const auto hours = backend.root().getChildFile ("hours.wav");
    // 0xF0000000 is 4026531840 bytes. At 4 bytes a frame and 44100 frames a second that is about
    // 22800 s, or 6.3 hours, and the size still fits the 32-bit length fields of a WAV header.
    writeSparseWav (hours, 44100.0, 2, 16, 0xF0000000u);
    client.send ("LIBRARY_ADD", jsonObject ({ { "itemId", "hours" }, { "filePath", hours.getFullPathName() },
                                              { "fileName", hours.getFileName() }, { "kind", "clip" } }));
    // Refers to the clip by the itemId given just above, so the library entry has to be sent
    // first.
    client.send ("CLIP_EDITOR_PEAKS_REQUEST", jsonObject ({ { "libraryItemId", "hours" }, { "peaksPerSecond", 500 } }));
    // The signal must land while the peaks are being computed. This log line is the proof that the
    // job has begun.
    ASSERT_TRUE (backend.waitForLog ("compute start hours.wav", backgroundWorkWaitMs)) << backend.logText();

    backend.sendSignal (SIGTERM);
    // Given the longer wait for background work, because the process has to let the job notice the
    // stop before it can exit.
    EXPECT_EQ (backend.waitForExit (backgroundWorkWaitMs), 0) << backend.stderrText();
    EXPECT_NE (backend.stdoutText().find ("[main] shutdown complete"), std::string::npos);
}

// Checks the token in the two places where it could leak, the command line and the log, and holds
// each log line to one format.
TEST (BackendLog, WritesEveryLineInTheLogFormatAndNeverTheToken)
{
    BackendOptions options;
    // A distinctive value, so that a search for it cannot match ordinary text by chance.
    options.token = "very-secret-token-7";
    BackendProcess backend (options);
    ASSERT_TRUE (backend.waitUntilRunning());

    // Any local user can read the command line: the token is masked there once read.
    std::ifstream cmdline ("/proc/" + std::to_string (backend.pid()) + "/cmdline", std::ios::binary);
    // The arguments in cmdline are separated by NUL bytes, so the whole is read as raw characters.
    // The extra parentheses keep the statement from being parsed as a function declaration.
    const std::string commandLine ((std::istreambuf_iterator<char> (cmdline)), std::istreambuf_iterator<char>());
    // Shows that the command line was really read: on an empty string the next check would pass
    // without proving anything.
    EXPECT_NE (commandLine.find ("--token"), std::string::npos);
    EXPECT_EQ (commandLine.find ("very-secret-token-7"), std::string::npos);
    // Stopped before the log is read, so the lines written during shutdown are checked as well.
    ASSERT_EQ (backend.stop(), 0);

    // Levels are padded to five characters, so INFO and WARN are followed by two blanks before the
    // bracketed tag and DEBUG and ERROR by one.
    const std::regex line (R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z (DEBUG|INFO |WARN |ERROR) \[[^\]]+\] .*)");
    std::istringstream lines (backend.logText());
    int count = 0;
    for (std::string text; std::getline (lines, text); ++count)
        EXPECT_TRUE (std::regex_match (text, line)) << text;
    // An empty log would pass the loop above without a single comparison.
    EXPECT_GT (count, 10);

    const auto log = backend.logText();
    for (const char* expected : { "INFO  [log] backend logger initialised; logDir=", "[main] Quorvalen Backend v1.10.0 - ",
                                  "[sys] JUCE JUCE v7", "[sys] CPU features:", "[sys] Locale ",
                                  " token=set diagDir=(none) logDir=", "[main] exe=",
                                  "[perf] juce-gui-init done @ ", "[perf] startup complete @ " })
        EXPECT_NE (log.find (expected), std::string::npos) << expected;
    EXPECT_EQ (log.find ("very-secret-token-7"), std::string::npos);
}

// A log left by an earlier run must survive: the new run writes after it.
TEST (BackendLog, AppendsAFullLogAcrossRuns)
{
    BackendOptions options;
    // The hook prepares the backend's directory before the process starts, so the earlier log is
    // in place when the logger opens it.
    options.beforeStart = [] (const juce::File& root)
    {
        root.getChildFile ("log").createDirectory();
        // The line ending is given because JUCE writes \r\n by default, and the comparison below
        // expects a bare \n.
        root.getChildFile ("log/backend.log").replaceWithText ("earlier run\n", false, false, "\n");
    };
    BackendProcess backend (options);
    ASSERT_TRUE (backend.waitUntilRunning());
    ASSERT_EQ (backend.stop(), 0);
    EXPECT_EQ (backend.logText().rfind ("earlier run\n", 0), 0u);
}

TEST (BackendLog, DiagnosticsLogHoldsStartupOnly)
{
    BackendOptions options;
    // With diagnostics on and the ordinary log off, what the test reads can come from the
    // diagnostics log alone.
    options.withLogDirectory = false;
    options.withDiagnosticsDirectory = true;
    options.beforeStart = [] (const juce::File& root)
    {
        root.getChildFile ("diag").createDirectory();
        root.getChildFile ("diag/backend.log").replaceWithText ("previous content\n");
    };
    BackendProcess backend (options);
    const auto diagnosticsLog = backend.diagnosticsDirectory().getChildFile ("backend.log");

    ASSERT_TRUE (backend.waitUntilRunning());
    // The backend runs on and shuts down after startup, so lines from that time would stand in the
    // file if it were still open.
    ASSERT_EQ (backend.stop(), 0);

    const auto log = diagnosticsLog.loadFileAsString().toStdString();
    EXPECT_EQ (log.find ("previous content"), std::string::npos);  // truncated at start
    EXPECT_EQ (log.find (" DEBUG "), std::string::npos);           // INFO and up only
    const auto closing = log.find ("[log] startup complete; closing always-on diagnostics log");
    ASSERT_NE (closing, std::string::npos) << log;
    // The newline that ends the closing line must be the last character of the file.
    EXPECT_EQ (log.find ('\n', closing) + 1, log.size());          // nothing after it
    EXPECT_LT (log.find ("[perf] startup complete @ "), closing);
    EXPECT_FALSE (backend.logFile().exists());
}

TEST (BackendCrash, ReportNamesThePhaseReached)
{
    BackendOptions options;
    options.withDiagnosticsDirectory = true;
    BackendProcess backend (options);
    ASSERT_TRUE (backend.waitUntilRunning());

    backend.sendSignal (SIGSEGV);
    // On Linux SIGSEGV is 11, so this is 139, the shell's way to give a death by signal: writing
    // the report must not hide the crash.
    EXPECT_EQ (backend.waitForExit(), 128 + SIGSEGV);

    const auto reports = backend.diagnosticsDirectory().findChildFiles (juce::File::findFiles, false, "backend-crash-*.log");
    ASSERT_EQ (reports.size(), 1);
    // The time in the name is written with hyphens, 12-30-05 and not 12:30:05.
    EXPECT_TRUE (std::regex_match (reports[0].getFileName().toStdString(),
                                   std::regex (R"(backend-crash-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.log)")));

    const auto report = reports[0].loadFileAsString().toStdString();
    // The phase is running because the test waited for startup, and 0x0000000B is 11, the signal's
    // number. The fault address varies, so the comparison ends at its 0x.
    EXPECT_EQ (report.rfind ("Quorvalen backend crash\r\nphase=running\r\nexceptionCode=0x0000000B\r\nfaultAddress=0x", 0), 0u)
        << report;
    // The module must not be empty, and the $ demands that the access line ends the report.
    EXPECT_TRUE (std::regex_search (report, std::regex ("\r\nmodule=[^\r]+\r\naccessType=\\d+ accessAddress=0x[0-9A-F]+\r\n$")))
        << report;
}

// With neither a log nor a diagnostics directory a crash must still end the process as usual and
// leave no report behind.
TEST (BackendCrash, NoReportWithoutADirectory)
{
    BackendOptions options;
    options.withLogDirectory = false;
    // Let the fault reach the default action, as in a build without sanitizers.
    options.environment["ASAN_OPTIONS"] = "handle_segv=0";
    BackendProcess backend (options);
    ASSERT_TRUE (backend.waitUntilRunning());

    backend.sendSignal (SIGSEGV);
    EXPECT_EQ (backend.waitForExit(), 128 + SIGSEGV);
    // Searches below the root too, so a report written into a subdirectory would be found.
    EXPECT_TRUE (backend.root().findChildFiles (juce::File::findFiles, true, "backend-crash-*").isEmpty());
}

TEST (PluginScanWorker, SwitchIsRecognisedBeforeTheBackendStarts)
{
    // A valid port is passed along, so a process that missed the switch would start as a normal
    // backend and fail the checks below.
    const auto port = findFreeLoopbackPort();
    BackendOptions options;
    // The switch has two leading blanks and must be recognised in spite of them. The pipe's name
    // follows the colon.
    options.arguments = { "  --quorvalen-plugin-scan:no-such-pipe", "--port", std::to_string (port) };
    BackendProcess worker (options);

    EXPECT_EQ (worker.waitForExit(), 1);  // no backend to connect to
    // No banner and no log file: the process took the worker's path before the backend printed or
    // opened anything.
    EXPECT_EQ (worker.stdoutText().find ("Quorvalen Backend"), std::string::npos);
    EXPECT_FALSE (worker.logFile().exists());
}

} // namespace
} // namespace quorvalen::test
