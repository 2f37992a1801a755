/*
 * Finds a helper program and runs it as a child process with a time limit. A run makes a pipe,
 * spawns the child with its output and error streams on that pipe, then alternates between reading
 * output and asking whether the child has ended. The loop leaves in one of three ways: the child
 * ended, the caller asked for a stop, or time ran out; in the last two the child is killed and
 * reaped before the result is returned.
 */
#include "core/ExternalProgram.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quorvalen
{
namespace
{
bool isExecutableRegularFile (const juce::File& file)
{
    struct stat status {};
    const auto path = file.getFullPathName().toRawUTF8();
    // stat follows links, so a link to an executable file counts. The regular-file test is needed
    // because a folder can pass the X_OK check too.
    return ::stat (path, &status) == 0 && S_ISREG (status.st_mode) && ::access (path, X_OK) == 0;
}

/** Closes the descriptor when it leaves scope. */
struct Descriptor
{
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close (fd);
    }
};

int decodeStatus (int status) noexcept
{
    // runProgram stores -1 when the real status was lost. It must be caught before the macros
    // below, which would read its bits as a wait status.
    if (status == -1)
        return -1;
    // A child that exits with 3 gives 3; one ended by SIGKILL (9) gives 128 + 9 = 137.
    if (WIFEXITED (status))
        return WEXITSTATUS (status);
    if (WIFSIGNALED (status))
        return 128 + WTERMSIG (status);
    return -1;
}

/** Blocking wait, resumed after a signal. */
int reap (pid_t pid)
{
    int status = 0;
    while (::waitpid (pid, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

pid_t spawn (const juce::StringArray& arguments, int outputFd)
{
    // The strings own the bytes that argv points into, so all of them are added before the first
    // pointer is taken: a later push_back could move them and leave the earlier pointers dangling.
    std::vector<std::string> argumentText;
    for (const auto& argument : arguments)
        argumentText.push_back (argument.toStdString());
    std::vector<char*> argv;
    for (auto& text : argumentText)
        argv.push_back (text.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The pipe is close-on-exec, but the copies made by dup2 are not, so they survive into the
    // program. Both must be made before the closefrom step, which closes outputFd itself when it
    // lies above 2.
    posix_spawn_file_actions_adddup2 (&actions, outputFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2 (&actions, outputFd, STDERR_FILENO);
    // The bridge's sockets and the log must not live on in a child that outlives us.
    posix_spawn_file_actions_addclosefrom_np (&actions, STDERR_FILENO + 1);

    // The backend blocks the termination signals in every thread and ignores
    // SIGPIPE; a child would inherit both and could not be stopped politely.
    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    sigset_t noSignals, defaultSignals;
    sigemptyset (&noSignals);
    sigemptyset (&defaultSignals);
    for (const int signal : { SIGPIPE, SIGINT, SIGTERM, SIGHUP })
        sigaddset (&defaultSignals, signal);
    posix_spawnattr_setsigmask (&attributes, &noSignals);
    posix_spawnattr_setsigdefault (&attributes, &defaultSignals);
    // The mask and the default set are applied only when these flags name them.
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, and pid is meaningful only
    // when it returns 0.
    const int failed = ::posix_spawn (&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&actions);
    return failed == 0 ? pid : -1;
}
} // namespace

juce::File findProgram (const juce::String& name)
{
    if (name.isEmpty() || name.containsChar ('/'))
        return {};

    const auto beside = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile (name);
    if (isExecutableRegularFile (beside))
        return beside;

    const auto* path = std::getenv ("PATH");
    if (path == nullptr)
        return {};

    juce::StringArray folders;
    folders.addTokens (juce::String::fromUTF8 (path), ":", {});
    for (const auto& folder : folders)
    {
        if (! folder.startsWithChar ('/'))
            continue;
        const auto candidate = juce::File (folder).getChildFile (name);
        if (isExecutableRegularFile (candidate))
            return candidate;
    }
    return {};
}

ProgramRun runProgram (const juce::StringArray& arguments, int timeoutMs, const std::function<bool()>& stopRequested)
{
    ProgramRun run;
    if (arguments.isEmpty() || ! juce::File::isAbsolutePath (arguments[0]))
        return run;

    int pipeFds[2];
    // The close-on-exec flag is set as the pipe is made, so a program started by another thread at
    // the same moment cannot inherit the write end and keep the pipe open.
    if (::pipe2 (pipeFds, O_CLOEXEC) != 0)
        return run;
    Descriptor readEnd { pipeFds[0] };
    const auto pid = spawn (arguments, pipeFds[1]);
    ::close (pipeFds[1]);  // our copy: the pipe ends once the child has closed its own
    if (pid < 0)
        return run;

    const auto deadlineMs = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    std::string output;
    bool outputOpen = true;
    int status = 0;
    bool exited = false;
    bool stopped = false;

    while (! exited)
    {
        // Asked before the clock is checked, so a stop request wins when both apply in the same
        // round.
        if (stopRequested && stopRequested())
        {
            stopped = true;
            break;
        }

        const auto remainingMs = deadlineMs - juce::Time::getMillisecondCounterHiRes();
        if (remainingMs <= 0)
            break;

        // Short polls: a program may end while something it started still holds the pipe.
        if (outputOpen)
        {
            pollfd waitFor { readEnd.fd, POLLIN, 0 };
            // The wait never runs past the deadline: with 7.5 ms left it is 7 ms, and below 1 ms
            // it becomes 0, which returns at once.
            const int ready = ::poll (&waitFor, 1, (int) juce::jmin (20.0, remainingMs));
            if (ready > 0)
            {
                char chunk[4096];
                // Reading goes on after the limit is reached so the child never stalls on a full
                // pipe. With 16000 bytes kept and 4096 read, 384 are appended; after that each
                // append adds 0.
                const auto got = ::read (readEnd.fd, chunk, sizeof (chunk));
                if (got > 0)
                    output.append (chunk, (size_t) juce::jmin ((juce::int64) got,
                                                               (juce::int64) ProgramRun::maxOutputBytes - (juce::int64) output.size()));
                else if (got == 0 || errno != EINTR)
                    outputOpen = false;
            }
        }
        else
        {
            // Once the pipe has ended, poll would report it at once each time and the loop would
            // spin, so it sleeps between checks on the child.
            juce::Thread::sleep ((int) juce::jmin (5.0, remainingMs));
        }

        // With WNOHANG this returns 0 while the child still runs, so the loop goes round again.
        const auto waited = ::waitpid (pid, &status, WNOHANG);
        if (waited < 0 && errno == ECHILD)
            status = -1;  // reaped elsewhere: ended, with its status lost
        exited = waited == pid || (waited < 0 && errno == ECHILD);
    }

    if (! exited)
    {
        ::kill (pid, SIGKILL);
        // SIGKILL cannot be caught or ignored, so this waits for the child's end and leaves no
        // zombie. Output read so far is still returned.
        reap (pid);
        run.outcome = stopped ? ProgramRun::Outcome::stopped : ProgramRun::Outcome::timedOut;
    }
    else
    {
        // What it wrote just before it ended is still in the pipe.
        ::fcntl (readEnd.fd, F_SETFL, O_NONBLOCK);
        char chunk[4096];
        // The descriptor no longer blocks, so the loop ends when the pipe is empty even if a
        // process the child started still holds the write end.
        for (ssize_t got; outputOpen && (got = ::read (readEnd.fd, chunk, sizeof (chunk))) > 0;)
            output.append (chunk, (size_t) juce::jmin ((juce::int64) got,
                                                       (juce::int64) ProgramRun::maxOutputBytes - (juce::int64) output.size()));
        run.outcome = ProgramRun::Outcome::exited;
        run.exitCode = decodeStatus (status);
    }

    run.output = juce::String::fromUTF8 (output.data(), (int) output.size());
    return run;
}

} // namespace quorvalen
