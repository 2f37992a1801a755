#include "core/TerminationSignals.h"

#include "core/CrashReport.h"

#include <csignal>
#include <ctime>
#include <pthread.h>

namespace quorvalen
{
namespace
{
sigset_t terminationSet()
{
    sigset_t set;
    sigemptyset (&set);
    sigaddset (&set, SIGINT);
    sigaddset (&set, SIGTERM);
    sigaddset (&set, SIGHUP);  // the terminal or session went away: shut down in order
    return set;
}
} // namespace

void TerminationSignals::blockInAllThreads()
{
    const auto set = terminationSet();
    pthread_sigmask (SIG_BLOCK, &set, nullptr);
    // A client that vanishes mid-send must give an error, not end the process.
    std::signal (SIGPIPE, SIG_IGN);
}

TerminationSignals::TerminationSignals (std::function<void (int)> callback)
    : onSignal (std::move (callback)), watcher ([this] { watch(); })
{
}

TerminationSignals::~TerminationSignals()
{
    stopping.store (true);
    watcher.join();
}

void TerminationSignals::watch()
{
    // std::thread starts inside the C++ runtime, past the executable's thread-start wrapper.
    installCrashStackForThisThread();
    const auto set = terminationSet();
    const timespec pollInterval { 0, 100 * 1000 * 1000 };

    while (! stopping.load())
    {
        const int signalNumber = sigtimedwait (&set, nullptr, &pollInterval);
        if (signalNumber > 0 && onSignal)
            onSignal (signalNumber);
    }
}

} // namespace quorvalen
