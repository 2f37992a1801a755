/*
 * Runs a backend executable as a child process inside a temporary folder of its own and lets a
 * test watch, signal and stop it. The constructor prepares the folder and spawns the child; two
 * reader threads then drain its output streams into buffers, which the wait and text methods read
 * under each buffer's lock. The log is read from disk afresh at each look. waitForExit alone reaps
 * the child and sets exitStatus, which the signal, stack and start-up methods check first.
 */
#include "support/BackendProcess.h"

#include "support/FreePort.h"
#include "support/TemporaryFolder.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

extern char** environ;

namespace quorvalen::test
{
namespace
{
using Clock = std::chrono::steady_clock;

// Sends nothing and closes at once, so the server sees a client that comes and goes.
bool canConnect (int port)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    const bool connected = ::connect (fd, (sockaddr*) &address, sizeof (address)) == 0;
    ::close (fd);
    return connected;
}

// Builds the environment in layers, a later one replacing the same name in an earlier one: the
// inherited variables, the private folders, the options' switches, then the test's own entries.
std::vector<std::string> childEnvironment (const juce::File& root, const BackendOptions& options)
{
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        const std::string text (*entry);
        const auto equals = text.find ('=');
        if (equals == std::string::npos || text.rfind ("QUORVALEN_", 0) == 0)
            continue;  // the caller's own settings must not leak into the test
        // Split at the first '=', so a value may hold more of them: "A=b=c" gives A the value
        // "b=c".
        values[text.substr (0, equals)] = text.substr (equals + 1);
    }

    // Creates the folder as well as naming it, so the child finds each of these directories in
    // place.
    const auto folder = [&] (const char* name)
    {
        auto child = root.getChildFile (name);
        child.createDirectory();
        return child.getFullPathName().toStdString();
    };

    values["HOME"] = folder ("home");
    values["XDG_CONFIG_HOME"] = folder ("config");
    values["XDG_CACHE_HOME"] = folder ("cache");
    values["XDG_DATA_HOME"] = folder ("data");
    values["TMPDIR"] = folder ("tmp");
    if (options.withLogDirectory)
        values["QUORVALEN_LOG_DIR"] = folder ("log");
    if (options.withDiagnosticsDirectory)
        values["QUORVALEN_DIAG_DIR"] = folder ("diag");
    if (options.useJackServer)
    {
        values["QUORVALEN_OUTPUT_DEVICE_TYPE"] = "JACK";
        values["QUORVALEN_OUTPUT_DEVICE_NAME"] = "system";  // the dummy driver's playback client
    }
    // Last, so a test can override even HOME or the log directory set above.
    for (const auto& [key, value] : options.environment)
        values[key] = value;

    std::vector<std::string> result;
    for (const auto& [key, value] : values)
        result.push_back (key + "=" + value);
    return result;
}
} // namespace

BackendProcess::BackendProcess (BackendOptions options)
    : rootFolder (test::makeTemporaryFolder ("quorvalen-test-"))
{
    rootFolder.createDirectory();
    logsToFile = options.withLogDirectory;
    // Runs before the spawn, so the child finds the prepared files at its first look. The home,
    // config and cache folders are made later, in launch, so the hook creates those it writes
    // into.
    if (options.beforeStart)
        options.beforeStart (rootFolder);
    launch (options);
}

BackendProcess::~BackendProcess()
{
    // Skipped when the exit status is already known, as after stop().
    if (! exitStatus && childPid > 0)
    {
        sendSignal (SIGTERM);
        if (! waitForExit (10000))
        {
            ::kill (childPid, SIGKILL);
            waitForExit (5000);
        }
    }

    // A std::thread destroyed while joinable ends the whole program, and the readers write into
    // members of this object.
    for (auto* capture : { &out, &err })
        if (capture->reader.joinable())
            capture->reader.join();

    rootFolder.deleteRecursively();
}

std::string BackendProcess::jackServerName()
{
    const char* name = std::getenv ("JACK_DEFAULT_SERVER");
    return name != nullptr ? name : "";
}

void BackendProcess::launch (const BackendOptions& options)
{
    std::vector<std::string> arguments { options.executable.empty() ? QUORVALEN_BACKEND_EXE : options.executable };
    // A test that gives its own arguments gets no generated port or token, and listeningPort stays
    // 0.
    if (! options.arguments.empty())
    {
        arguments.insert (arguments.end(), options.arguments.begin(), options.arguments.end());
    }
    else
    {
        if (options.passPort)
        {
            listeningPort = findFreeLoopbackPort();
            arguments.push_back ("--port");
            arguments.push_back (std::to_string (listeningPort));
        }
        if (options.token.isNotEmpty())
        {
            arguments.push_back ("--token");
            arguments.push_back (options.token.toStdString());
        }
    }
    // Appended in both cases, also after arguments the test gave itself.
    arguments.insert (arguments.end(), options.extraArguments.begin(), options.extraArguments.end());

    const auto environment = childEnvironment (rootFolder, options);

    // These point into the strings of `arguments` and `environment`, so neither vector may change
    // until posix_spawn has returned.
    std::vector<char*> argv, envp;
    for (auto& a : arguments) argv.push_back (const_cast<char*> (a.c_str()));
    for (auto& e : environment) envp.push_back (const_cast<char*> (e.c_str()));
    argv.push_back (nullptr);
    envp.push_back (nullptr);

    int outPipe[2], errPipe[2];
    ::pipe2 (outPipe, O_CLOEXEC);
    ::pipe2 (errPipe, O_CLOEXEC);

    // The actions run in the child in the order added: the pipe ends must be copied to 1 and 2
    // before everything from 3 up is closed. The copies lose the close-on-exec flag, so they
    // survive into the program.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2 (&actions, errPipe[1], STDERR_FILENO);
    // The program is started after this change of directory, so a relative executable path would
    // be looked up in the root folder.
    posix_spawn_file_actions_addchdir_np (&actions, rootFolder.getFullPathName().toRawUTF8());
    // Nothing else of the test's goes with it: a JACK client's socket held by a
    // backend that outlives a crashed test would keep the server writing to a
    // client nobody reads, and wedge every later JACK client.
    posix_spawn_file_actions_addclosefrom_np (&actions, STDERR_FILENO + 1);

    // The child starts with the default signal mask, whatever the test runner blocks.
    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    sigset_t none;
    sigemptyset (&none);
    posix_spawnattr_setsigmask (&attributes, &none);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGMASK);

    const int failed = posix_spawn (&childPid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy (&actions);
    posix_spawnattr_destroy (&attributes);
    ::close (outPipe[1]);
    ::close (errPipe[1]);

    // posix_spawn returns its error number. No reader thread owns the read ends yet, so they are
    // closed before the throw.
    if (failed != 0)
    {
        childPid = -1;
        ::close (outPipe[0]);
        ::close (errPipe[0]);
        throw std::runtime_error ("cannot start " + arguments[0]);
    }

    // The parent's write ends are closed by now; otherwise the readers would never see end of
    // file, and joining them would hang.
    out.reader = std::thread ([this, fd = outPipe[0]] { readInto (fd, out); });
    err.reader = std::thread ([this, fd = errPipe[0]] { readInto (fd, err); });
}

void BackendProcess::readInto (int fd, Capture& capture)
{
    char buffer[4096];
    for (;;)
    {
        const auto n = ::read (fd, buffer, sizeof (buffer));
        if (n <= 0)
            break;
        // Locked only after the blocking read, so a quiet child never keeps the text methods
        // waiting.
        std::lock_guard<std::mutex> lock (capture.mutex);
        capture.text.append (buffer, (std::size_t) n);
        capture.changed.notify_all();
    }
    ::close (fd);
}

bool BackendProcess::waitForText (const Capture& capture, const std::string& text, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock (capture.mutex);
    // Searches all text since the start, so text that came earlier succeeds at once and a match
    // split over two reads is found.
    return const_cast<std::condition_variable&> (capture.changed)
        .wait_for (lock, std::chrono::milliseconds (timeoutMs),
                   [&] { return capture.text.find (text) != std::string::npos; });
}

bool BackendProcess::waitForStdout (const std::string& text, int timeoutMs) { return waitForText (out, text, timeoutMs); }
bool BackendProcess::waitForStderr (const std::string& text, int timeoutMs) { return waitForText (err, text, timeoutMs); }

bool BackendProcess::waitForLog (const std::string& text, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
    while (Clock::now() < deadline)
    {
        if (logText().find (text) != std::string::npos)
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    // One last look, for text written during the final sleep; a time-out of 0 still checks once.
    return logText().find (text) != std::string::npos;
}

std::string BackendProcess::stdoutText() const
{
    std::lock_guard<std::mutex> lock (out.mutex);
    return out.text;
}

std::string BackendProcess::stderrText() const
{
    std::lock_guard<std::mutex> lock (err.mutex);
    return err.text;
}

std::string BackendProcess::threadStacks() const
{
    if (childPid <= 0 || exitStatus.has_value())
        return {};
    juce::ChildProcess gdb;
    if (! gdb.start (juce::StringArray { "gdb", "-p", juce::String (childPid), "-batch", "-nx", "-ex",
                                         "thread apply all bt" },
                     juce::ChildProcess::wantStdOut))
        return {};
    // Symbols of a sanitized build take a while to load on a busy machine.
    const auto text = gdb.readAllProcessOutput();
    // Waited for only after its output is drained: gdb could otherwise block on a full pipe and
    // not finish.
    gdb.waitForProcessToFinish (120000);
    return text.toStdString();
}

std::string BackendProcess::logText() const
{
    // A log not yet created reads as empty text, so the searches just find nothing.
    return logFile().loadFileAsString().toStdString();
}

int BackendProcess::countInLog (const std::string& text) const
{
    const auto log = logText();
    int count = 0;
    // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (auto at = log.find (text); at != std::string::npos; at = log.find (text, at + 1))
        ++count;
    return count;
}

bool BackendProcess::waitUntilRunning (int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
    while (Clock::now() < deadline)
    {
        // Checked first: another process may hold the port this one failed to take.
        if (exitStatus || waitForExit (0))
            return false;

        // With a log, the start-up line alone decides and the port is not tried; without one, a
        // port must have been generated.
        const bool running = logsToFile ? logText().find ("[perf] startup complete @ ") != std::string::npos
                                        : listeningPort > 0 && canConnect (listeningPort);
        if (running)
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    // A start-up that never finished says where it stands, for the run's report.
    std::cerr << "backend pid " << childPid << " not running after " << timeoutMs << " ms; its log:\n"
              << logText() << "\nits stderr:\n" << stderrText() << "\nits threads:\n" << threadStacks() << std::endl;
    return false;
}

void BackendProcess::sendSignal (int signalNumber)
{
    // Once the child is reaped, the system may give its pid to another process.
    if (childPid > 0 && ! exitStatus)
        ::kill (childPid, signalNumber);
}

std::optional<int> BackendProcess::waitForExit (int timeoutMs)
{
    if (exitStatus || childPid <= 0)
        return exitStatus;

    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
    for (;;)
    {
        int status = 0;
        // Does not block, so the deadline holds; a time-out of 0 makes this a single check.
        const pid_t done = ::waitpid (childPid, &status, WNOHANG);
        if (done == childPid)
        {
            // Exit code 3 gives 3; an end by SIGKILL (9) gives 137.
            exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
            // Joined before returning, so the captured text is complete once a caller has the
            // status.
            for (auto* capture : { &out, &err })
                if (capture->reader.joinable())
                    capture->reader.join();
            return exitStatus;
        }
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
}

std::optional<int> BackendProcess::stop (int timeoutMs)
{
    sendSignal (SIGTERM);
    // On a time-out the child is left running; the destructor still ends it.
    const auto status = waitForExit (timeoutMs);
    // A shut-down that never finished says where it stands, for the run's report.
    if (! status)
        std::cerr << "backend pid " << childPid << " still running " << timeoutMs << " ms after SIGTERM; its threads:\n"
                  << threadStacks() << std::endl;
    return status;
}

} // namespace quorvalen::test
