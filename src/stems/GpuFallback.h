#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** Whether a run may use the GPU: it asked and the GPU was not given up on. */
bool gpuAllowed (bool gpuQuarantined, bool requested) noexcept;

/** Whether the text of a failed GPU run names a lost device or exhausted
    memory (case ignored), the failures a CPU rerun may survive. */
bool classifyGpuFailure (const juce::String& message);

/** A retry's percent mapped into what lies above the percent the failed
    attempt reached, both clamped to 0 … 100: (40, 50) gives 70. */
double mapSubProgress (double start, double sub) noexcept;

} // namespace quorvalen
