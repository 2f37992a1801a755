#include "stems/CancellableRun.h"

#include "core/Logger.h"
#include "stems/OnnxRuntime.h"

#include <condition_variable>
#include <mutex>
#include <thread>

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

    ~RunCancelWatcher() { stop(); }

    void stop()
    {
        {
            const std::scoped_lock lock (mutex);
            done = true;
        }
        wake.notify_all();
        if (thread.joinable())
            thread.join();
    }

private:
    void watch()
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
            watcher.stop();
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
