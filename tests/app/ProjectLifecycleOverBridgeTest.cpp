// Creating, opening, recovering, saving and autosaving projects as the
// frontend does it: requests from a WebSocket client to the real executable,
// the replies it broadcasts, and the files it leaves on disk, also when it
// is killed in the middle of its saves.
#include "project/ProjectFile.h"
#include "project/ProjectState.h"
#include "support/BackendProcess.h"
#include "support/BridgeExchange.h"
#include "support/Json.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace quorvalen::test
{
namespace
{
using Message = WsTestClient::Message;
constexpr int replyTimeoutMs = 20000;

/** The real backend with one authenticated client, its start-up push taken. */
class Session
{
public:
    Session()
    {
        EXPECT_TRUE (backend.waitUntilRunning());
        EXPECT_TRUE (client.connect (backend.port()));
        client.send ("AUTH", jsonObject ({ { "token", "test-token" } }));
        EXPECT_TRUE (client.waitFor ("READY", replyTimeoutMs).has_value());
        exchange ("PING", jsonObject ({ { "id", 0 } }));
        projects.createDirectory();
    }

    /** Sends the request and returns what the project broadcast up to the
        answer of a PING sent right after it: the request's whole answer, in
        order. The device's news (a loaded machine may make the output stall)
        are no part of it. */
    std::vector<Message> exchange (const juce::String& type, const juce::var& payload)
    {
        auto sent = exchangeUntilPong (client, type, payload, ++fenceId, replyTimeoutMs, isProjectOrHistoryMessage);
        EXPECT_TRUE (sent.has_value()) << "no answer to " << type << "\n" << backend.logText();
        return sent.value_or (std::vector<Message>());
    }

    juce::File projectFile (const juce::String& name) const { return projects.getChildFile (name); }

    BackendProcess backend;
    WsTestClient client;
    juce::File projects = backend.root().getChildFile ("projects");
    int fenceId = 0;
};

/** The payload of the one message of that type; void when there is none. */
juce::var payloadOf (const std::vector<Message>& messages, const juce::String& type)
{
    juce::var found;
    int count = 0;
    for (const auto& message : messages)
        if (message.type == type && ++count == 1)
            found = message.payload;
    EXPECT_LE (count, 1) << "more than one " << type;
    return found;
}

juce::var stored (const juce::File& file)
{
    return juce::JSON::parse (file.loadFileAsString()).getProperty ("project", {});
}

using Types = std::vector<std::string>;

/** The ids of the tracks a project file stores, in order. */
std::vector<std::string> storedTrackIds (const juce::File& file)
{
    std::vector<std::string> ids;
    const auto project = stored (file);
    if (const auto* children = project["$children"].getArray())
        for (const auto& child : *children)
            if (child["$type"].toString() == "TRACK")
                ids.push_back (child["id"].toString().toStdString());
    return ids;
}

/** "filePath" is JSON null: the project has never been saved. */
bool hasNoFilePath (const juce::var& state)
{
    return state.hasProperty ("filePath") && state["filePath"].isVoid();
}

TEST (ProjectLifecycleOverBridge, EachRequestLeavesPathDirtyStateAndHistoryAsTheFrontendExpects)
{
    Session session;
    const auto demo = session.projectFile ("Demo.json");
    const auto autosave = session.projectFile ("autosave/Demo.autosave.json");

    // A rename trims and makes dirty; an empty name is "Untitled" again, which is the saved name.
    auto sent = session.exchange ("PROJECT_RENAME", jsonObject ({ { "name", "  Live Set  " } }));
    EXPECT_EQ (typesOf (sent), (Types { "PROJECT_DIRTY", "PROJECT_RENAMED", "EDIT_UNDO_STATE" }));
    EXPECT_EQ (keysOf (payloadOf (sent, "PROJECT_RENAMED")), (std::vector<std::string> { "name", "ok" }));
    EXPECT_EQ (payloadOf (sent, "PROJECT_RENAMED")["name"].toString(), "Live Set");
    sent = session.exchange ("PROJECT_RENAME", jsonObject ({ { "name", "" } }));
    EXPECT_EQ (payloadOf (sent, "PROJECT_RENAMED")["name"].toString(), "Untitled");
    EXPECT_FALSE ((bool) payloadOf (sent, "PROJECT_DIRTY")["dirty"]);

    sent = session.exchange ("TRACK_ADD", jsonObject ({ { "trackId", "t1" } }));
    EXPECT_TRUE ((bool) payloadOf (sent, "PROJECT_DIRTY")["dirty"]);

    // An autosave writes a copy and changes nothing else: no dirty change, no state.
    sent = session.exchange ("PROJECT_AUTOSAVE", jsonObject ({ { "filePath", autosave.getFullPathName() }, { "viewScrollX", -5 } }));
    EXPECT_EQ (typesOf (sent), (Types { "PROJECT_AUTOSAVED" }));
    EXPECT_EQ (keysOf (sent[0].payload), (std::vector<std::string> { "filePath", "ok" }));
    EXPECT_EQ (sent[0].payload["filePath"].toString(), autosave.getFullPathName());
    EXPECT_TRUE ((bool) sent[0].payload["ok"]);
    EXPECT_EQ (stored (autosave)["name"].toString(), "Untitled");
    EXPECT_EQ (storedTrackIds (autosave), (Types { "t1" }));
    EXPECT_EQ ((double) stored (autosave)["viewScrollX"], 0.0);

    // Save As of an untitled project names it after the file and sends the state, without reset.
    sent = session.exchange ("PROJECT_SAVE_AS", jsonObject ({ { "filePath", demo.getFullPathName() } }));
    EXPECT_EQ (typesOf (sent), (Types { "PROJECT_DIRTY", "PROJECT_SAVED", "PROJECT_STATE" }));
    EXPECT_FALSE ((bool) payloadOf (sent, "PROJECT_DIRTY")["dirty"]);
    EXPECT_TRUE ((bool) payloadOf (sent, "PROJECT_SAVED")["ok"]);
    auto state = payloadOf (sent, "PROJECT_STATE");
    EXPECT_EQ (state["filePath"].toString(), demo.getFullPathName());
    EXPECT_EQ (state["name"].toString(), "Demo");
    EXPECT_FALSE (state.hasProperty ("reset"));
    EXPECT_EQ (stored (demo)["name"].toString(), "Demo");

    // The history survives saves: the track add can still be undone.
    sent = session.exchange ("PROJECT_RENAME", jsonObject ({ { "name", "Demo 2" } }));
    EXPECT_TRUE ((bool) payloadOf (sent, "EDIT_UNDO_STATE")["canUndo"]);

    // A plain save goes to the current path; it sends no state.
    sent = session.exchange ("PROJECT_SAVE", jsonObject ({ { "viewPxPerSecond", 250 } }));
    EXPECT_EQ (typesOf (sent), (Types { "PROJECT_DIRTY", "PROJECT_SAVED" }));
    EXPECT_EQ (payloadOf (sent, "PROJECT_SAVED")["filePath"].toString(), demo.getFullPathName());
    EXPECT_EQ (stored (demo)["name"].toString(), "Demo 2");
    EXPECT_EQ ((double) stored (demo)["viewPxPerSecond"], 250.0);

    // The view state rewrites only its keys in the file, and leaves the project clean.
    sent = session.exchange ("PROJECT_SAVE_VIEW_STATE", jsonObject ({ { "viewScrollX", 640 }, { "viewPxPerSecond", 5000 } }));
    EXPECT_EQ (typesOf (sent), (Types { "PROJECT_VIEW_STATE_SAVED" }));
    EXPECT_EQ (keysOf (sent[0].payload), (std::vector<std::string> { "filePath", "ok" }));
    EXPECT_EQ ((double) stored (demo)["viewScrollX"], 640.0);
    EXPECT_EQ ((double) stored (demo)["viewPxPerSecond"], 800.0);
    EXPECT_EQ (storedTrackIds (demo), (Types { "t1" }));

    // New: no path, clean, no history, the default master volume.
    sent = session.exchange ("PROJECT_NEW", {});
    EXPECT_EQ (typesOf (sent), (Types { "PROJECT_STATE", "EDIT_UNDO_STATE" }));
    state = payloadOf (sent, "PROJECT_STATE");
    EXPECT_TRUE (hasNoFilePath (state));
    EXPECT_TRUE ((bool) state["reset"]);
    EXPECT_FALSE ((bool) state["dirty"]);
    EXPECT_EQ (state["name"].toString(), "Untitled");
    EXPECT_EQ ((double) state["masterVolume"], 0.3162277638912201);
    EXPECT_EQ (state["tracks"].size(), 0);
    EXPECT_EQ (state["library"].size(), 0);
    EXPECT_FALSE ((bool) payloadOf (sent, "EDIT_UNDO_STATE")["canUndo"]);

    // Load: the file's path, clean, no history.
    sent = session.exchange ("PROJECT_LOAD", jsonObject ({ { "filePath", demo.getFullPathName() } }));
    EXPECT_EQ (typesOf (sent), (Types { "PROJECT_STATE", "EDIT_UNDO_STATE" }));
    state = payloadOf (sent, "PROJECT_STATE");
    EXPECT_EQ (state["filePath"].toString(), demo.getFullPathName());
    EXPECT_TRUE ((bool) state["reset"]);
    EXPECT_FALSE ((bool) state["dirty"]);
    EXPECT_EQ (state["name"].toString(), "Demo 2");
    EXPECT_EQ (state["tracks"].size(), 1);
    EXPECT_FALSE ((bool) payloadOf (sent, "EDIT_UNDO_STATE")["canUndo"]);

    // Recovery without an original path: never saved, clean in the state, dirty right after.
    sent = session.exchange ("PROJECT_LOAD_RECOVERY", jsonObject ({ { "autosavePath", autosave.getFullPathName() } }));
    EXPECT_EQ (typesOf (sent), (Types { "PROJECT_STATE", "PROJECT_DIRTY", "EDIT_UNDO_STATE" }));
    state = payloadOf (sent, "PROJECT_STATE");
    EXPECT_TRUE (hasNoFilePath (state));
    EXPECT_EQ (state["name"].toString(), "Untitled");
    EXPECT_FALSE ((bool) state["dirty"]);
    EXPECT_TRUE ((bool) payloadOf (sent, "PROJECT_DIRTY")["dirty"]);
    EXPECT_FALSE ((bool) payloadOf (sent, "EDIT_UNDO_STATE")["canUndo"]);
    sent = session.exchange ("PROJECT_SAVE", {});
    EXPECT_EQ (payloadOf (sent, "PROJECT_SAVED")["error"].toString(), "No project path; use Save As first");

    // Recovery in place of a project file: that file is the path, and the project is dirty.
    sent = session.exchange ("PROJECT_LOAD_RECOVERY", jsonObject ({ { "autosavePath", autosave.getFullPathName() },
                                                                    { "originalPath", demo.getFullPathName() } }));
    // The load itself makes the dirty project clean for a moment.
    ASSERT_EQ (typesOf (sent), (Types { "PROJECT_DIRTY", "PROJECT_STATE", "PROJECT_DIRTY", "EDIT_UNDO_STATE" }));
    EXPECT_EQ (sent[1].payload["filePath"].toString(), demo.getFullPathName());
    EXPECT_TRUE ((bool) sent[2].payload["dirty"]);
    sent = session.exchange ("PROJECT_SAVE", {});
    EXPECT_EQ (typesOf (sent), (Types { "PROJECT_DIRTY", "PROJECT_SAVED" }));
    EXPECT_EQ (stored (demo)["name"].toString(), "Untitled") << "a save keeps a name the user gave, even Untitled";

    // The log file is written by the logger's own thread: wait for the lines.
    EXPECT_TRUE (session.backend.waitForLog ("[project] PROJECT_LOAD ok path="));
    EXPECT_TRUE (session.backend.waitForLog ("[project] PROJECT_SAVE (as) ok path="));
}

struct ErrorCase
{
    const char* name;
    const char* type;
    juce::var payload;
    const char* replyType;
    juce::String filePath;  // the path the reply names
    juce::String error;     // the whole text, or its start when it ends in "..."
};

TEST (ProjectLifecycleOverBridge, RefusalsAnswerWithTheirTextsAndChangeNothing)
{
    Session session;
    session.exchange ("TRACK_ADD", jsonObject ({ { "trackId", "kept" } }));

    const auto missing = session.projectFile ("gone.json").getFullPathName();
    const auto newer = session.projectFile ("newer.json");
    newer.replaceWithText (R"({"schemaVersion": 2, "project": {"$type": "PROJECT"}})");
    const auto empty = session.projectFile ("empty.json");
    empty.create();
    const auto blocker = session.projectFile ("not-a-folder");
    blocker.replaceWithText ("x");
    const auto intoAFile = blocker.getChildFile ("Demo.json").getFullPathName();

    const ErrorCase cases[] = {
        { "loadWithoutPath", "PROJECT_LOAD", jsonObject ({}), "PROJECT_LOAD_FAILED", "", "Missing filePath" },
        { "recoveryWithoutPath", "PROJECT_LOAD_RECOVERY", jsonObject ({ { "originalPath", missing } }),
          "PROJECT_LOAD_FAILED", "", "Missing autosavePath" },
        { "saveWithoutPath", "PROJECT_SAVE", jsonObject ({}), "PROJECT_SAVED", "", "No project path; use Save As first" },
        { "saveAsWithEmptyPath", "PROJECT_SAVE_AS", jsonObject ({ { "filePath", "" } }), "PROJECT_SAVED", "",
          "No project path; use Save As first" },
        { "autosaveWithoutPath", "PROJECT_AUTOSAVE", jsonObject ({}), "PROJECT_AUTOSAVED", "", "Missing filePath" },
        { "viewStateWithoutPath", "PROJECT_SAVE_VIEW_STATE", jsonObject ({}), "PROJECT_VIEW_STATE_SAVED", "",
          "No project path for view-state save" },
        { "loadMissingFile", "PROJECT_LOAD", jsonObject ({ { "filePath", missing } }), "PROJECT_LOAD_FAILED", missing,
          "File does not exist: " + missing },
        { "loadNewerFile", "PROJECT_LOAD", jsonObject ({ { "filePath", newer.getFullPathName() } }), "PROJECT_LOAD_FAILED",
          newer.getFullPathName(),
          "Project was saved by a newer Quorvalen (schemaVersion 2 > 1). Upgrade Quorvalen to open this file." },
        { "recoverEmptyFile", "PROJECT_LOAD_RECOVERY", jsonObject ({ { "autosavePath", empty.getFullPathName() } }),
          "PROJECT_LOAD_FAILED", empty.getFullPathName(), "Project file is empty: " + empty.getFullPathName() },
        { "viewStateOfMissingFile", "PROJECT_SAVE_VIEW_STATE", jsonObject ({ { "filePath", missing } }),
          "PROJECT_VIEW_STATE_SAVED", missing, "File does not exist: " + missing },
        { "autosaveIntoAFile", "PROJECT_AUTOSAVE", jsonObject ({ { "filePath", intoAFile } }), "PROJECT_AUTOSAVED",
          intoAFile, "Cannot create temp file ..." },
        { "saveAsIntoAFile", "PROJECT_SAVE_AS", jsonObject ({ { "filePath", intoAFile } }), "PROJECT_SAVED", intoAFile,
          "Cannot create temp file ..." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto sent = session.exchange (c.type, c.payload);
        // Nothing but the refusal (and the undo state a load always ends with).
        for (const auto& message : sent)
            EXPECT_TRUE (message.type == c.replyType || message.type == "EDIT_UNDO_STATE") << message.text;
        const auto reply = payloadOf (sent, c.replyType);
        EXPECT_EQ (reply["filePath"].toString(), c.filePath);
        const auto error = reply["error"].toString();
        if (c.error.endsWith ("..."))
            EXPECT_TRUE (error.startsWith (c.error.dropLastCharacters (3))) << error;
        else
            EXPECT_EQ (error, c.error);
        if (reply.hasProperty ("ok"))
            EXPECT_EQ (keysOf (reply), (std::vector<std::string> { "filePath", "ok", "error" }));
        else
            EXPECT_EQ (keysOf (reply), (std::vector<std::string> { "filePath", "error" }));
    }

    // The project is the one before: unsaved, still "Untitled" after the failed
    // Save As that had named it Demo, with its track and history.
    const auto other = session.projectFile ("Other.json");
    const auto sent = session.exchange ("PROJECT_SAVE_AS", jsonObject ({ { "filePath", other.getFullPathName() } }));
    EXPECT_EQ (payloadOf (sent, "PROJECT_STATE")["name"].toString(), "Other");
    EXPECT_EQ (storedTrackIds (other), (Types { "kept" }));
    EXPECT_NE (session.backend.logText().find ("[project] PROJECT_LOAD failed: File does not exist: "), std::string::npos);
    EXPECT_NE (session.backend.logText().find ("[project] PROJECT_LOAD_RECOVERY failed: Project file is empty: "),
               std::string::npos);
}

//==============================================================================
// Killed while saving: the project file on disk is always the previous whole
// project or the new whole one, and every artefact is in its old or its new
// folder. Freezing the backend (SIGSTOP) shows the disk as a kill at that
// moment would leave it, many times per process; each round then ends with
// a real SIGKILL.

constexpr int sizedTracks = 12;
constexpr int sizedClipsPerTrack = 25;
constexpr int artefactCount = 40;

/** A project large enough that one save takes a few milliseconds. */
void writeSizedProject (const juce::File& file, const juce::String& name)
{
    ProjectState project;
    project.setName (name);
    for (int t = 0; t < sizedTracks; ++t)
    {
        const auto trackId = "t" + juce::String (t);
        project.addTrack (trackId, t);
        for (int c = 0; c < sizedClipsPerTrack; ++c)
            project.addClip (trackId, trackId + "c" + juce::String (c), "item", c * 1000.0, 900.0, 0.0, c % 8);
    }
    ASSERT_TRUE (saveProjectFile (file, project).wasOk());
}

/** The generation a complete project file names ("generation N"); -1 when
    the file does not load or lacks tracks. */
int generationIn (const juce::File& file)
{
    ProjectState project;
    if (! loadProjectFile (file, project).ok || project.getTrackCount() != sizedTracks)
        return -1;
    return project.getName().fromLastOccurrenceOf (" ", false, false).getIntValue();
}

/** The cheap check for the many frozen samples: the whole document is there. */
bool looksComplete (const juce::File& file)
{
    juce::MemoryBlock bytes;
    if (! file.loadFileAsData (bytes))
        return false;
    const std::string_view text (static_cast<const char*> (bytes.getData()), bytes.getSize());
    const auto first = text.find_first_not_of (" \t\r\n");
    const auto last = text.find_last_not_of (" \t\r\n");
    return first != std::string_view::npos && text[first] == '{' && text[last] == '}'
           && text.find ("\"$type\": \"PROJECT\"") != std::string_view::npos;
}

/** How many of the artefacts are in neither folder (each is moved by one rename). */
int lostArtefacts (const juce::File& tempSamples, const juce::File& projectSamples)
{
    const auto present = tempSamples.getNumberOfChildFiles (juce::File::findFiles)
                         + projectSamples.getNumberOfChildFiles (juce::File::findFiles);
    return artefactCount - present;
}

/** Waits until the stopped process shows as stopped. */
bool waitUntilStopped (pid_t pid)
{
    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat");
    for (int attempt = 0; attempt < 2000; ++attempt)
    {
        if (stat.loadFileAsString().fromLastOccurrenceOf (") ", false, false).startsWithChar ('T'))
            return true;
        std::this_thread::sleep_for (std::chrono::microseconds (500));
    }
    return false;
}

TEST (ProjectLifecycleOverBridge, KillingTheBackendWhileItSavesLosesNoProjectAndNoArtefact)
{
    std::mt19937 random (20261214u);
    constexpr int roundCount = 2;
    constexpr int frozenSamplesPerRound = 80;
    constexpr int savesPerRound = 400;

    for (int round = 0; round < roundCount; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        Session session;
        const auto target = session.projectFile ("song.json");
        const auto seed = session.projectFile ("seed.json");
        writeSizedProject (target, "generation 0");
        writeSizedProject (seed, "generation 0");
        const auto tempSamples = session.backend.root().getChildFile ("cache/Quorvalen/unsaved/samples");
        const auto projectSamples = target.getSiblingFile ("samples");
        ASSERT_TRUE (tempSamples.createDirectory());
        for (int i = 0; i < artefactCount; ++i)
            ASSERT_TRUE (tempSamples.getChildFile ("take" + juce::String (i) + ".wav").replaceWithText ("RIFF"));

        // The seed comes back as a project never saved: the first Save As moves the artefacts.
        session.exchange ("PROJECT_LOAD_RECOVERY", jsonObject ({ { "autosavePath", seed.getFullPathName() } }));
        for (int g = 1; g <= savesPerRound; ++g)
        {
            session.client.send ("PROJECT_RENAME", jsonObject ({ { "name", "generation " + juce::String (g) } }));
            session.client.send (g % 2 == 1 ? "PROJECT_SAVE_AS" : "PROJECT_AUTOSAVE",
                                 jsonObject ({ { "filePath", target.getFullPathName() } }));
        }

        const auto pid = session.backend.pid();
        std::uniform_int_distribution<int> pauseUs (0, 4000);
        for (int sample = 0; sample < frozenSamplesPerRound; ++sample)
        {
            std::this_thread::sleep_for (std::chrono::microseconds (pauseUs (random)));
            ASSERT_EQ (::kill (pid, SIGSTOP), 0);
            ASSERT_TRUE (waitUntilStopped (pid));
            EXPECT_TRUE (looksComplete (target)) << "sample " << sample << ": torn file";
            EXPECT_EQ (lostArtefacts (tempSamples, projectSamples), 0) << "sample " << sample;
            ASSERT_EQ (::kill (pid, SIGCONT), 0);
        }

        std::this_thread::sleep_for (std::chrono::microseconds (pauseUs (random)));
        session.backend.sendSignal (SIGKILL);
        EXPECT_EQ (session.backend.waitForExit(), 128 + SIGKILL) << "the saves ended before the kill";
        EXPECT_GE (generationIn (target), 0) << "the file is torn or incomplete after the kill";
        EXPECT_EQ (lostArtefacts (tempSamples, projectSamples), 0);
    }
}

} // namespace
} // namespace quorvalen::test
