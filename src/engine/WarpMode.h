#pragma once

#include <juce_core/juce_core.h>
#include <optional>

namespace quorvalen
{

/** How a clip is time-stretched; the names are the wire and file spelling. */
enum class WarpMode
{
    rhythmic,
    tonal,
    complex
};

/** The wire name of the mode. Thread: any. */
inline const char* warpModeName (WarpMode mode) noexcept
{
    switch (mode)
    {
        case WarpMode::rhythmic: return "rhythmic";
        case WarpMode::tonal:    return "tonal";
        case WarpMode::complex:  return "complex";
    }

    return "rhythmic";
}

/** The mode with exactly this name; case matters, so "Tonal" is no mode. Thread: any. */
inline std::optional<WarpMode> parseWarpMode (const juce::String& name)
{
    for (auto mode : { WarpMode::rhythmic, WarpMode::tonal, WarpMode::complex })
        if (name == warpModeName (mode))
            return mode;

    return std::nullopt;
}

} // namespace quorvalen
