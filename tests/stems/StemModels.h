#pragma once

#include "core/ExternalProgram.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <complex>
#include <fstream>
#include <vector>

namespace quorvalen::test
{

/** The stand-in models (stem_models.py), made once per test process in a
    folder of its own: htdemucs_ft_<stem>.onnx, wrong_shape.onnx, slow.onnx. */
inline const juce::File& standInModels()
{
    static ScopedTemporaryFolder folder ("stem-models-");
    static const bool made = [] {
        const auto run = runProgram ({ "/usr/bin/python3", QUORVALEN_SOURCE_DIR "/tests/stems/stem_models.py", "models",
                                       folder.folder.getFullPathName() },
                                     120000);
        EXPECT_TRUE (run.succeeded()) << run.output;
        return run.succeeded();
    }();
    (void) made;
    return folder.folder;
}

/** A slow stand-in of `steps` nodes (slow.onnx has 40000): a run of some
    seconds per segment that loads in a fraction of slow.onnx's time. Made
    once per test process beside the other stand-ins. */
inline juce::File slowStandInModel (int steps)
{
    const auto model = standInModels().getChildFile ("slow-" + juce::String (steps) + ".onnx");
    if (! model.existsAsFile())
    {
        const auto run = runProgram ({ "/usr/bin/python3", QUORVALEN_SOURCE_DIR "/tests/stems/stem_models.py", "slow",
                                       standInModels().getFullPathName(), juce::String (steps) },
                                     120000);
        EXPECT_TRUE (run.succeeded()) << run.output;
    }
    return model;
}

/** LSAN_OPTIONS for a backend that separates: onnxruntime keeps a few bytes
    of its own statics for the process (support/onnxruntime-leaks.supp). The
    isolated entries do not get the run's environment list whole, so a test
    starting the backend hands it on itself. */
inline std::string onnxruntimeLeakOptions()
{
    return "suppressions=" QUORVALEN_SOURCE_DIR "/tests/support/onnxruntime-leaks.supp";
}

/** What stem_models.py says the separation of a 16-bit stereo 44.1 kHz WAV
    with the scaled models gives for the stem, planar; empty on failure. */
inline juce::AudioBuffer<float> expectedStem (const juce::File& sourceWav, const juce::File& scratch, const juce::String& stem,
                                              int stride, int passes)
{
    const auto prefix = scratch.getChildFile ("expected-").getFullPathName();
    const auto run = runProgram ({ "/usr/bin/python3", QUORVALEN_SOURCE_DIR "/tests/stems/stem_models.py", "expect",
                                   sourceWav.getFullPathName(), prefix, juce::String (stride), juce::String (passes) },
                                 120000);
    EXPECT_TRUE (run.succeeded()) << run.output;
    std::ifstream in ((prefix + stem + ".f32").toStdString(), std::ios::binary);
    std::vector<float> samples;
    float value = 0;
    while (in.read (reinterpret_cast<char*> (&value), sizeof value))
        samples.push_back (value);
    const int n = (int) samples.size() / 2;
    juce::AudioBuffer<float> buffer (2, n);
    for (int c = 0; c < 2; ++c)
        buffer.copyFrom (c, 0, samples.data() + (size_t) c * (size_t) n, n);
    return buffer;
}

/** The RoFormer spectrum stem_models.py works out with numpy for a planar
    stereo chunk: complex values laid out [channel][bin 1025][frame]; empty on
    failure. */
inline std::vector<std::complex<float>> referenceRoformerSpectrum (const std::vector<float>& planarChunk, const juce::File& scratch)
{
    const auto chunkFile = scratch.getChildFile ("chunk.f32");
    const auto spectrumFile = scratch.getChildFile ("spectrum.f32");
    {
        std::ofstream out (chunkFile.getFullPathName().toStdString(), std::ios::binary);
        out.write (reinterpret_cast<const char*> (planarChunk.data()), (std::streamsize) (planarChunk.size() * sizeof (float)));
        EXPECT_TRUE (out.good());
    }
    const auto run = runProgram ({ "/usr/bin/python3", QUORVALEN_SOURCE_DIR "/tests/stems/stem_models.py", "stft",
                                   chunkFile.getFullPathName(), spectrumFile.getFullPathName() },
                                 120000);
    EXPECT_TRUE (run.succeeded()) << run.output;
    std::ifstream in (spectrumFile.getFullPathName().toStdString(), std::ios::binary);
    std::vector<std::complex<float>> spectrum;
    std::complex<float> value;
    while (in.read (reinterpret_cast<char*> (&value), sizeof value))
        spectrum.push_back (value);
    return spectrum;
}

} // namespace quorvalen::test
