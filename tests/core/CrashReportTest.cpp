// A stack overflow on a thread other than the main one still writes the
// crash report: every thread gets its own alternate signal stack.
#include "core/CrashReport.h"

#include <juce_core/juce_core.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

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

TEST (CrashReport, AStackOverflowOnAnotherThreadIsReported)
{
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getNonexistentChildFile ("quorvalen-crash-", "", false);
    ASSERT_TRUE (folder.createDirectory());

    const std::string exe = juce::File ("/proc/self/exe").getLinkedTarget().getFullPathName().toStdString();
    std::string filter = "--gtest_filter=CrashReportChild.DISABLED_OverflowsTheStackOfAnotherThread";
    std::string alsoDisabled = "--gtest_also_run_disabled_tests";
    char* argv[] = { const_cast<char*> (exe.c_str()), filter.data(), alsoDisabled.data(), nullptr };

    // The sanitizer gives every thread an alternate stack of its own; without
    // that only the crash handler's own stacks are there to run it on.
    std::vector<std::string> variables;
    for (auto** entry = environ; *entry != nullptr; ++entry)
        if (std::string (*entry).rfind ("ASAN_OPTIONS=", 0) != 0)
            variables.emplace_back (*entry);
    variables.push_back ("ASAN_OPTIONS=use_sigaltstack=0:detect_leaks=0");
    variables.push_back (std::string (reportFolderVariable) + "=" + folder.getFullPathName().toStdString());
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back (variable.data());
    envp.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ (posix_spawn (&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy (&actions);

    int status = 0;
    ASSERT_EQ (::waitpid (pid, &status, 0), pid);
    EXPECT_FALSE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "the child did not crash";

    const auto reports = folder.findChildFiles (juce::File::findFiles, false, "backend-crash-*.log");
    ASSERT_EQ (reports.size(), 1);
    const auto report = reports[0].loadFileAsString();
    EXPECT_TRUE (report.startsWith ("Quorvalen backend crash\r\nphase=running\r\nexceptionCode=0x0000000B")) << report;
    folder.deleteRecursively();
}

} // namespace
} // namespace quorvalen
