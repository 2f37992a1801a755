/*
 * Stateless helpers that gate GPU use, recognise failures worth a CPU retry and scale that retry's
 * progress.
 */
#include "stems/GpuFallback.h"

namespace quorvalen
{

bool gpuAllowed (bool gpuQuarantined, bool requested) noexcept
{
    return requested && ! gpuQuarantined;
}

bool classifyGpuFailure (const juce::String& message)
{
    // Entries must stay lower case: they are sought in the lowered message, where a capital could
    // never match.
    static const char* const keywords[] = {
        // the device was lost
        "device removed", "device hung", "device reset", "device lost", "dxgi_error_device", "887a00",
        // its memory ran out
        "8007000e", "e_outofmemory", "not enough memory", "out of memory",
    };
    const auto text = message.toLowerCase();
    for (const auto* keyword : keywords)
        if (text.contains (keyword))
            return true;
    return false;
}

double mapSubProgress (double start, double sub) noexcept
{
    const double from = juce::jlimit (0.0, 100.0, start);
    // A start of 100 leaves no span, so the result stays 100.
    return from + (100.0 - from) * juce::jlimit (0.0, 100.0, sub) / 100.0;
}

} // namespace quorvalen
