#pragma once

#include "stems/StemCleanup.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <stdexcept>
#include <vector>

namespace quorvalen
{

/** The four stems, in the order every loop over them runs and every list of
    them is kept. */
inline constexpr const char* canonicalStemNames[] = { "vocals", "drums", "bass", "other" };

/** One accepted separation, copied into the job: it never reads the project. */
struct StemSeparationRequest
{
    juce::String jobId;
    juce::String sourceItemId;   // the library item separated (also for a clip's window)
    juce::String clipId;         // empty for a library item
    juce::String sourceName;     // what the user calls the source; also the first part of every stem file name
    juce::String sourcePath;     // the audio file to separate (absolute)
    double windowStartMs = 0;    // 0, or the clip's in-point
    double windowLengthMs = 0;   // 0 for the whole file, or the clip's duration
    juce::String modelDir;       // absolute folder holding "htdemucs_ft_<stem>.onnx"
    juce::String roformerModelPath;  // the Mel-Band RoFormer vocal pack, or empty
    juce::String rhythmModelPath;    // the BS-RoFormer drums-and-bass pack, or empty
    juce::String outputDir;      // the job's stems folder
    juce::String runId;          // a new dashed UUID per accepted request
    std::vector<juce::String> stems;  // wanted stems in canonical order; empty means all four
    double overlap = 0.25;       // of consecutive segments; 0.1 for quality "fast"
    int passes = 1;              // shifted passes of the vocal model; 4 for quality "best"
    bool useGpu = false;
    StemCleanupSettings vocalCleanup;  // enhancement; cleanModel is the pipeline's to set
    bool dereverb = false;
    CleanupStrength dereverbStrength = CleanupStrength::medium;
    StemCleanupSettings drumCleanup;
    StemCleanupSettings bassCleanup;
    StemCleanupSettings otherCleanup;
};

/** One stem file written. */
struct StemResultFile
{
    juce::String stem;
    juce::String filePath;
    double sampleRate = 44100;
    double durationMs = 0;
    int channelCount = 2;
};

/** Progress of a separation: stage ("prepare", "load-model", "separate",
    "write"), percent 0 … 100 and a detail (a stem name, "gpu-fallback").
    Called on the separating thread. */
using StemProgressCallback = std::function<void (const juce::String& stage, double percent, const juce::String& detail)>;
/** One stem file finished. Called on the separating thread. */
using StemPartialCallback = std::function<void (const StemResultFile&)>;
/** True once the separation must stop; may be called from any thread. */
using StemCancelCheck = std::function<bool()>;

/** Why a stem job ended without its stems; the text is the "code" of STEM_FAILED. */
enum class StemFailureCode : int
{
    cancelled = 0,
    model = 1,      // a model file or the runtime library is missing or unusable
    decode = 2,     // the source cannot be found, read or windowed
    inference = 3,  // onnxruntime, memory or any other unexpected failure
    io = 4,         // a folder or file cannot be written
    invalid = 5,    // a refused request
};

/** "cancelled", "model", "decode", "inference", "io"; "invalid" for any other value. */
const char* stemFailureCodeName (StemFailureCode code) noexcept;

/** A failure of a separation with the sentence the user reads and its code. */
class StemSeparationError : public std::runtime_error
{
public:
    StemSeparationError (StemFailureCode codeToUse, const juce::String& message)
        : std::runtime_error (message.toStdString()), code (codeToUse) {}

    StemFailureCode getCode() const noexcept { return code; }

private:
    StemFailureCode code;
};

/** Whether the request wants the stem: its list is empty (all four) or names it exactly. */
bool isStemRequested (const StemSeparationRequest& request, const juce::String& stem);

/** The payloads of the four stem messages. Each leaves "clipId" out when the
    job has none. Thread: any (they only build values). */
juce::var buildStemProgressPayload (const juce::String& jobId, const juce::String& clipId, const juce::String& stage,
                                    double percent, const juce::String& detail);
juce::var buildStemPartialPayload (const juce::String& jobId, const juce::String& clipId, const juce::String& sourceName,
                                   const StemResultFile& result);
juce::var buildStemReadyPayload (const juce::String& jobId, const juce::String& clipId, const juce::String& sourceName,
                                 const std::vector<StemResultFile>& results);
juce::var buildStemFailedPayload (const juce::String& jobId, const juce::String& clipId, StemFailureCode code,
                                  const juce::String& error);

} // namespace quorvalen
