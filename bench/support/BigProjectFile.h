#pragma once

// The big project as a file the real executable loads: N tracks x 200 clips
// of 0.4 s side by side over 8 shared 30 s stereo WAV files, or over a file
// each (1 600 clips with 8 tracks, 12 800 with 64).

#include "support/BackendProcess.h"
#include "support/Json.h"
#include "support/WsTestClient.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <memory>
#include <string>

namespace quorvalen::bench
{

constexpr int bigProjectClipsPerTrack = 200;
constexpr int bigProjectFiles = 8;
constexpr double bigProjectClipMs = 400.0;

inline void writeBigProjectWav (const juce::File& file, double seconds, int channels)
{
    juce::AudioBuffer<float> samples (channels, (int) (seconds * 48000.0));
    for (int i = 0; i < samples.getNumSamples(); ++i)
        for (int c = 0; c < channels; ++c)
            samples.setSample (c, i, 0.1f * (float) std::sin (i * 0.05 + c));
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), 48000.0, (unsigned int) channels, 24, {}, 0));
    if (writer != nullptr)
        writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples());
}

/** Whose files the clips play: 8 shared 30 s stereo files, or a file of
    0.5 s mono each (so 12 800 of them stay a few hundred MB). */
enum class BigProjectFiles
{
    shared,
    distinct
};

/** The project file's text; its WAV files are written into `folder` once. */
inline std::string bigProjectText (const juce::File& folder, int tracks, BigProjectFiles kind = BigProjectFiles::shared)
{
    const bool distinct = kind == BigProjectFiles::distinct;
    const int fileCount = distinct ? tracks * bigProjectClipsPerTrack : bigProjectFiles;
    const double fileSeconds = distinct ? 0.5 : 30.0;
    std::string text = R"({"schemaVersion": 1, "project": {"$type": "PROJECT", "name": "Big", "bpm": 120, "$children": [)"
                       R"({"$type": "LIBRARY", "$children": [)";
    for (int f = 0; f < fileCount; ++f)
    {
        const auto wav = folder.getChildFile ("source" + juce::String (f) + ".wav");
        if (! wav.existsAsFile())
            writeBigProjectWav (wav, fileSeconds, distinct ? 1 : 2);
        text += (f > 0 ? ", " : "") + std::string (R"({"$type": "ITEM", "id": "item)") + std::to_string (f)
                + R"(", "kind": "source", "durationMs": )" + std::to_string (fileSeconds * 1000.0) + R"(, "filePath": )"
                + juce::JSON::toString (wav.getFullPathName()).toStdString() + "}";
    }
    text += "]}";
    for (int t = 0; t < tracks; ++t)
    {
        const auto track = std::to_string (t);
        text += R"(, {"$type": "TRACK", "id": "t)" + track + R"(", "name": "Track )" + track + R"(", "$children": [)";
        for (int c = 0; c < bigProjectClipsPerTrack; ++c)
        {
            const int item = distinct ? t * bigProjectClipsPerTrack + c : (t + c) % bigProjectFiles;
            text += (c > 0 ? ", " : "") + std::string (R"({"$type": "CLIP", "id": "c)") + track + "-" + std::to_string (c)
                    + R"(", "libraryItemId": "item)" + std::to_string (item) + R"(", "offsetMs": )"
                    + std::to_string (c * bigProjectClipMs) + R"(, "inMs": )" + std::to_string (distinct ? 0 : (c % 50) * 500)
                    + R"(, "durationMs": )" + std::to_string (bigProjectClipMs) + "}";
        }
        text += "]}";
    }
    return text + "]}}";
}

/** The project file written in the backend's world, "projects/big.json". */
inline juce::File writeBigProjectFile (const test::BackendProcess& backend, int tracks,
                                       BigProjectFiles kind = BigProjectFiles::shared)
{
    const auto folder = backend.root().getChildFile ("projects");
    folder.createDirectory();
    const auto file = folder.getChildFile ("big.json");
    file.replaceWithText (juce::String (bigProjectText (folder, tracks, kind)));
    return file;
}

/** Writes the project, has the client load it and waits for its state and
    for the engine to hold every clip; false when either did not come. */
inline bool loadBigProject (test::BackendProcess& backend, test::WsTestClient& client, int tracks, int waitMs)
{
    const auto file = writeBigProjectFile (backend, tracks);
    client.send ("PROJECT_LOAD", test::jsonObject ({ { "filePath", file.getFullPathName() } }));
    return client.waitFor ("PROJECT_STATE", waitMs).has_value() && backend.waitForLog ("engine rebuilt: ", waitMs);
}

} // namespace quorvalen::bench
