#include "stems/CancellableRun.h"

#include "core/Logger.h"
#include "stems/OnnxRuntime.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace quorvalen
{
namespace
{
constexpr auto cancelPollInterval = std::chrono::milliseconds (50);

/** The watcher of one run. The run thread sets `done` under the lock and
    wakes it, so a run that ends normally is not kept waiting for the rest of
    a polling interval. */
class RunCancelWatcher
{
public:
    RunCancelWatcher (OrtRunOptions& optionsToUse, const StemCancelCheck& checkToUse)
        : options (optionsToUse), isCancelled (checkToUse), thread ([this] { watch(); })
    {
    }

    ~RunCancelWatcher()
    {
        try
        {
            stop();
        }
        catch (...)
        {
            // Leaving through an exception already: the run's own is the one told.
        }
    }

    /** Ends the watch and joins the thread; throws what the check threw. */
    void stop()
    {
        {
            const std::scoped_lock lock (mutex);
            done = true;
        }
        wake.notify_all();
        if (thread.joinable())
            thread.join();
        if (failure != nullptr)
            std::rethrow_exception (std::exchange (failure, nullptr));
    }

private:
    void watch()
    {
        // Nothing may leave the thread (it would end the process): a check
        // that throws ends the run and its exception is the run's failure.
        try
        {
            watchUntilDone();
        }
        catch (...)
        {
            failure = std::current_exception();
            if (auto* status = ortApi().RunOptionsSetTerminate (&options))
                ortApi().ReleaseStatus (status);
        }
    }

    void watchUntilDone()
    {
        std::unique_lock lock (mutex);
        while (! done)
        {
            lock.unlock();
            const bool cancelled = isCancelled();
            lock.lock();
            if (cancelled && ! done)
            {
                // Set at most once: the options belong to this run alone.
                if (auto* status = ortApi().RunOptionsSetTerminate (&options))
                {
                    logMessage (logWarn, "stems", "Could not end an onnxruntime run: "
                                                      + juce::String::fromUTF8 (ortApi().GetErrorMessage (status)));
                    ortApi().ReleaseStatus (status);
                }
                return;
            }
            wake.wait_for (lock, cancelPollInterval, [this] { return done; });
        }
    }

    OrtRunOptions& options;
    const StemCancelCheck& isCancelled;
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::exception_ptr failure;  // the watcher's; read once it is joined
    std::thread thread;  // last: it starts once everything it reads exists
};
} // namespace

void runOrtCancellable (const StemCancelCheck& isCancelled, const std::function<OrtStatus* (OrtRunOptions*)>& run)
{
    const auto& api = ortApi();
    OrtRunOptions* rawOptions = nullptr;
    throwOnOrtError (api.CreateRunOptions (&rawOptions));
    const OrtOwned<OrtRunOptions> options (rawOptions);

    try
    {
        OrtStatus* status = nullptr;
        if (isCancelled)
        {
            RunCancelWatcher watcher (*options, isCancelled);
            status = run (options.get());
            try
            {
                watcher.stop();
            }
            catch (...)
            {
                if (status != nullptr)
                    api.ReleaseStatus (status);
                throw;
            }
        }
        else
        {
            status = run (options.get());
        }
        throwOnOrtError (status);
    }
    catch (const OrtError&)
    {
        if (isCancelled && isCancelled())
            throw StemSeparationError (StemFailureCode::cancelled, "Cancelled");
        throw;
    }
}

void runWithBindingCancellable (const StemCancelCheck& isCancelled, OrtSession* session, OrtIoBinding* binding)
{
    runOrtCancellable (isCancelled, [session, binding] (OrtRunOptions* options)
                       { return ortApi().RunWithBinding (session, options, binding); });
}

} // namespace quorvalen
