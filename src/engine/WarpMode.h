#pragma once

#include "core/PayloadReaders.h"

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

/** Exactly "rhythmic", "tonal" or "complex" (case-sensitive), returned as read;
    another string warns and counts as absent. Thread: message. */
inline std::optional<juce::String> readOptionalWarpMode (const juce::var& payload, const char* field)
{
    return readOptionalName (payload, field, [] (const juce::String& name) { return parseWarpMode (name).has_value(); },
                             "warp mode");
}

} // namespace quorvalen
