// Opening and recovering projects in this process, through the backend's own
// dispatcher: what the engine plays afterwards (rendered offline through the
// real clip player) and how the dirty state of a recovered project behaves.
// The requests' replies and files are checked against the real executable
// in app/ProjectLifecycleOverBridgeTest.cpp.
#include "support/BackgroundWork.h"
#include "engine/clips/ClipPlayer.h"
#include "project/ProjectFile.h"
#include "project/ProjectWorkDir.h"
#include "scratch/ScratchEngine.h"
#include "scratch/ScratchPatternRecord.h"
#include "scratch/ScratchSessionController.h"
#include "support/AudioFixtures.h"
#include "support/DispatchHarness.h"
#include "support/Json.h"
#include "support/ParamNames.h"
#include "support/ScopedEnvironment.h"

#include <cmath>

namespace quorvalen
{
namespace
{
constexpr double rateHz = 48000.0;
constexpr int blockSamples = 64;
constexpr int fileSeconds = 2;
constexpr float fileLevel = 0.25f;
/** A project file this big is read on the pool, not on the message thread. */
constexpr int pooledFileBytes = 1 << 20;

class ProjectLifecycleRequests : public test::DispatchHarness
{
protected:
    void SetUp() override
    {
        DispatchHarness::SetUp();
        engine.initialiseGraph();
        engine.getOutputSource().prepareToPlay (blockSamples, rateHz);
        engine.setSafetyLimiterEnabled (false, ParameterChange::immediate);

        // Left `fileLevel`, right its negative: a pan or a level shows on one side.
        juce::AudioBuffer<float> samples (2, fileSeconds * (int) rateHz);
        juce::FloatVectorOperations::fill (samples.getWritePointer (0), fileLevel, samples.getNumSamples());
        juce::FloatVectorOperations::fill (samples.getWritePointer (1), -fileLevel, samples.getNumSamples());
        levelFile = folder.getChildFile ("level.wav");
        test::writeWav (levelFile, samples, rateHz);
    }

    void TearDown() override { engine.getOutputSource().releaseResources(); }

    /** Dispatches the request and returns what it sent. */
    std::vector<test::WsTestClient::Message> send (const juce::String& type, const juce::var& payload)
    {
        dispatch (type, payload);
        // A file read on the pool is taken over when the read comes back.
        const auto deadline = juce::Time::getMillisecondCounter() + 20000;
        while (requestHold.isHolding() && juce::Time::getMillisecondCounter() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        EXPECT_FALSE (requestHold.isHolding()) << "the load read on the pool never came back";
        return sentOnceSettled (0);
    }

    /** A clip of the level file on the track, in the engine only (as a clip
        add leaves it there). */
    void playLevelFileOn (const juce::String& trackId, const juce::String& clipId)
    {
        ASSERT_TRUE (clipPlayer.addClip (trackId, clipId, levelFile, 0, 0, fileSeconds * 1000.0, 1.0f));
    }

    /** The mean of each channel over the last quarter of a 200 ms render from the start. */
    std::pair<float, float> renderLevels()
    {
        const int total = (int) (0.2 * rateHz);
        engine.getMasterClock().samplePosition = 0;
        clipPlayer.positionAll (0);
        engine.getPlaybackActivity().transportRunning = true;
        double sums[2] = { 0.0, 0.0 };
        int counted = 0;
        juce::AudioBuffer<float> block (2, blockSamples);
        for (int done = 0; done < total; done += blockSamples)
        {
            EXPECT_TRUE (clipPlayer.primeClipSources (test::backgroundWorkWaitMs)) << "the read-ahead stalled";
            block.clear();
            engine.getOutputSource().getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSamples));
            if (done < total * 3 / 4)
                continue;
            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < blockSamples; ++i)
                    sums[channel] += block.getSample (channel, i);
            counted += blockSamples;
        }
        engine.getPlaybackActivity().transportRunning = false;
        return { (float) (sums[0] / counted), (float) (sums[1] / counted) };
    }

    /** A saved project file with one track and nothing else; `padded`
        makes it big enough to be read on the pool. */
    juce::File writeProjectFile (const juce::String& name, const juce::String& trackId, bool padded = false)
    {
        ProjectState stored;
        stored.setName (name);
        stored.addTrack (trackId, 0);
        return writeProjectFile (name, stored, padded);
    }

    juce::File writeProjectFile (const juce::String& name, ProjectState& stored, bool padded)
    {
        const auto file = folder.getChildFile (name + ".json");
        EXPECT_TRUE (saveProjectFile (file, stored).wasOk());
        if (padded)  // whitespace after the document: the same project in a bigger file
            EXPECT_TRUE (file.appendText (juce::String::repeatedString (" ", pooledFileBytes)));
        return file;
    }

    juce::File levelFile;
};

struct ReplaceCase
{
    const char* name;
    const char* type;
    bool loadsAFile;
    bool readOnThePool = false;
};

class ProjectReplacement : public ProjectLifecycleRequests, public testing::WithParamInterface<ReplaceCase>
{
};

// The track id comes back in the next project: it starts from the defaults,
// not from the pan and automation the old project gave it.
TEST_P (ProjectReplacement, LeavesNoTrackSettingsOfTheOldProjectInTheEngine)
{
    const auto& c = GetParam();
    send ("TRACK_ADD", test::jsonObject ({ { "trackId", "t1" } }));
    LibraryItemRecord record;
    record.itemId = "item";
    record.filePath = levelFile.getFullPathName();
    record.fileName = levelFile.getFileName();
    record.durationMs = fileSeconds * 1000.0;
    record.sampleRateHz = (int) rateHz;
    record.channelCount = 2;
    record.kind = "source";
    project.upsertLibraryItem (record);
    ASSERT_TRUE (project.addClip ("t1", "old-clip", "item", 0, fileSeconds * 1000.0, 0, -1));
    playLevelFileOn ("t1", "old-clip");
    send ("TRACK_SET_PAN", test::jsonObject ({ { "trackId", "t1" }, { "pan", -1 } }));
    send ("TRACK_SET_AUTOMATION", test::jsonObject ({ { "trackId", "t1" }, { "paramId", "level" },
                                                      { "points", juce::Array<juce::var> {
                                                          test::jsonObject ({ { "timeMs", 0 }, { "value", -6.0206 } }),
                                                          test::jsonObject ({ { "timeMs", 4000 }, { "value", -6.0206 } }) } } }));
    const auto [oldLeft, oldRight] = renderLevels();
    ASSERT_NEAR (oldLeft, fileLevel * std::sqrt (2.0f) * 0.5f, 1e-3f) << "the old settings do not play";
    ASSERT_NEAR (oldRight, 0.0f, 1e-3f);

    const auto payload = c.loadsAFile ? test::jsonObject ({ { "filePath", writeProjectFile ("Other", "t2", c.readOnThePool).getFullPathName() } })
                                      : juce::var (new juce::DynamicObject());
    send (c.type, payload);
    ASSERT_FALSE (clipPlayer.hasClip ("old-clip"));

    send ("TRACK_ADD", test::jsonObject ({ { "trackId", "t1" } }));
    playLevelFileOn ("t1", "new-clip");
    const auto [left, right] = renderLevels();
    const auto expected = fileLevel * project.getMasterVolume();  // the new project's master volume plays
    EXPECT_NEAR (left, expected, 1e-3f);
    EXPECT_NEAR (right, -expected, 1e-3f);
}

INSTANTIATE_TEST_SUITE_P (Cases, ProjectReplacement,
                          testing::Values (ReplaceCase { "newProject", "PROJECT_NEW", false },
                                           ReplaceCase { "loadedProject", "PROJECT_LOAD", true },
                                           ReplaceCase { "bigLoadedProject", "PROJECT_LOAD", true, true }),
                          test::rowName);

// What came from an autosave is not in the project file: going back to the
// state it was loaded in does not make it clean; a save does.
/** Whether the file is big enough to be read on the pool. */
struct SessionEndCase
{
    const char* name;
    const char* type;
    const char* fileKey;  // the key naming a project file to read; none for a new project
};

class ProjectChangeDuringASession : public ProjectLifecycleRequests, public testing::WithParamInterface<SessionEndCase>
{
};

// The session scratches a clip of the document that goes: it closes, and
// its replay ends with it, rather than play on into the next project.
TEST_P (ProjectChangeDuringASession, ClosesTheSessionAndEndsItsReplay)
{
    const auto& c = GetParam();
    auto& session = scratch.getSession();
    const auto sessionId = session.openSession ("clip1");
    auto audio = std::make_shared<juce::AudioBuffer<float>> (2, (int) rateHz);
    audio->clear();
    ASSERT_TRUE (session.completePreparation (sessionId, audio, rateHz));
    ScratchPattern pattern;
    pattern.id = pattern.name = "p";
    pattern.durationUs = pattern.cropEndUs = 500000;
    pattern.platter = { { 0, 0.0, true }, { 500000, 0.2, true } };
    pattern.crossfader = { { 0, 0.0 }, { 500000, 0.0 } };
    ASSERT_TRUE (session.startPatternReplay (pattern));

    auto payload = juce::var (new juce::DynamicObject());
    if (c.fileKey != nullptr)
        payload = test::jsonObject ({ { c.fileKey, writeProjectFile ("Next", "t1").getFullPathName() } });
    send (c.type, payload);
    ASSERT_EQ (project.getName(), c.fileKey != nullptr ? "Next" : "Untitled");
    EXPECT_FALSE (session.hasSession());
    EXPECT_FALSE (session.isReplaying());
    EXPECT_FALSE (session.isSessionOpen (sessionId));
}

INSTANTIATE_TEST_SUITE_P (Cases, ProjectChangeDuringASession,
                          testing::Values (SessionEndCase { "newProject", "PROJECT_NEW", nullptr },
                                           SessionEndCase { "loadedProject", "PROJECT_LOAD", "filePath" },
                                           SessionEndCase { "recoveredProject", "PROJECT_LOAD_RECOVERY", "autosavePath" }),
                          test::rowName);

class ProjectFileSizes : public ProjectLifecycleRequests, public testing::WithParamInterface<bool>
{
};

TEST_P (ProjectFileSizes, ARecoveredProjectStaysDirtyUntilSaved)
{
    const auto autosave = writeProjectFile ("Recovered", "t1", GetParam());
    const auto original = folder.getChildFile ("Song.json");
    send ("PROJECT_LOAD_RECOVERY", test::jsonObject ({ { "autosavePath", autosave.getFullPathName() },
                                                       { "originalPath", original.getFullPathName() } }));
    ASSERT_EQ (project.getName(), "Recovered");
    EXPECT_EQ (projectPath, original.getFullPathName());
    EXPECT_TRUE (project.isDirty());

    send ("TRACK_ADD", test::jsonObject ({ { "trackId", "t2" } }));
    send ("EDIT_UNDO", {});
    ASSERT_FALSE (project.hasTrack ("t2"));
    EXPECT_TRUE (project.isDirty()) << "undone back to the autosave's content";

    send ("PROJECT_RENAME", test::jsonObject ({ { "name", "Other" } }));
    send ("PROJECT_RENAME", test::jsonObject ({ { "name", "Recovered" } }));
    EXPECT_TRUE (project.isDirty()) << "renamed back to the autosave's name";

    send ("PROJECT_SAVE", {});
    EXPECT_FALSE (project.isDirty());
    EXPECT_TRUE (original.existsAsFile());
    send ("TRACK_ADD", test::jsonObject ({ { "trackId", "t2" } }));
    send ("EDIT_UNDO", {});
    EXPECT_FALSE (project.isDirty()) << "after the save, the comparison decides again";
}

TEST_F (ProjectLifecycleRequests, ANewProjectTakesOnlyTheUnsavedProjectsArtefactsOutOfTheTemporaryFolder)
{
    test::ScopedEnvironmentVariable cacheHome { "XDG_CACHE_HOME", folder.getChildFile ("cache").getFullPathName() };
    const auto tempRoot = projectTempRoot();
    ASSERT_NE (tempRoot, juce::File());
    for (const auto* name : artefactFolderNames)
    {
        ASSERT_TRUE (tempRoot.getChildFile (name).createDirectory());
        ASSERT_TRUE (tempRoot.getChildFile (name).getChildFile ("take.wav").replaceWithText ("RIFF"));
    }
    const auto notTheProjects = tempRoot.getChildFile ("calibration").getChildFile ("capture.wav");
    ASSERT_TRUE (notTheProjects.getParentDirectory().createDirectory());
    ASSERT_TRUE (notTheProjects.replaceWithText ("RIFF"));

    send ("PROJECT_NEW", test::jsonObject ({}));

    for (const auto* name : artefactFolderNames)
        EXPECT_FALSE (tempRoot.getChildFile (name).exists()) << name;
    EXPECT_TRUE (notTheProjects.existsAsFile()) << "a new project deleted what is not the old project's";
}

// The state says which inserts are not installed: the catalogue is asked on
// the message thread, also when the file was read on the pool.
TEST_P (ProjectFileSizes, ALoadedProjectWithAnUninstalledInsertSaysSoAfterItsState)
{
    ProjectState stored;
    stored.addTrack ("t1", 0);
    PluginSlotSpec gone;
    gone.slotId = "s1";
    gone.identifier = "com.example.not-installed";
    gone.name = "Gone";
    stored.addPluginSlot ("t1", gone);
    const auto file = writeProjectFile ("WithInsert", stored, GetParam());

    juce::StringArray types;
    juce::String notice;
    juce::var state;
    for (const auto& message : send ("PROJECT_LOAD", test::jsonObject ({ { "filePath", file.getFullPathName() } })))
    {
        types.add (message.type);
        if (message.type == "PLUGIN_NOTICE")
            notice = message.payload["message"].toString();
        if (message.type == "PROJECT_STATE")
            state = message.payload;
    }
    EXPECT_EQ (types.indexOf ("PLUGIN_NOTICE"), types.indexOf ("PROJECT_STATE") + 1) << types.joinIntoString (",");
    EXPECT_TRUE (notice.startsWith ("Gone is not installed on this computer")) << notice;
    EXPECT_TRUE ((bool) state["tracks"][0]["plugins"][0]["unresolved"]) << juce::JSON::toString (state);
}

// A big file is read into a document of its own on the pool and taken over:
// the same document, state and saved copy as when it is read at once.
TEST_F (ProjectLifecycleRequests, ABigFileReadOnThePoolLoadsAsAFileReadAtOnceDoes)
{
    ProjectState stored;
    stored.setName ("Both");
    stored.addTrack ("t1", 0);
    stored.addTrack ("t2", 1);
    LibraryItemRecord record;
    record.itemId = "item";
    record.filePath = levelFile.getFullPathName();
    record.fileName = levelFile.getFileName();
    record.durationMs = fileSeconds * 1000.0;
    record.sampleRateHz = (int) rateHz;
    record.channelCount = 2;
    record.kind = "source";
    stored.upsertLibraryItem (record);
    ASSERT_TRUE (stored.addClip ("t1", "c1", "item", 0, 1000.0, 0, -1));
    ASSERT_TRUE (stored.addClip ("t2", "c2", "item", 500.0, 1000.0, 250.0, -1));

    struct Loaded
    {
        juce::String stateText;
        juce::ValueTree tree;
    };
    auto load = [&] (bool padded)
    {
        const auto file = writeProjectFile ("Both", stored, padded);
        EXPECT_EQ (file.getSize() >= pooledFileBytes, padded);
        Loaded loaded;
        for (const auto& message : send ("PROJECT_LOAD", test::jsonObject ({ { "filePath", file.getFullPathName() } })))
            if (message.type == "PROJECT_STATE")
                loaded.stateText = juce::String (message.text);
        loaded.tree = project.getTree().createCopy();
        EXPECT_FALSE (project.isDirty());
        EXPECT_FALSE (project.canUndo());
        return loaded;
    };

    const auto atOnce = load (false);
    send ("PROJECT_NEW", {});
    const auto pooled = load (true);
    ASSERT_TRUE (pooled.stateText.isNotEmpty());
    EXPECT_EQ (pooled.stateText, atOnce.stateText);
    EXPECT_TRUE (pooled.tree.isEquivalentTo (atOnce.tree));
    EXPECT_TRUE (clipPlayer.hasClip ("c1") && clipPlayer.hasClip ("c2")) << "the engine did not take the loaded clips";

    // The saved copy is the loaded document's: an edit undone is clean again.
    send ("TRACK_ADD", test::jsonObject ({ { "trackId", "t3" } }));
    EXPECT_TRUE (project.isDirty());
    send ("EDIT_UNDO", {});
    EXPECT_FALSE (project.isDirty());
}

INSTANTIATE_TEST_SUITE_P (ReadAtOnceOrOnThePool, ProjectFileSizes, testing::Bool(),
                          [] (const testing::TestParamInfo<bool>& info) { return info.param ? "bigFile" : "smallFile"; });

} // namespace
} // namespace quorvalen
