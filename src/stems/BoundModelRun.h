#pragma once

#include "stems/OnnxRuntime.h"
#include "stems/StemRecords.h"

#include <vector>

namespace quorvalen
{

/** Where a model input is read from or an output written to: `count` floats
    of `shape` that the caller owns. */
struct ModelTensorPlace
{
    float* data = nullptr;
    size_t count = 0;
    std::vector<int64_t> shape;
};

/** A session's inputs and outputs, in the model's order, bound once to float
    tensors over the caller's buffers, which must outlive it: each run reads
    the input buffers and writes the outputs in place, with no name looked up
    and no tensor made per run. Every stem engine runs its model through one.
    Thread: the separating one. */
class BoundModelRun
{
public:
    /** Throws OrtError when the session has fewer inputs or outputs than
        given, or a tensor cannot be made or bound. */
    BoundModelRun (OrtSession& session, const std::vector<ModelTensorPlace>& inputs, const std::vector<ModelTensorPlace>& outputs);

    /** One model run, ended by a cancel while it runs (runOrtCancellable). */
    void run (const StemCancelCheck& isCancelled);

private:
    OrtSession& session;
    OrtOwned<OrtMemoryInfo> memoryInfo;
    std::vector<OrtOwned<OrtValue>> tensors;  // inputs, then outputs
    OrtOwned<OrtIoBinding> binding;           // last: released before the tensors it holds
};

/** Throws StemSeparationError (inference) naming the model when any of the
    `count` floats of its output at `output` is NaN or infinite: such output
    would be written as a silent or a full-scale stem and reported ready. */
void throwIfNotFinite (const float* output, size_t count, const juce::String& modelName);

} // namespace quorvalen
