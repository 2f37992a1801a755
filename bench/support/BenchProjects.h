/*
 * Assembles projects of a chosen track count as value trees in memory and keeps each loaded one
 * for the rest of the run. projectOfSize calls makeProject the first time a size is asked for and
 * hands back the same object after that, so an edit made through its reference is still there for
 * the next caller of that size. The sample files of all sizes share one temporary folder, created
 * at first use, so the stored paths hold only within the run.
 */
#pragma once

// The arrangement-scale project the benchmarks share: N tracks x 200 clips,
// 8 library items per track, every item's file present on disk so the
// payload's file checks hit the disk as they would in use.

#include "project/ProjectIds.h"
#include "project/ProjectState.h"

#include <map>
#include <memory>

namespace quorvalen::bench
{

constexpr int clipsPerTrack = 200;
constexpr int itemsPerTrack = 8;

/** The media files and saved projects of the run, removed at exit. */
struct BenchFolder
{
    // The random UUID keeps runs going on at the same time out of each other's folders.
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("quorvalen-project-bench-" + juce::Uuid().toString());
    BenchFolder() { folder.createDirectory(); }
    ~BenchFolder() { folder.deleteRecursively(); }
};

inline BenchFolder& benchFolder()
{
    static BenchFolder instance;
    return instance;
}

inline juce::var clipEnvelope()
{
    juce::Array<juce::var> points;
    for (int i = 0; i < 4; ++i)
    {
        // The var made from this pointer below counts references to the object, so nothing here
        // deletes it.
        auto* point = new juce::DynamicObject();
        point->setProperty (ProjectIds::timeMs, i * 250.0);
        // Gain falls in steps over the four points: 1.0 at 0 ms, 0.8 at 250, 0.6 at 500 and 0.4 at
        // 750.
        point->setProperty (ProjectIds::gain, 1.0 - i * 0.2);
        points.add (juce::var (point));
    }
    return points;
}

/** A project of `trackCount` tracks, loaded the way a file would be. */
inline std::unique_ptr<ProjectState> makeProject (int trackCount)
{
    const auto media = benchFolder().folder.getChildFile ("samples");
    juce::ValueTree root (ProjectIds::PROJECT);
    root.setProperty (ProjectIds::name, "Bench", nullptr);
    root.setProperty (ProjectIds::bpm, 124.0, nullptr);

    juce::ValueTree library (ProjectIds::LIBRARY);
    for (int t = 0; t < trackCount; ++t)
        for (int i = 0; i < itemsPerTrack; ++i)
        {
            const auto itemId = "item-" + juce::String (t) + "-" + juce::String (i);
            const auto file = media.getChildFile (itemId + ".wav");
            // Creates the samples folder too when it is absent, and leaves an existing file as it
            // is, so a second size reuses the names of the first. The files are empty: length,
            // rate and channels come only from the properties below.
            file.create();
            juce::ValueTree item (ProjectIds::ITEM);
            item.setProperty (ProjectIds::id, itemId, nullptr);
            item.setProperty (ProjectIds::filePath, file.getFullPathName(), nullptr);
            item.setProperty (ProjectIds::kind, "sample", nullptr);
            item.setProperty (ProjectIds::name, itemId + ".wav", nullptr);
            item.setProperty (ProjectIds::durationMs, 8000.0, nullptr);
            item.setProperty (ProjectIds::sampleRate, 48000, nullptr);
            item.setProperty (ProjectIds::channelCount, 2, nullptr);
            item.setProperty (ProjectIds::bpm, 120.0, nullptr);
            library.appendChild (item, nullptr);
        }
    root.appendChild (library, nullptr);
    root.appendChild (juce::ValueTree (ProjectIds::MARKERS), nullptr);

    for (int t = 0; t < trackCount; ++t)
    {
        juce::ValueTree track (ProjectIds::TRACK);
        track.setProperty (ProjectIds::id, "track-" + juce::String (t), nullptr);
        track.setProperty (ProjectIds::name, "Track " + juce::String (t), nullptr);
        track.setProperty (ProjectIds::gain, 0.8, nullptr);
        track.setProperty (ProjectIds::pan, -0.25, nullptr);
        for (int c = 0; c < clipsPerTrack; ++c)
        {
            juce::ValueTree clip (ProjectIds::CLIP);
            clip.setProperty (ProjectIds::id, "clip-" + juce::String (t) + "-" + juce::String (c), nullptr);
            // Clips cycle through their own track's items: on track 3, clip 10 plays item-3-2. The
            // id must match the form built in the library loop.
            clip.setProperty (ProjectIds::libraryItemId, "item-" + juce::String (t) + "-" + juce::String (c % itemsPerTrack), nullptr);
            // A clip starts every 2000 ms and lasts 1900, leaving gaps of 100 ms; the last of 200
            // ends at 399900 ms.
            clip.setProperty (ProjectIds::offsetMs, c * 2000.0, nullptr);
            clip.setProperty (ProjectIds::inMs, 0.0, nullptr);
            clip.setProperty (ProjectIds::durationMs, 1900.0, nullptr);
            clip.setProperty (ProjectIds::colorIndex, c % 12, nullptr);
            if (c % 2 == 0)
                clip.setProperty (ProjectIds::warpEnabled, true, nullptr);
            // Every clip with an envelope is also warped, since a multiple of 4 is even: 50 of the
            // 200 have both, 50 only warp.
            if (c % 4 == 0)
                clip.setProperty (ProjectIds::envelopePoints, clipEnvelope(), nullptr);
            track.appendChild (clip, nullptr);
        }
        root.appendChild (track, nullptr);
    }

    auto project = std::make_unique<ProjectState>();
    project->loadProjectTree (root, benchFolder().folder.getFullPathName());
    return project;
}

inline ProjectState& projectOfSize (int trackCount)
{
    static std::map<int, std::unique_ptr<ProjectState>> projects;
    // A size not seen before gets a null entry here, filled below. Adding other sizes later does
    // not move it, so references already returned stay valid.
    auto& slot = projects[trackCount];
    if (slot == nullptr)
        slot = makeProject (trackCount);
    return *slot;
}

} // namespace quorvalen::bench
