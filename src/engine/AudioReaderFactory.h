#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <memory>

namespace quorvalen
{

/** Opens a reader for a file, or gives null; the app hands the owners that
    play files the engine's createReaderFor. */
using AudioReaderFactory = std::function<std::unique_ptr<juce::AudioFormatReader> (const juce::File&)>;

} // namespace quorvalen
