#pragma once

#include <juce_core/juce_core.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace quorvalen::test
{

/** Runs one disabled test of this executable in a child process, with
    `variables` ("NAME=value") added to its environment and its output
    dropped, and waits for it. The sanitizer gives the child's threads no
    alternate stacks of their own, so the crash handler's are the ones there.
    Returns the child's wait status (0 when it could not start). */
inline int runDisabledTestInChild (const char* testName, const std::vector<std::string>& variables)
{
    const std::string exe = juce::File ("/proc/self/exe").getLinkedTarget().getFullPathName().toStdString();
    std::string filter = std::string ("--gtest_filter=") + testName;
    std::string alsoDisabled = "--gtest_also_run_disabled_tests";
    char* argv[] = { const_cast<char*> (exe.c_str()), filter.data(), alsoDisabled.data(), nullptr };

    std::vector<std::string> environment;
    for (auto** entry = environ; *entry != nullptr; ++entry)
        if (std::string (*entry).rfind ("ASAN_OPTIONS=", 0) != 0)
            environment.emplace_back (*entry);
    environment.push_back ("ASAN_OPTIONS=use_sigaltstack=0:detect_leaks=0");
    environment.insert (environment.end(), variables.begin(), variables.end());
    std::vector<char*> envp;
    for (auto& variable : environment)
        envp.push_back (variable.data());
    envp.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn (&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy (&actions);
    EXPECT_EQ (spawned, 0);
    if (spawned != 0)
        return 0;

    int status = 0;
    EXPECT_EQ (::waitpid (pid, &status, 0), pid);
    return status;
}

} // namespace quorvalen::test
