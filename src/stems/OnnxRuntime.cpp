#include "stems/OnnxRuntime.h"

#include "core/CommandLine.h"
#include "core/Logger.h"
#include "stems/GpuFallback.h"
#include "stems/StemRecords.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <string_view>
#include <thread>

namespace quorvalen
{
namespace
{
std::mutex openingLock;
constexpr const char* ortTelemetryVariable = "ORT_DISABLE_TELEMETRY";
std::atomic<const OrtApi*> processApi { nullptr };

void ORT_API_CALL logFromOrt (void*, OrtLoggingLevel severity, const char* category, const char*,
                              const char* codeLocation, const char* message)
{
    // The environments log at error level: errors are kept as INFO because the
    // failure they belong to is reported (and logged) by whoever called.
    const int level = severity == ORT_LOGGING_LEVEL_ERROR   ? logInfo
                      : severity == ORT_LOGGING_LEVEL_FATAL ? logWarn
                                                            : logDebug;
    logMessage (level, "onnx", ortLogLine (category, codeLocation, message));
}

/** A descriptor closed when it goes. */
struct OpenedFile
{
    int fd = -1;
    ~OpenedFile()
    {
        if (fd >= 0)
            ::close (fd);
    }
};

juce::String installSentence (const juce::String& path)
{
    return "Install it with scripts/setup, which puts onnxruntime-node 1.30.0's libonnxruntime.so.1 at " + path + ".";
}
} // namespace

void turnOffOrtTelemetry()
{
    // The library's telemetry runs a worker thread of its own statics, started
    // by the first environment and never ended by releasing it: it would still
    // run while the exit handlers destroy the statics it uses. Forced on: a
    // value from outside must not bring the thread back. setenv only when
    // needed, since other threads may read the environment meanwhile.
    const char* current = std::getenv (ortTelemetryVariable);
    if (current == nullptr || std::string_view (current) != "1")
        ::setenv (ortTelemetryVariable, "1", 1);
}

OrtLibraryOpening openOrtLibrary (const juce::String& path)
{
    turnOffOrtTelemetry();
    auto* handle = dlopen (path.toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        const char* reason = dlerror();
        return { nullptr, {}, "The onnxruntime library the stem separation needs could not be loaded ("
                              + juce::String::fromUTF8 (reason != nullptr ? reason : "unknown reason") + "). "
                              + installSentence (path) };
    }
    using GetApiBase = const OrtApiBase* (*) ();
    auto getApiBase = reinterpret_cast<GetApiBase> (dlsym (handle, "OrtGetApiBase"));
    const OrtApiBase* base = getApiBase != nullptr ? getApiBase() : nullptr;
    const OrtApi* api = base != nullptr ? base->GetApi (requiredOrtApiVersion) : nullptr;
    const juce::String version = base != nullptr ? juce::String::fromUTF8 (base->GetVersionString()) : "none";
    if (api == nullptr)
    {
        // Nothing of it ran beyond its loading: no environment, no thread.
        dlclose (handle);
        return { nullptr, version, "The onnxruntime library at " + path + " (version " + version
                              + ") does not offer the API version " + juce::String (requiredOrtApiVersion)
                              + " the stem separation needs. " + installSentence (path) };
    }
    return { api, version, {} };
}

juce::String installedOrtLibraryPath()
{
    const auto chosen = readEnvironment ("QUORVALEN_ONNXRUNTIME_LIBRARY");
    return chosen.isNotEmpty() ? chosen : juce::String (QUORVALEN_ONNXRUNTIME_LIBRARY);
}

const OrtApi& ortApi()
{
    if (const auto* api = processApi.load (std::memory_order_acquire))
        return *api;
    const std::scoped_lock lock (openingLock);
    if (const auto* api = processApi.load (std::memory_order_acquire))
        return *api;
    const auto opening = openOrtLibrary (installedOrtLibraryPath());
    if (opening.api == nullptr)
        throw StemSeparationError (StemFailureCode::model, opening.error);
    logMessage (logInfo, "stems", "onnxruntime " + juce::String::fromUTF8 (opening.version.toRawUTF8())
                                      + " loaded from " + installedOrtLibraryPath());
    processApi.store (opening.api, std::memory_order_release);
    return *opening.api;
}

void throwOnOrtError (OrtStatus* status)
{
    if (status == nullptr)
        return;
    const auto& api = ortApi();
    const OrtErrorCode code = api.GetErrorCode (status);
    std::string message = api.GetErrorMessage (status);
    api.ReleaseStatus (status);
    throw OrtError (code, message);
}

OrtOwned<OrtValue> createFloatTensorOver (OrtMemoryInfo& memoryInfo, float* data, size_t count, const std::vector<int64_t>& shape)
{
    OrtValue* value = nullptr;
    throwOnOrtError (ortApi().CreateTensorWithDataAsOrtValue (&memoryInfo, data, count * sizeof (float), shape.data(), shape.size(),
                                                             ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &value));
    return OrtOwned<OrtValue> (value);
}

OrtOwned<OrtEnv> createOrtEnvironment (const char* logId)
{
    const auto& api = ortApi();
    OrtEnv* env = nullptr;
    throwOnOrtError (api.CreateEnvWithCustomLogger (logFromOrt, nullptr, ORT_LOGGING_LEVEL_ERROR, logId, &env));
    OrtOwned<OrtEnv> owned (env);
    throwOnOrtError (api.SetLanguageProjection (env, ORT_PROJECTION_CPLUSPLUS));
    return owned;
}

juce::String ortLogLine (const char* category, const char* codeLocation, const char* message)
{
    juce::String line;
    if (category != nullptr && *category != 0)
        line << "[" << juce::String::fromUTF8 (category) << "] ";
    if (codeLocation != nullptr && *codeLocation != 0)
        line << juce::String::fromUTF8 (codeLocation) << " ";
    if (message != nullptr)
        line << juce::String::fromUTF8 (message);
    return line;
}

int ortIntraOpThreadCount (int hardwareThreads, int physicalCores) noexcept
{
    // Two hardware threads stay free for the audio and message threads.
    const int limit = hardwareThreads <= 0 ? 1 : std::max (1, hardwareThreads - 2);
    return physicalCores <= 0 ? limit : std::max (1, std::min (physicalCores, limit));
}

OrtOwned<OrtSessionOptions> createStemSessionOptions (bool useGpu, const GpuProviderAppend& appendGpuProvider)
{
    const auto& api = ortApi();
    OrtSessionOptions* raw = nullptr;
    throwOnOrtError (api.CreateSessionOptions (&raw));
    OrtOwned<OrtSessionOptions> options (raw);
    throwOnOrtError (api.SetIntraOpNumThreads (raw, ortIntraOpThreadCount()));
    throwOnOrtError (api.SetSessionGraphOptimizationLevel (raw, ORT_ENABLE_ALL));
    if (useGpu)
    {
        throwOnOrtError (api.DisableMemPattern (raw));
        throwOnOrtError (api.SetSessionExecutionMode (raw, ORT_SEQUENTIAL));
        appendGpuProvider (api, *raw);
    }
    return options;
}

int ortIntraOpThreadCount (const CpuAllowance& allowance) noexcept
{
    if (allowance.affinityCpus <= 0)
        return ortIntraOpThreadCount ((int) std::thread::hardware_concurrency(), juce::SystemStats::getNumPhysicalCpus());
    return ortIntraOpThreadCount (usableCpuCount (allowance), usableCoreCount (allowance));
}

int ortIntraOpThreadCount()
{
    return ortIntraOpThreadCount (readCpuAllowance());
}

OrtOwned<OrtSession> loadStemSession (OrtEnv& environment, OrtSessionOptions& options, const juce::String& modelPath, bool onGpu)
{
    // onnxruntime opens what it is given with a plain blocking open: a path
    // swapped for a FIFO after the run's check would hold the job there for
    // good, past any cancel or shut-down. It is handed the descriptor opened
    // here instead, never blocking, and only once it is a regular file; the
    // /proc link reopens that very file, whatever the path names by then.
    const OpenedFile model { ::open (modelPath.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY) };
    if (model.fd < 0)
        throw StemSeparationError (StemFailureCode::model, "Could not open the model " + modelPath + ": "
                                                               + juce::String::fromUTF8 (std::strerror (errno)));
    struct stat status {};
    if (::fstat (model.fd, &status) != 0 || ! S_ISREG (status.st_mode))
        throw StemSeparationError (StemFailureCode::model, "The model " + modelPath + " is not a regular file.");
    const auto openedPath = "/proc/self/fd/" + juce::String (model.fd);

    OrtSession* session = nullptr;
    if (auto* status = ortApi().CreateSession (&environment, openedPath.toRawUTF8(), &options, &session))
    {
        const auto text = juce::String::fromUTF8 (ortApi().GetErrorMessage (status));
        if (onGpu && classifyGpuFailure (text))
            throwOnOrtError (status);  // the GPU's failure: the CPU may still load it
        ortApi().ReleaseStatus (status);
        throw StemSeparationError (StemFailureCode::model, "Could not load the model " + modelPath + ": " + text);
    }
    return OrtOwned<OrtSession> (session);
}

void logStemSession (const juce::String& modelPath, bool onGpu, bool cacheHit, std::chrono::steady_clock::time_point start)
{
    const double elapsedMs = (double) std::chrono::duration_cast<std::chrono::nanoseconds> (
                                 std::chrono::steady_clock::now() - start).count() / 1.0e6;
    logMessage (logInfo, "stem-perf", "session model=" + juce::File (modelPath).getFileNameWithoutExtension() + " provider="
                                          + (onGpu ? "gpu" : "cpu") + " cache=" + (cacheHit ? "hit" : "miss")
                                          + " durationMs=" + juce::String (elapsedMs, 1));
}

void logStemStep (const juce::String& jobId, const juce::String& operation,
                  std::chrono::steady_clock::time_point start, const juce::String& detail)
{
    const double elapsedMs = (double) std::chrono::duration_cast<std::chrono::nanoseconds> (
                                 std::chrono::steady_clock::now() - start).count() / 1.0e6;
    juce::String line = "step job=" + jobId + " operation=" + operation + " durationMs=" + juce::String (elapsedMs, 1);
    if (detail.isNotEmpty())
        line << " " << detail;
    logMessage (logInfo, "stem-perf", line);
}

} // namespace quorvalen
