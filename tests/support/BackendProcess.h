#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvalen::test
{

/** How to start the backend under test. */
struct BackendOptions
{
    std::string executable;                   // another program to run in the private world
    bool passPort = true;                     // --port <free port>
    juce::String token = "test-token";        // empty: no --token argument
    bool withLogDirectory = true;             // QUORVALEN_LOG_DIR
    bool withDiagnosticsDirectory = false;    // QUORVALEN_DIAG_DIR
    bool useJackServer = false;               // prefer the test run's JACK server as output
    std::vector<std::string> arguments;       // replaces the generated arguments when set
    std::vector<std::string> extraArguments;  // appended to the generated arguments
    std::map<std::string, std::string> environment;  // added to the child's environment
    std::function<void (const juce::File& root)> beforeStart;  // prepare files in the private world
};

/** The real executable in a private world: its own port, token, temporary,
    home and XDG folders, with standard output and error captured. */
class BackendProcess
{
public:
    explicit BackendProcess (BackendOptions options = {});
    ~BackendProcess();  // SIGTERM, then SIGKILL after a grace period

    int port() const noexcept { return listeningPort; }
    pid_t pid() const noexcept { return childPid; }
    const juce::File& root() const noexcept { return rootFolder; }
    juce::File logDirectory() const { return rootFolder.getChildFile ("log"); }
    juce::File diagnosticsDirectory() const { return rootFolder.getChildFile ("diag"); }
    juce::File logFile() const { return logDirectory().getChildFile ("backend.log"); }

    /** Waits until the bridge accepts connections and, when the backend logs,
        until start-up has completed (so start-up broadcasts are over). */
    bool waitUntilRunning (int timeoutMs = 30000);

    /** Waits until a captured stream or the log holds `text`. */
    bool waitForStdout (const std::string& text, int timeoutMs = 30000);
    bool waitForStderr (const std::string& text, int timeoutMs = 30000);
    bool waitForLog (const std::string& text, int timeoutMs = 30000);

    std::string stdoutText() const;
    std::string stderrText() const;
    std::string logText() const;
    /** How many times the log holds `text`. */
    int countInLog (const std::string& text) const;

    /** Every thread's stack of the running backend, as gdb prints it: what a
        backend that stopped answering is stuck in. Empty when gdb is missing,
        cannot attach or the process has ended. Stops the process for the
        moment gdb needs, then lets it run on. */
    std::string threadStacks() const;

    /** Sends a signal; does not wait. */
    void sendSignal (int signalNumber);

    /** Waits for the process to end: its exit code, or 128 + the signal that
        ended it; nullopt on time-out. */
    std::optional<int> waitForExit (int timeoutMs = 20000);

    /** SIGTERM and wait: the exit status as waitForExit gives it. */
    std::optional<int> stop (int timeoutMs = 60000);

    /** The test run's JACK server name (empty when none is configured). */
    static std::string jackServerName();

private:
    struct Capture
    {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::string text;
        std::thread reader;
    };

    void launch (const BackendOptions& options);
    static void readInto (int fd, Capture& capture);
    bool waitForText (const Capture& capture, const std::string& text, int timeoutMs) const;

    juce::File rootFolder;
    int listeningPort = 0;
    bool logsToFile = false;
    pid_t childPid = -1;
    std::optional<int> exitStatus;
    Capture out, err;
};

} // namespace quorvalen::test
