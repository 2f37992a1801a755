#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sys/types.h>

namespace quorvalen
{

/** How long one plugin file may keep the scan worker busy before the worker
    is killed and the file blacklisted. A plugin that waits forever (for a
    licence server, a lock, a dialog nobody sees) would otherwise stall the
    whole scan: the worker's keep-alive pings come from a thread of their own
    and go on while its message thread is stuck in the plugin. */
constexpr int defaultScanFileTimeoutMs = 30000;

/** Which executable serves as the scan worker, and how long it may take
    over one file. */
struct ScanWorkerSettings
{
    /** Started with the worker switch; empty means this process's own
        executable (the backend). Tests name the backend, being another binary. */
    juce::File executable;
    int fileTimeoutMs = defaultScanFileTimeoutMs;
};

/** The known list's custom scanner: every plugin file is examined in a
    worker process (the backend's own executable in worker mode), so a plugin
    that crashes takes down only the worker. The file is then blacklisted and
    the next file gets a new worker. One worker serves a whole pass unless a
    plugin ends it.

    The worker's first message after connecting carries its process id
    (scanWorkerPidMessage, ScanWorker.h): JUCE's ChildProcessCoordinator neither kills nor
    reaps its child on Linux, and a worker stuck in a plugin never reads the
    kill message it sends, so the coordinator kills it with SIGKILL and reaps
    it with waitpid itself. The same id tells a worker that died (its pipe,
    opened read-write by JUCE, never reports the end) within one poll.

    Thread: scan (the thread that runs the known list's scanning), except
    where a method says otherwise. */
class PluginScanCoordinator final : public juce::KnownPluginList::CustomScanner
{
public:
    explicit PluginScanCoordinator (ScanWorkerSettings settings = {});
    ~PluginScanCoordinator() override;

    /** Thread: message, while no scan runs. */
    void setWorkerSettings (ScanWorkerSettings settings);

    /** Sends the file to the worker and waits for its answer. False (which
        blacklists the file) when the worker cannot be started or reached,
        dies over the file or exceeds the time-out. When the scan is told to
        stop meanwhile, the worker is killed and the answer is true with no
        descriptions, so a stopped scan blacklists nothing. */
    bool findPluginTypesFor (juce::AudioPluginFormat& format,
                             juce::OwnedArray<juce::PluginDescription>& result,
                             const juce::String& fileOrIdentifier) override;

    /** Ends the worker at the end of a pass: asked to quit, killed if it
        does not within a moment, reaped either way. */
    void scanFinished() override;

    /** Kills the worker at once, so that a scan thread waiting on it gets
        going and can be joined. Reaping is left to the scan thread.
        Thread: any. */
    void killWorkerNow();

    /** What the coordinator did so far, for logs and tests. Thread: any. */
    int getWorkerLaunchCount() const noexcept { return workerLaunches.load(); }
    int getRequestCount() const noexcept { return requestsSent.load(); }

    class WorkerConnection;

private:
    enum class Ending
    {
        politely,  // ask it to quit, kill it only if it does not
        atOnce     // SIGKILL now: it is stuck, or its answer no longer matters
    };

    bool launchWorker();
    void endWorker (Ending ending);
    static void releaseConnection (std::unique_ptr<WorkerConnection> ending);
    bool hasWorkerExited();
    bool isWorkerUnreaped();
    void rememberWorkerPid (pid_t pid);
    bool shouldStopWaiting() const;

    ScanWorkerSettings settings;
    std::unique_ptr<WorkerConnection> connection;

    // The worker's id while it lives unreaped. Guarded, so that a kill from
    // another thread never reaches a process that has been reaped (whose id
    // the system may have handed on).
    std::mutex workerPidLock;
    pid_t workerPid = 0;

    std::atomic<int> workerLaunches { 0 };
    std::atomic<int> requestsSent { 0 };
};

} // namespace quorvalen
