#include "plugins/PluginScanCoordinator.h"

#include "core/Logger.h"
#include "plugins/ScanWorker.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <csignal>
#include <sys/wait.h>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "plugins";
constexpr int replyPollMs = 50;
// A worker asked to quit leaves its message loop within a few of its own
// message cycles; one that has not after this long is killed.
constexpr int politeExitGraceMs = 2000;
constexpr int exitPollMs = 10;

juce::MemoryBlock makeRequest (const juce::AudioPluginFormat& format, const juce::String& fileOrIdentifier)
{
    juce::MemoryOutputStream request;
    request.writeString (format.getName());
    request.writeString (fileOrIdentifier);
    return request.getMemoryBlock();
}

/** The descriptions in a worker's "LIST"; children it cannot read are left out. */
void addDescriptions (const juce::XmlElement* list, juce::OwnedArray<juce::PluginDescription>& result)
{
    if (list == nullptr)
        return;
    for (auto* child : list->getChildIterator())
        if (auto description = std::make_unique<juce::PluginDescription>(); description->loadFromXml (*child))
            result.add (description.release());
}

/** The id in a worker's first message, or 0 when the message is another one. */
pid_t pidFromMessage (const juce::MemoryBlock& message)
{
    const auto text = message.toString();
    if (! text.startsWith (scanWorkerPidMessage))
        return 0;
    const auto digits = text.substring ((int) std::strlen (scanWorkerPidMessage));
    if (digits.isEmpty() || ! digits.containsOnly ("0123456789"))
        return 0;
    return (pid_t) digits.getLargeIntValue();
}
} // namespace

/** The link to one worker process. JUCE calls the handlers on its link
    thread (or, for a failed keep-alive, on the message thread); the scan
    thread waits for them under the mutex. */
class PluginScanCoordinator::WorkerConnection final : public juce::ChildProcessCoordinator
{
public:
    enum class State
    {
        nothingYet,
        replyArrived,
        connectionLost
    };

    struct Reply
    {
        State state = State::nothingYet;
        std::unique_ptr<juce::XmlElement> list;  // null when none came or it was not XML
        pid_t workerPid = 0;                     // 0 until the worker has told it
    };

    ~WorkerConnection() override { killWorkerProcess(); }

    void handleMessageFromWorker (const juce::MemoryBlock& message) override
    {
        if (const auto pid = pidFromMessage (message); pid > 0)
        {
            std::lock_guard<std::mutex> lock (mutex);
            workerPid = pid;
            arrived.notify_all();
            return;
        }

        auto parsed = juce::parseXML (message.toString());
        std::lock_guard<std::mutex> lock (mutex);
        reply = std::move (parsed);
        replyArrived = true;
        arrived.notify_all();
    }

    void handleConnectionLost() override
    {
        std::lock_guard<std::mutex> lock (mutex);
        connectionLost = true;
        arrived.notify_all();
    }

    /** Waits up to `ms` for an answer or the loss of the link, then takes
        what there is and resets the flags; lost wins over an answer. */
    Reply takeReply (int ms)
    {
        std::unique_lock<std::mutex> lock (mutex);
        arrived.wait_for (lock, std::chrono::milliseconds (ms), [this] { return replyArrived || connectionLost; });

        Reply taken;
        taken.workerPid = workerPid;
        if (connectionLost)
            taken.state = State::connectionLost;
        else if (replyArrived)
            taken.state = State::replyArrived;
        if (taken.state != State::nothingYet)
            taken.list = std::move (reply);
        replyArrived = false;
        connectionLost = false;
        return taken;
    }

    /** Waits up to `ms` for the worker's id; 0 when it has not come. */
    pid_t waitForPid (int ms)
    {
        std::unique_lock<std::mutex> lock (mutex);
        arrived.wait_for (lock, std::chrono::milliseconds (ms), [this] { return workerPid > 0 || connectionLost; });
        return workerPid;
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::unique_ptr<juce::XmlElement> reply;
    bool replyArrived = false;
    bool connectionLost = false;
    pid_t workerPid = 0;
};

void PluginScanCoordinator::releaseConnection (std::unique_ptr<WorkerConnection> ending)
{
    // JUCE's link notices a dead worker on its keep-alive thread and reports
    // it through a message to the message thread; closing the link on another
    // thread while that message is being delivered calls into a half-destroyed
    // link (seen as an abort at the end of a scan whose worker was killed).
    // The message thread closes it between its messages instead; when it no
    // longer takes messages (shutting down), it is closed here.
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr || messageManager->isThisTheMessageThread())
        return;
    // The message holds the only reference: nothing is left to free here
    // after the message thread has run it.
    std::shared_ptr<WorkerConnection> shared (std::move (ending));
    juce::MessageManager::callAsync ([shared = std::move (shared)] () mutable { shared.reset(); });
}

PluginScanCoordinator::PluginScanCoordinator (ScanWorkerSettings workerSettings)
    : settings (std::move (workerSettings))
{
}

PluginScanCoordinator::~PluginScanCoordinator()
{
    endWorker (Ending::atOnce);
}

void PluginScanCoordinator::setWorkerSettings (ScanWorkerSettings workerSettings)
{
    settings = std::move (workerSettings);
}

bool PluginScanCoordinator::findPluginTypesFor (juce::AudioPluginFormat& format,
                                                juce::OwnedArray<juce::PluginDescription>& result,
                                                const juce::String& fileOrIdentifier)
{
    if (connection == nullptr && ! launchWorker())
        return false;

    if (! connection->sendMessageToWorker (makeRequest (format, fileOrIdentifier)))
    {
        logMessage (logWarn, logTag, "could not send " + fileOrIdentifier + " to the plugin scan worker");
        endWorker (Ending::atOnce);
        return false;
    }
    ++requestsSent;

    const auto deadline = juce::Time::getMillisecondCounterHiRes() + settings.fileTimeoutMs;
    for (;;)
    {
        if (shouldStopWaiting())
        {
            // Its answer no longer matters, and it may be stuck in the plugin.
            endWorker (Ending::atOnce);
            return true;
        }

        auto reply = connection->takeReply (replyPollMs);
        rememberWorkerPid (reply.workerPid);

        if (reply.state == WorkerConnection::State::nothingYet && hasWorkerExited())
            reply.state = WorkerConnection::State::connectionLost;

        if (reply.state != WorkerConnection::State::nothingYet)
        {
            addDescriptions (reply.list.get(), result);

            if (reply.state == WorkerConnection::State::replyArrived)
                return true;

            // Killed by a stop (killWorkerNow), not by the plugin.
            if (shouldStopWaiting())
            {
                endWorker (Ending::atOnce);
                return true;
            }

            logMessage (logWarn, logTag, "the plugin scan worker died while examining " + fileOrIdentifier);
            endWorker (Ending::atOnce);
            return false;
        }

        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
        {
            logMessage (logWarn, logTag, "the plugin scan worker spent more than " + juce::String (settings.fileTimeoutMs)
                                             + " ms on " + fileOrIdentifier + "; killed it");
            endWorker (Ending::atOnce);
            return false;
        }
    }
}

void PluginScanCoordinator::scanFinished()
{
    endWorker (Ending::politely);
}

bool PluginScanCoordinator::shouldStopWaiting() const
{
    // The known list's own test asks only the current thread-pool job; the
    // scan runs on a thread of its own, whose stop request it never sees.
    return shouldExit() || juce::Thread::currentThreadShouldExit();
}

bool PluginScanCoordinator::launchWorker()
{
    const auto executable = settings.executable == juce::File()
                                ? juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                                : settings.executable;

    connection = std::make_unique<WorkerConnection>();
    if (! connection->launchWorkerProcess (executable, scanWorkerId, 0, 0))
    {
        logMessage (logError, logTag, "could not start the plugin scan worker " + executable.getFullPathName());
        connection.reset();
        return false;
    }
    ++workerLaunches;
    return true;
}

void PluginScanCoordinator::rememberWorkerPid (pid_t pid)
{
    if (pid <= 0)
        return;
    std::lock_guard<std::mutex> lock (workerPidLock);
    workerPid = pid;
}

bool PluginScanCoordinator::hasWorkerExited()
{
    std::lock_guard<std::mutex> lock (workerPidLock);
    if (workerPid <= 0)
        return false;
    int status = 0;
    if (waitpid (workerPid, &status, WNOHANG) != workerPid)
        return false;
    workerPid = 0;  // reaped
    return true;
}

bool PluginScanCoordinator::isWorkerUnreaped()
{
    std::lock_guard<std::mutex> lock (workerPidLock);
    return workerPid > 0;
}

void PluginScanCoordinator::killWorkerNow()
{
    std::lock_guard<std::mutex> lock (workerPidLock);
    if (workerPid > 0)
        ::kill (workerPid, SIGKILL);
}

void PluginScanCoordinator::endWorker (Ending ending)
{
    if (connection == nullptr)
        return;

    // A worker that has not told its id yet gets a moment to: without it, it
    // could be neither killed nor reaped.
    rememberWorkerPid (connection->waitForPid (ending == Ending::politely ? politeExitGraceMs : replyPollMs));

    if (ending == Ending::atOnce)
        killWorkerNow();

    // Sends JUCE's quit message and closes the link (the only ending it knows).
    releaseConnection (std::move (connection));

    if (ending == Ending::politely)
        for (int waitedMs = 0; waitedMs < politeExitGraceMs && isWorkerUnreaped() && ! hasWorkerExited();
             waitedMs += exitPollMs)
            juce::Thread::sleep (exitPollMs);

    std::lock_guard<std::mutex> lock (workerPidLock);
    if (workerPid <= 0)
        return;
    ::kill (workerPid, SIGKILL);
    int status = 0;
    while (waitpid (workerPid, &status, 0) < 0 && errno == EINTR)
    {
    }
    workerPid = 0;
}

} // namespace quorvalen
