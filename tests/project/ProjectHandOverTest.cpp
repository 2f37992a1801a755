// A project file read into a document of its own on another thread, its
// state written there, and the document taken over by this thread, as a big
// file's load does: nothing the two threads share (JUCE's string pool, the
// tree's reference counts, the log) may race. Run under ThreadSanitizer too.
#include "project/ProjectFile.h"
#include "support/TemporaryFolder.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectState.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <thread>

namespace quorvalen
{
namespace
{
TEST (ProjectHandOver, ADocumentReadOnAnotherThreadIsTakenOverWhole)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const auto folder = test::makeTemporaryFolder ("quorvalen-hand-over-");
    ASSERT_TRUE (folder.createDirectory());
    const auto file = folder.getChildFile ("Song.json");
    {
        ProjectState stored;
        stored.setName ("Song");
        for (int t = 0; t < 8; ++t)
            stored.addTrack ("t" + juce::String (t), t);
        ASSERT_TRUE (saveProjectFile (file, stored).wasOk());
    }

    // The reader's thread names the same identifiers this one keeps using.
    std::atomic<bool> reading { true };
    auto read = std::make_unique<ProjectState>();
    juce::var state;
    bool readOk = false;
    std::thread reader ([&]
    {
        readOk = loadProjectFile (file, *read).ok;
        if (readOk)
            state = buildProjectStatePayload (file.getFullPathName(), *read, ProjectStateKind::reset);
        reading = false;
    });
    ProjectState live;
    for (int i = 0; reading.load(); ++i)
        live.addTrack ("busy" + juce::String (i % 4), 0);
    reader.join();
    ASSERT_TRUE (readOk);
    ASSERT_FALSE (state.isVoid());

    live.adoptLoadedDocument (*read);
    EXPECT_EQ (live.getName(), "Song");
    EXPECT_EQ (live.getTrackIds().size(), 8);
    EXPECT_FALSE (live.isDirty());
    EXPECT_FALSE (live.canUndo());
    EXPECT_EQ (read->getTrackIds().size(), 0) << "the read document kept its tracks";

    // Its saved copy came along: an edit undone leaves it clean.
    live.beginUndoTransaction ("add");
    live.addTrack ("t8", 8);
    EXPECT_TRUE (live.isDirty());
    EXPECT_TRUE (live.undo());
    EXPECT_FALSE (live.isDirty());
    folder.deleteRecursively();
}
// A big file's saved copy and its state are made on two threads at once,
// both reading the document the reader left: neither may write what the other
// reads (the trees' reference counts, the payload's indexes of the document).
TEST (ProjectHandOver, ADocumentReadOnAnotherThreadIsCopiedAndWrittenOnTwoMore)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const auto folder = test::makeTemporaryFolder ("quorvalen-hand-over-");
    ASSERT_TRUE (folder.createDirectory());
    const auto file = folder.getChildFile ("Song.json");
    {
        ProjectState stored;
        stored.setName ("Song");
        for (int i = 0; i < 16; ++i)
        {
            LibraryItemRecord item;
            item.itemId = "i" + juce::String (i);
            item.filePath = folder.getChildFile ("a" + juce::String (i) + ".wav").getFullPathName();
            stored.upsertLibraryItem (item);
        }
        for (int t = 0; t < 4; ++t)
        {
            const auto trackId = "t" + juce::String (t);
            stored.addTrack (trackId, t);
            for (int c = 0; c < 16; ++c)
                stored.addClip (trackId, trackId + "-" + juce::String (c), "i" + juce::String (c), c * 1000.0, 1000.0, 0, -1);
        }
        ASSERT_TRUE (saveProjectFile (file, stored).wasOk());
    }

    auto read = std::make_unique<ProjectState>();
    ASSERT_TRUE (loadProjectFile (file, *read, SavedCopy::takenByCaller).ok);
    juce::ValueTree savedCopy;
    juce::var state;
    std::thread copier ([&] { savedCopy = read->getTree().createCopy(); });
    std::thread writer ([&] { state = buildProjectStatePayload (file.getFullPathName(), *read, ProjectStateKind::reset); });
    copier.join();
    writer.join();
    ASSERT_FALSE (state.isVoid());
    read->markCleanAgainst (savedCopy);

    ProjectState live;
    live.adoptLoadedDocument (*read);
    EXPECT_EQ (live.getTrackIds().size(), 4);
    EXPECT_FALSE (live.isDirty());
    live.beginUndoTransaction ("add");
    live.addTrack ("t4", 4);
    EXPECT_TRUE (live.isDirty());
    EXPECT_TRUE (live.undo());
    EXPECT_FALSE (live.isDirty());
    folder.deleteRecursively();
}
} // namespace
} // namespace quorvalen
