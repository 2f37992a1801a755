// What a backend killed while it writes leaves behind, and what the next one
// clears: the real executable, killed with SIGKILL in the middle of a sample
// export, then started again over the same folders; and a saved project whose
// folders hold what killed imports and exports left, opened over the bridge.
#include "core/OwnedTemporaries.h"
#include "library/SampleAudio.h"
#include "project/ProjectFile.h"
#include "project/ProjectState.h"
#include "support/BackendProcess.h"
#include "support/BridgeExchange.h"
#include "support/Json.h"
#include "support/TemporaryFolder.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvalen::test
{
namespace
{
constexpr int replyTimeoutMs = 20000;
// Generous because it is only an upper bound: eventually returns as soon as its condition holds,
// so a passing run does not wait it out.
constexpr auto sweepDeadline = std::chrono::seconds (20);

// Each step runs only if the one before succeeded. READY is awaited so that no test sends a
// request before the backend has accepted the token.
bool connectAndAuthenticate (WsTestClient& client, const BackendProcess& backend)
{
    return client.connect (backend.port()) && client.send ("AUTH", jsonObject ({ { "token", "test-token" } }))
           && client.waitFor ("READY", replyTimeoutMs).has_value();
}

/** The names in a folder, hidden ones included, symlinks not followed, sorted. */
juce::StringArray namesIn (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& entry : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no))
        names.add (entry.getFileName());
    // A directory listing comes in no fixed order, so the names are sorted, with case counting, to
    // make two listings comparable.
    names.sort (false);
    return names;
}

// Joins the names into one string, so that a failed comparison prints both listings in full.
juce::String listed (const juce::StringArray& names) { return names.joinIntoString (" | "); }

/** Waits until the condition holds, up to the deadline; whether it did. */
bool eventually (const std::function<bool()>& condition, std::chrono::steady_clock::duration deadline = sweepDeadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The condition is tried before the clock is looked at, so one that already holds succeeds
    // whatever the deadline.
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // A short pause matters to the export test, which has to notice the first file while the
        // render is still going on.
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return true;
}

/** A name as a process that has ended would have made it. */
juce::String abandonedName (const juce::String& prefix, const juce::String& suffix)
{
    // A real process id is taken from a child that ends at once. _exit leaves without running the
    // parent's exit handlers or flushing its copied buffers a second time.
    const auto child = ::fork();
    if (child == 0)
        ::_exit (0);
    // Until it is waited for, an ended child remains in the process table and its id still appears
    // to be in use. Reaping it is what makes the owner in the name count as gone.
    int status = 0;
    ::waitpid (child, &status, 0);
    // With child 4242, "Song.json" and ".tmp" give "Song.json.qv4242-1-00112233445566aa.tmp".
    return prefix + ".qv" + juce::String (child) + "-1-00112233445566aa" + suffix;
}

TEST (KilledWritesOverBridge, AKilledSampleExportLeavesNoSampleAndTheNextStartRemovesItsTemporary)
{
    const auto world = makeTemporaryFolder ("quorvalen-killed-export-");
    const auto source = world.getChildFile ("Long.wav");
    // Two channels of 20 × 44100 = 882000 samples, the same 20000 ms that the clip below covers.
    // At a tempo ratio of 0.5 it renders to about 40 seconds of audio.
    writeWav (source, channelNoise (2, 20 * 44100, 5), sampleTestRateHz);
    BackendOptions options;
    // Both backends get these options, so the second one finds the folders the first one left, and
    // neither touches the user's own cache.
    options.environment["XDG_CACHE_HOME"] = world.getChildFile ("cache").getFullPathName().toStdString();
    // A project never saved writes its samples here, in the source's sub-folder.
    const auto samples = world.getChildFile ("cache/Quorvalen/unsaved/samples/Long");

    {
        BackendProcess backend (options);
        ASSERT_TRUE (backend.waitUntilRunning());
        WsTestClient client;
        ASSERT_TRUE (connectAndAuthenticate (client, backend));
        ASSERT_TRUE (client.send ("LIBRARY_ADD", jsonObject ({ { "itemId", "song" }, { "filePath", source.getFullPathName() },
                                                               { "kind", "source" } })));
        // Warped by the finer engine at half speed: a render of many seconds.
        ASSERT_TRUE (client.send ("LIBRARY_ADD", jsonObject ({ { "itemId", "cut" }, { "filePath", source.getFullPathName() },
                                                               { "kind", "clip" }, { "sourceItemId", "song" },
                                                               { "sourceInMs", 0.0 }, { "sourceDurationMs", 20000.0 },
                                                               { "warpEnabled", true }, { "warpMode", "complex" },
                                                               { "tempoRatio", 0.5 } })));
        // No reply is awaited here. The kill has to land during the render, so the test goes
        // straight on to watching the folder.
        ASSERT_TRUE (client.send ("LIBRARY_ITEM_SAVE_AS_SAMPLE", jsonObject ({ { "libraryItemId", "cut" }, { "itemId", "s1" },
                                                                               { "sampleName", "Long" } })));

        // Killed as soon as the render has begun writing.
        ASSERT_TRUE (eventually ([&] { return samples.getNumberOfChildFiles (juce::File::findFiles) > 0; }))
            << backend.logText();
        // SIGKILL cannot be caught, so the backend gets no chance to tidy up after itself.
        backend.sendSignal (SIGKILL);
        // A process ended by a signal is reported as 128 plus the signal's number, here 128 + 9 =
        // 137. Any other value means the backend ended in another way and the rest would prove
        // nothing.
        ASSERT_EQ (backend.waitForExit(), 128 + SIGKILL) << "the export ended before the kill";
    }

    // The single entry is used by index below, hence the ASSERT on the count. Its name must be a
    // temporary's, which shows that the sample's final name is not taken while the render is being
    // written.
    const auto left = namesIn (samples);
    ASSERT_EQ (left.size(), 1) << left.joinIntoString (", ");
    EXPECT_NE (left[0], "Long-sample-001.wav") << "a kill leaves no sample file, empty or partial";
    EXPECT_TRUE (parseOwnedTemporaryName (left[0]).has_value()) << left[0];

    // Beside it: the work in progress of a process still running (this one)
    // and a user's file; the next start must keep both.
    const auto live = samples.getChildFile (makeOwnedTemporaryName ("Long-sample-002.wav", ".tmp"));
    // Ends like a temporary but names no owning process, so the suffix alone must not be enough to
    // have a file removed.
    const auto users = samples.getChildFile ("notes.tmp");
    ASSERT_TRUE (live.replaceWithText ("being written"));
    ASSERT_TRUE (users.replaceWithText ("the user's"));

    {
        BackendProcess again (options);
        ASSERT_TRUE (again.waitUntilRunning());
        // A running backend need not have finished its sweep, so the removal is polled for. The
        // full listing is compared only afterwards, when the sweep has demonstrably reached this
        // folder.
        EXPECT_TRUE (eventually ([&] { return ! samples.getChildFile (left[0]).exists(); }))
            << "the killed export's temporary is still there\n" << again.logText();
        EXPECT_EQ (listed (namesIn (samples)), listed ({ live.getFileName(), "notes.tmp" }));
        EXPECT_EQ (again.stop(), 0);
    }
    world.deleteRecursively();
}

TEST (KilledWritesOverBridge, OpeningAProjectRemovesWhatKilledImportsAndExportsLeftInItsFolders)
{
    BackendProcess backend;
    ASSERT_TRUE (backend.waitUntilRunning());
    WsTestClient client;
    ASSERT_TRUE (connectAndAuthenticate (client, backend));

    const auto folder = backend.root().getChildFile ("projects/song");
    const auto projectFile = folder.getChildFile ("Song.json");
    {
        // An empty project is enough: only the file's place matters, since the folders beside it
        // are the ones to be cleared.
        ProjectState project;
        ASSERT_TRUE (saveProjectFile (projectFile, project).wasOk());
    }
    // One leftover for each place that is written to, all bearing the id of an ended process. In
    // the first the folder has that name, not the file, so the whole tree below it must go. Keep
    // it first: the staging folder is worked out from it further down.
    const juce::File abandoned[] = {
        folder.getChildFile (abandonedName (".import-staging", "")).getChildFile ("stems/0a1b/run/vocals.wav"),
        folder.getChildFile ("samples/Break").getChildFile (abandonedName ("Break-sample-004.wav", ".tmp")),
        folder.getChildFile ("channels/Break").getChildFile (abandonedName ("Break (L)-sample-001.wav", ".tmp")),
        folder.getChildFile ("metadata").getChildFile (abandonedName ("m1.json", ".tmp")),
        folder.getChildFile (abandonedName ("Song.json", ".tmp")),
    };
    // The first two belong to this process, which is still running. The third is a finished
    // sample, and the last two look like leftovers but carry no process id, so nothing shows that
    // their writer has ended.
    const juce::File kept[] = {
        folder.getChildFile (makeOwnedTemporaryName (".import-staging", "")).getChildFile ("samples/x/kick.wav"),
        folder.getChildFile ("samples/Break").getChildFile (makeOwnedTemporaryName ("Break-sample-005.wav", ".tmp")),
        folder.getChildFile ("samples/Break/Break-sample-001.wav"),
        folder.getChildFile ("Song.json.tmp"),
        folder.getChildFile (".import-staging-0123456789abcdef0123456789abcdef/stems/a.wav"),
    };
    for (const auto& file : abandoned)
        ASSERT_TRUE (file.getParentDirectory().createDirectory() && file.replaceWithText ("partial"));
    for (const auto& file : kept)
        ASSERT_TRUE (file.getParentDirectory().createDirectory() && file.replaceWithText ("keep"));

    const auto sent = exchangeUntilPong (client, "PROJECT_LOAD", jsonObject ({ { "filePath", projectFile.getFullPathName() } }),
                                         1, replyTimeoutMs, isProjectOrHistoryMessage);
    ASSERT_TRUE (sent.has_value());
    const auto types = typesOf (*sent);
    // Makes sure the project did open, so that a failed load is not mistaken for a sweep that
    // removed nothing.
    ASSERT_NE (std::find (types.begin(), types.end(), "PROJECT_STATE"), types.end()) << backend.logText();

    // Four steps up from vocals.wav: run, 0a1b, stems, then the staging folder itself.
    const auto staging = abandoned[0].getParentDirectory().getParentDirectory().getParentDirectory().getParentDirectory();
    EXPECT_TRUE (eventually ([&] { return ! staging.exists(); })) << "the staging folder is still there\n" << backend.logText();
    for (const auto& file : abandoned)
        EXPECT_TRUE (eventually ([&] { return ! file.exists(); })) << file.getFullPathName();
    // Checked once the abandoned files are gone, when a sweep that took too much would have shown
    // itself. A deleted file reads as an empty string, so comparing the text also proves that the
    // file is there.
    for (const auto& file : kept)
        EXPECT_EQ (file.loadFileAsString(), "keep") << file.getFullPathName();
    EXPECT_TRUE (folder.getChildFile ("samples/Break").isDirectory()) << "the folders themselves stay";

    EXPECT_EQ (backend.stop(), 0);
}

} // namespace
} // namespace quorvalen::test
