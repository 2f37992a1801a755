// A process killed while saving leaves the previous file or the new one,
// never a torn one. The saving process is this test binary again, run with a
// filter that selects only the save loop below.

#include "project/ProjectFile.h"
#include "project/ProjectState.h"
#include "ProjectTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

extern char** environ;

namespace quorvalen
{
namespace
{
using Clock = std::chrono::steady_clock;
constexpr const char* saveLoopTargetVariable = "QUORVALEN_TEST_SAVE_LOOP_TARGET";
constexpr const char* saveLoopParentVariable = "QUORVALEN_TEST_SAVE_LOOP_PARENT";
constexpr int tracksPerSave = 12;
// The save loop stops by itself after this long, should the parent fail to kill it.
constexpr auto saveLoopLifetime = std::chrono::seconds (60);

/** One byte is appended here after every completed save: the parent waits on
    it, whatever the writer does to the target's inode. */
juce::File progressFileFor (const juce::File& target)
{
    return target.getSiblingFile (target.getFileName() + ".progress");
}

/** A project large enough that one save takes a few milliseconds, named so
    that a reader can tell which save produced the file. */
void buildSizedProject (ProjectState& project, int generation)
{
    project.setName ("generation " + juce::String (generation));
    for (int t = 0; t < tracksPerSave; ++t)
    {
        const auto trackId = "t" + juce::String (t);
        project.addTrack (trackId, t);
        for (int c = 0; c < 40; ++c)
            project.addClip (trackId, trackId + "c" + juce::String (c), "item", c * 1000.0, 900.0, 0.0, c % 8);
    }
}

// Run only by the test below, in a child process: saves until killed, and
// dies with its parent.
TEST (ProjectFileCrash, DISABLED_SavesInALoopUntilKilled)
{
    const auto target = juce::SystemStats::getEnvironmentVariable (saveLoopTargetVariable, {});
    const auto parent = juce::SystemStats::getEnvironmentVariable (saveLoopParentVariable, {}).getIntValue();
    ASSERT_TRUE (target.isNotEmpty());
    ASSERT_EQ (::prctl (PR_SET_PDEATHSIG, SIGKILL), 0);
    ASSERT_EQ (::getppid(), parent) << "the parent is gone already";

    const auto progress = progressFileFor (juce::File (target));
    const auto stopAt = Clock::now() + saveLoopLifetime;
    for (int generation = 1; Clock::now() < stopAt; ++generation)
    {
        ProjectState project;
        buildSizedProject (project, generation);
        ASSERT_TRUE (saveProjectFile (juce::File (target), project).wasOk());
        progress.appendText ("+");
    }
}

pid_t spawnSaveLoop (const juce::File& target)
{
    const std::string exe = juce::File ("/proc/self/exe").getLinkedTarget().getFullPathName().toStdString();
    std::string filter = "--gtest_filter=ProjectFileCrash.DISABLED_SavesInALoopUntilKilled";
    std::string alsoDisabled = "--gtest_also_run_disabled_tests";
    char* argv[] = { const_cast<char*> (exe.c_str()), filter.data(), alsoDisabled.data(), nullptr };

    std::vector<std::string> variables;
    for (auto** entry = environ; *entry != nullptr; ++entry)
        variables.emplace_back (*entry);
    variables.push_back (std::string (saveLoopTargetVariable) + "=" + target.getFullPathName().toStdString());
    variables.push_back (std::string (saveLoopParentVariable) + "=" + std::to_string (::getpid()));
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back (variable.data());
    envp.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    pid_t pid = -1;
    const auto spawned = posix_spawn (&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy (&actions);
    return spawned == 0 ? pid : -1;
}

/** Kills and reaps the save loop on every way out of a round. */
struct SaveLoopProcess
{
    pid_t pid = -1;
    int status = 0;

    void killAndReap()
    {
        if (pid <= 0)
            return;
        ::kill (pid, SIGKILL);
        ::waitpid (pid, &status, 0);
        pid = -1;
    }

    ~SaveLoopProcess() { killAndReap(); }
};

/** The generation named in a file that must read as a complete project. */
int generationIn (const juce::File& file)
{
    ProjectState project;
    const auto loaded = loadProjectFile (file, project);
    if (! loaded.ok)
        return -1;
    if (project.getTrackCount() != tracksPerSave)
        return -2;
    return project.getName().fromLastOccurrenceOf (" ", false, false).getIntValue();
}

/** A cheap test of completeness for the many frozen samples: the whole
    document is there from its first to its last brace. */
bool looksComplete (const juce::File& file)
{
    const auto text = file.loadFileAsString().trim();
    return text.startsWithChar ('{') && text.endsWithChar ('}') && text.contains ("\"$type\": \"PROJECT\"");
}

TEST (ProjectFileCrash, KillingTheSaverNeverLeavesATornFile)
{
    test::TempFolder temp;
    const auto target = temp.folder.getChildFile ("song.json");
    const auto progress = progressFileFor (target);
    std::mt19937 random (20240611u);
    std::uniform_real_distribution<double> withinSave (0.0, 1.0);
    constexpr int roundCount = 6;
    constexpr int frozenSamplesPerRound = 50;

    for (int round = 0; round < roundCount; ++round)
    {
        SaveLoopProcess saver { spawnSaveLoop (target) };
        ASSERT_GT (saver.pid, 0);

        // Two completed saves of this child: it is inside its loop, and the
        // time between them is the length of one save.
        auto waitForSave = [&] (juce::int64 savesBefore)
        {
            const auto deadline = Clock::now() + std::chrono::seconds (60);
            while (progress.getSize() == savesBefore && Clock::now() < deadline)
                std::this_thread::sleep_for (std::chrono::microseconds (200));
            return Clock::now();
        };
        const auto firstSaveDone = waitForSave (progress.getSize());
        const auto secondSaveDone = waitForSave (progress.getSize());
        ASSERT_LT (secondSaveDone - firstSaveDone, std::chrono::seconds (60)) << "the save loop did not save";
        const auto savePeriod = secondSaveDone - firstSaveDone;
        auto someMomentOfASave = [&] { return std::chrono::duration_cast<Clock::duration> (savePeriod * withinSave (random)); };

        // Freezing the saver shows the disk as a kill at that moment would
        // leave it, many times per process; the file write is a small part
        // of each save, so it takes many samples to land inside one.
        for (int sample = 0; sample < frozenSamplesPerRound; ++sample)
        {
            std::this_thread::sleep_for (someMomentOfASave());
            ASSERT_EQ (::kill (saver.pid, SIGSTOP), 0);
            int status = 0;
            ASSERT_EQ (::waitpid (saver.pid, &status, WUNTRACED), saver.pid);
            ASSERT_TRUE (WIFSTOPPED (status));
            EXPECT_TRUE (looksComplete (target)) << "round " << round << ", sample " << sample << ": torn file";
            ASSERT_EQ (::kill (saver.pid, SIGCONT), 0);
        }

        std::this_thread::sleep_for (someMomentOfASave());
        saver.killAndReap();
        ASSERT_TRUE (WIFSIGNALED (saver.status)) << "the save loop ended by itself";
        EXPECT_GE (generationIn (target), 1) << "round " << round << ": the file is torn or incomplete after the kill";
    }
}

} // namespace
} // namespace quorvalen
