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
    memoryInfo.reset (rawMemoryInfo);
    OrtIoBinding* rawBinding = nullptr;
    throwOnOrtError (api.CreateIoBinding (&session, &rawBinding));
    binding.reset (rawBinding);

    // The binding keeps its own copy of each name.
    for (size_t i = 0; i < inputs.size(); ++i)
    {
        OrtAllocatedName name (allocator);
        throwOnOrtError (api.SessionGetInputName (&session, i, allocator, &name.text));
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

} // namespace quorvalen
