/*
 * Ties caller-owned float buffers to an onnxruntime session once, so that repeated runs work on
 * the same memory. The constructor makes one tensor per buffer and binds it under the name the
 * session reports at that index. A caller then fills the inputs, calls run and reads the outputs.
 * The finite check is a separate step that run does not take.
 */
#include "stems/BoundModelRun.h"

#include "stems/CancellableRun.h"

namespace quorvalen
{
BoundModelRun::BoundModelRun (OrtSession& sessionToRun, const std::vector<ModelTensorPlace>& inputs,
                              const std::vector<ModelTensorPlace>& outputs)
    : session (sessionToRun)
{
    const auto& api = ortApi();
    OrtAllocator* allocator = nullptr;
    throwOnOrtError (api.GetAllocatorWithDefaultOptions (&allocator));
    OrtMemoryInfo* rawMemoryInfo = nullptr;
    throwOnOrtError (api.CreateCpuMemoryInfo (OrtArenaAllocator, OrtMemTypeDefault, &rawMemoryInfo));
    // Owned at once, so a throw from a later step of this constructor still releases it.
    memoryInfo.reset (rawMemoryInfo);
    OrtIoBinding* rawBinding = nullptr;
    throwOnOrtError (api.CreateIoBinding (&session, &rawBinding));
    binding.reset (rawBinding);

    // The binding keeps its own copy of each name.
    for (size_t i = 0; i < inputs.size(); ++i)
    {
        OrtAllocatedName name (allocator);
        throwOnOrtError (api.SessionGetInputName (&session, i, allocator, &name.text));
        // Places pair with the model's inputs by index alone, so their order in the list decides
        // which name each buffer gets.
        tensors.push_back (createFloatTensorOver (*memoryInfo, inputs[i].data, inputs[i].count, inputs[i].shape));
        throwOnOrtError (api.BindInput (rawBinding, name.text, tensors.back().get()));
    }
    for (size_t i = 0; i < outputs.size(); ++i)
    {
        OrtAllocatedName name (allocator);
        throwOnOrtError (api.SessionGetOutputName (&session, i, allocator, &name.text));
        tensors.push_back (createFloatTensorOver (*memoryInfo, outputs[i].data, outputs[i].count, outputs[i].shape));
        throwOnOrtError (api.BindOutput (rawBinding, name.text, tensors.back().get()));
    }
}

void BoundModelRun::run (const StemCancelCheck& isCancelled)
{
    runWithBindingCancellable (isCancelled, &session, binding.get());
}

void throwIfNotFinite (const float* output, size_t count, const juce::String& modelName)
{
    // x × 0 is 0 for every finite x and NaN for NaN and both infinities, so
    // one sum tells, in a loop the compiler vectorises.
    float poisoned = 0.0f;
    for (size_t i = 0; i < count; ++i)
        poisoned += output[i] * 0.0f;
    // NaN equals nothing, so one bad value is enough to reach the throw: 0.5 and infinity add up
    // as 0 + NaN = NaN. Negative values add -0, which equals 0, and a count of 0 passes.
    if (poisoned == 0.0f)
        return;
    throw StemSeparationError (StemFailureCode::inference,
                               "The model " + modelName + " gave values that are not numbers (NaN or infinite), so its stems "
                                   + "would be silence or noise. The model file may be damaged or not made for this separation.");
}

} // namespace quorvalen
