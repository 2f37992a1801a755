#pragma once

#include "core/UsableCpus.h"

#include <juce_core/juce_core.h>
#include <onnxruntime_c_api.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace quorvalen
{

/** The oldest onnxruntime API table the stem engines work with; the header
    is newer, and only calls that table 24 has are made. */
constexpr uint32_t requiredOrtApiVersion = 24;

/** What opening an onnxruntime library gave: its API table, or null and the
    sentence that says why not and how to install it. */
struct OrtLibraryOpening
{
    const OrtApi* api = nullptr;
    juce::String version;  // the library's own, when it had one
    juce::String error;
};

/** Turns onnxruntime's telemetry off for the process (ORT_DISABLE_TELEMETRY,
    read when an environment is made): its worker thread would outlive every
    session and environment released and still run during the exit handlers.
    Changes the environment only when it does not say so already. Thread: the
    app calls it at start-up, before its threads; later calls change nothing. */
void turnOffOrtTelemetry();

/** dlopens the library at `path` (never closed again once it answered: its
    statics live until the exit handlers) after turning its telemetry off,
    and asks it for API version 24. Never throws. Thread: any. */
OrtLibraryOpening openOrtLibrary (const juce::String& path);

/** Where the library is: QUORVALEN_ONNXRUNTIME_LIBRARY when set (another
    install), else where scripts/setup installs it. */
juce::String installedOrtLibraryPath();

/** The process's API table, from the installed library opened on the first
    call; nothing of onnxruntime is mapped before that call. A failed opening
    is tried again at the next call (the user may install it meanwhile).
    Throws StemSeparationError (model) with the install sentence when the
    library is missing or too old. Thread: any. */
const OrtApi& ortApi();

/** A failed onnxruntime call: the library's text and its error code. */
class OrtError : public std::runtime_error
{
public:
    OrtError (OrtErrorCode codeToUse, const std::string& message) : std::runtime_error (message), code (codeToUse) {}
    OrtErrorCode getCode() const noexcept { return code; }

private:
    OrtErrorCode code;
};

/** Nothing for a null status; otherwise releases it and throws its OrtError. */
void throwOnOrtError (OrtStatus* status);

/** Releases each onnxruntime handle with its own release call. */
struct OrtRelease
{
    void operator() (OrtEnv* p) const noexcept { ortApi().ReleaseEnv (p); }
    void operator() (OrtSessionOptions* p) const noexcept { ortApi().ReleaseSessionOptions (p); }
    void operator() (OrtSession* p) const noexcept { ortApi().ReleaseSession (p); }
    void operator() (OrtRunOptions* p) const noexcept { ortApi().ReleaseRunOptions (p); }
    void operator() (OrtIoBinding* p) const noexcept { ortApi().ReleaseIoBinding (p); }
    void operator() (OrtMemoryInfo* p) const noexcept { ortApi().ReleaseMemoryInfo (p); }
    void operator() (OrtValue* p) const noexcept { ortApi().ReleaseValue (p); }
};

template <typename Handle>
using OrtOwned = std::unique_ptr<Handle, OrtRelease>;

/** A session's input or output name, freed by the allocator that made it. */
struct OrtAllocatedName
{
    OrtAllocator* allocator = nullptr;
    char* text = nullptr;

    OrtAllocatedName() = default;
    explicit OrtAllocatedName (OrtAllocator* allocatorToUse) : allocator (allocatorToUse) {}
    ~OrtAllocatedName()
    {
        if (text != nullptr)
            allocator->Free (allocator, text);
    }
    OrtAllocatedName (const OrtAllocatedName&) = delete;
    OrtAllocatedName& operator= (const OrtAllocatedName&) = delete;
};

/** A float tensor of `shape` over `count` floats the caller owns and keeps
    alive longer than the tensor: onnxruntime reads and writes them in place. */
OrtOwned<OrtValue> createFloatTensorOver (OrtMemoryInfo& memoryInfo, float* data, size_t count, const std::vector<int64_t>& shape);

/** An environment logging through the backend's log at error level, under
    the log id given. Thread: any. */
OrtOwned<OrtEnv> createOrtEnvironment (const char* logId);

/** The line an onnxruntime log call becomes: "[category] location message",
    each part only when present. */
juce::String ortLogLine (const char* category, const char* codeLocation, const char* message);

/** Intra-op threads of every session: all hardware threads but two (at least
    one), and no more than the physical cores when those are known (above 0). */
int ortIntraOpThreadCount (int hardwareThreads, int physicalCores) noexcept;
/** The same for the CPUs an allowance lets the process use; the machine's
    hardware threads when its mask is unknown. */
int ortIntraOpThreadCount (const CpuAllowance& allowance) noexcept;
/** The same for the calling thread's allowance now: a process held to a few
    CPUs (taskset, a container's cpuset or CPU quota) runs no more threads
    than they hold, which would only take turns on them. */
int ortIntraOpThreadCount();

/** Adds a GPU execution provider to session options; throws when it cannot. */
using GpuProviderAppend = std::function<void (const OrtApi&, OrtSessionOptions&)>;

/** Complete session options for the stem models: this machine's intra-op
    threads, every graph optimisation, and with `useGpu` the GPU provider
    (sequential, no memory pattern). Built whole before a caller swaps them
    in, so a provider that throws leaves the caller's options as they were. */
OrtOwned<OrtSessionOptions> createStemSessionOptions (bool useGpu, const GpuProviderAppend& appendGpuProvider);

/** The model at `modelPath` loaded as a session with `options`. A model that
    cannot be loaded throws StemSeparationError (model); on the GPU, a failure
    that classifyGpuFailure lays on the GPU throws its OrtError instead, so
    the caller may load it again on the CPU. */
OrtOwned<OrtSession> loadStemSession (OrtEnv& environment, OrtSessionOptions& options, const juce::String& modelPath, bool onGpu);

/** One "stem-perf" line of a session asked for since `start`:
    "session model=<file name> provider=gpu|cpu cache=hit|miss durationMs=<ms, one decimal>". */
void logStemSession (const juce::String& modelPath, bool onGpu, bool cacheHit, std::chrono::steady_clock::time_point start);

/** One "stem-perf" timing line of a pipeline step:
    "step job=<id> operation=<op> durationMs=<ms, one decimal>[ <detail>]". */
void logStemStep (const juce::String& jobId, const juce::String& operation,
                  std::chrono::steady_clock::time_point start, const juce::String& detail);

} // namespace quorvalen
