/*
 * Runs trace scopes against files in a temporary folder and reads the JSON lines back to check
 * what one operation records. The functions for phases, bytes and progress take no scope argument;
 * they act on the scope that is current on the calling thread, so a scope has to be open first.
 * Entering a phase adds a line at once, while phase timers show up only in the timings. The return
 * line appears when the scope is destroyed, which is why the tests close the scope in inner braces
 * before they examine the finished file.
 */
#include "core/PerformanceTrace.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

namespace quorvalen
{
namespace
{

using Phase = PerformanceTracePhase;

// keysOf keeps the order of the properties, so comparing with this list checks the order of the
// keys as well as their names.
const juce::StringArray phaseEventKeys { "version", "operation", "operationId", "event", "processId",
                                         "timestampUnixMs", "phase", "queueWaitMs", "projectStateBytes",
                                         "elapsedMs", "timings" };

// An empty list also stands for a var that is not an object.
juce::StringArray keysOf (const juce::var& object)
{
    juce::StringArray keys;

    if (auto* dynamicObject = object.getDynamicObject())
        for (const auto& property : dynamicObject->getProperties())
            keys.add (property.name.toString());

    return keys;
}

// The JSON parser yields int or int64 by size and double for a number with a fraction. A byte
// count of 123 arrives as int, a Unix time in milliseconds as int64.
bool isJsonInteger (const juce::var& value)
{
    return value.isInt() || value.isInt64();
}

class PerformanceTraceTest : public testing::Test
{
protected:
    // Runs even when an ASSERT has ended the test early, so the folder does not outlive it.
    void TearDown() override { directory.deleteRecursively(); }

    juce::String tracePath (const juce::String& name = "trace.jsonl") const
    {
        return directory.getChildFile (name).getFullPathName();
    }

    // A missing file gives an empty vector, which the nested test relies on for inner scopes that
    // must write nothing. A line that fails to parse stays in the vector as a void var, so the
    // line count is still right.
    static std::vector<juce::var> readLines (const juce::String& path)
    {
        juce::StringArray lines;
        juce::File (path).readLines (lines);
        lines.removeEmptyStrings();

        std::vector<juce::var> parsed;

        for (const auto& line : lines)
            parsed.push_back (juce::JSON::parse (line));

        return parsed;
    }

    // Sets traced directly, without the check of the operation name in
    // makePerformanceTraceRequest.
    static PerformanceTraceRequest tracedRequest()
    {
        return { std::chrono::steady_clock::now(), true };
    }

    juce::File directory = test::makeTemporaryFolder ("quorvalen-trace-test");

    void SetUp() override { ASSERT_TRUE (directory.createDirectory()); }
};

TEST_F (PerformanceTraceTest, TracedSaveWritesOnePhaseLinePerPhaseAndAReturnLine)
{
    const auto path = tracePath();

    {
        PerformanceTraceScope scope ("PROJECT_SAVE", tracedRequest(), path);
        setPerformanceTracePhase (Phase::saveFile);

        // The timer is destroyed at the end of each pass, which gives two finished calls and no
        // line of their own.
        for (int i = 0; i < 2; ++i)
            PerformanceTracePhaseTimer timer (Phase::treeSerialization);

        addPerformanceTraceProjectStateBytes (100);
        setPerformanceTracePhase (Phase::finalize);
        addPerformanceTraceProjectStateBytes (23);
    }

    const auto lines = readLines (path);
    ASSERT_EQ (lines.size(), 4u);

    const juce::StringArray expectedEvents { "phase", "phase", "phase", "return" };
    const juce::StringArray expectedPhases { "entry", "saveFile", "finalize", "finalize" };
    // The total grows as bytes are reported. 100 is added before finalize starts and shows on that
    // line; 23 comes after it, so only the return line has 100 + 23 = 123.
    const juce::int64 expectedBytes[] = { 0, 0, 100, 123 };
    const auto operationId = lines[0]["operationId"].toString();

    EXPECT_TRUE (operationId.length() == 32 && operationId.containsOnly ("0123456789abcdef")) << operationId;

    for (size_t i = 0; i < lines.size(); ++i)
    {
        const auto& line = lines[i];
        SCOPED_TRACE ("line " + std::to_string (i));

        EXPECT_EQ (keysOf (line), phaseEventKeys);
        EXPECT_EQ ((int) line["version"], 1);
        EXPECT_EQ (line["operation"].toString(), "PROJECT_SAVE");
        EXPECT_EQ (line["operationId"].toString(), operationId);
        EXPECT_EQ (line["event"].toString(), expectedEvents[(int) i]);
        EXPECT_EQ (line["phase"].toString(), expectedPhases[(int) i]);
        EXPECT_EQ ((juce::int64) line["processId"], (juce::int64) ::getpid());
        EXPECT_TRUE (isJsonInteger (line["timestampUnixMs"]));
        EXPECT_TRUE (isJsonInteger (line["projectStateBytes"]));
        EXPECT_EQ ((juce::int64) line["projectStateBytes"], expectedBytes[i]);
        EXPECT_GE ((double) line["queueWaitMs"], 0.0);
        EXPECT_GE ((double) line["elapsedMs"], 0.0);
    }

    EXPECT_TRUE (keysOf (lines.front()["timings"]).isEmpty());

    const auto timings = lines.back()["timings"];
    // treeSerialization ran inside saveFile and ended before it, yet it is listed after it, so the
    // order is not that of completion.
    EXPECT_EQ (keysOf (timings), juce::StringArray ({ "entry", "saveFile", "treeSerialization", "finalize" }));

    const juce::StringArray timingKeys { "calls", "totalMs", "maxMs" };

    for (const auto& phase : keysOf (timings))
    {
        const auto timing = timings[juce::Identifier (phase)];
        SCOPED_TRACE (phase.toStdString());
        EXPECT_EQ (keysOf (timing), timingKeys);
        EXPECT_TRUE (isJsonInteger (timing["calls"]));
        EXPECT_GE ((double) timing["totalMs"], (double) timing["maxMs"]);
        EXPECT_GE ((double) timing["maxMs"], 0.0);
    }

    EXPECT_EQ ((int) timings["treeSerialization"]["calls"], 2);
    // The phase still open at the end of the scope is counted too.
    EXPECT_EQ ((int) timings["finalize"]["calls"], 1);
}

TEST_F (PerformanceTraceTest, OnlyTheSixProjectOperationsAreTracedWhenAFileIsSet)
{
    const auto path = tracePath();

    for (const auto* type : { "PROJECT_LOAD", "PROJECT_LOAD_RECOVERY", "PROJECT_SAVE",
                              "PROJECT_SAVE_AS", "PROJECT_AUTOSAVE", "PROJECT_SAVE_VIEW_STATE" })
    {
        EXPECT_TRUE (makePerformanceTraceRequest (type, path).traced) << type;
        EXPECT_FALSE (makePerformanceTraceRequest (type, {}).traced) << type;
    }

    // Near misses: the name must match in case and length, so a trailing blank is enough to leave
    // an operation untraced.
    for (const auto* type : { "PROJECT_NEW", "project_save", "PROJECT_SAVE ", "CLIP_ADD", "" })
    {
        const auto request = makePerformanceTraceRequest (type, path);
        EXPECT_FALSE (request.traced) << type;

        PerformanceTraceScope scope (type, request, path);
        setPerformanceTracePhase (Phase::saveFile);
        PerformanceTracePhaseTimer timer (Phase::fileWrite);
    }

    EXPECT_FALSE (juce::File (path).exists());
}

TEST_F (PerformanceTraceTest, UnusableTargetsAreNeverCreated)
{
    // The random part keeps a file left in the working directory by something else from making
    // exists() true.
    const auto relativeName = juce::String ("quorvalen-trace-relative-") + juce::Uuid().toString() + ".jsonl";
    const auto notADirectory = directory.getChildFile ("plain-file");
    ASSERT_TRUE (notADirectory.create());

    const juce::String targets[] = {
        relativeName,
        "sub/" + relativeName,
        directory.getChildFile ("missing/trace.jsonl").getFullPathName(),
        notADirectory.getChildFile ("trace.jsonl").getFullPathName(),
    };

    for (const auto& target : targets)
    {
        {
            PerformanceTraceScope scope ("PROJECT_SAVE", tracedRequest(), target);
            setPerformanceTracePhase (Phase::saveFile);
            reportPerformanceTraceProgress();
        }

        // juce::File expects an absolute path, so relative targets are looked up in the working
        // directory, where a plain open would have created them.
        const auto onDisk = target.startsWithChar ('/') ? juce::File (target)
                                                        : juce::File::getCurrentWorkingDirectory().getChildFile (target);
        EXPECT_FALSE (onDisk.exists()) << target;
    }
}

TEST_F (PerformanceTraceTest, WorkOnAnotherThreadIsNotCounted)
{
    const auto path = tracePath();

    {
        PerformanceTraceScope scope ("PROJECT_LOAD", tracedRequest(), path);

        std::thread worker ([]
        {
            PerformanceTracePhaseTimer timer (Phase::clipConstruction);
            setPerformanceTracePhase (Phase::trackFx);
            addPerformanceTraceProjectStateBytes (512);
        });
        // Joined while the scope is still open, so the worker's calls are made during a live trace
        // and are ignored because of their thread alone.
        worker.join();
    }

    const auto lines = readLines (path);
    ASSERT_EQ (lines.size(), 2u);
    EXPECT_EQ (keysOf (lines.back()["timings"]), juce::StringArray ({ "entry" }));
    EXPECT_EQ ((int) lines.back()["projectStateBytes"], 0);
}

// Whatever the inner scope does (nothing, fail its checks, fail to write, or
// trace to its own file), the outer scope must see none of the inner work and
// must be current again afterwards.
TEST_F (PerformanceTraceTest, NestedScopesIsolateTheirWorkAndRestoreTheOuterScope)
{
    struct InnerCase { const char* name; bool traced; juce::String path; size_t expectedInnerLines; };

    // Three lines are the entry phase, loadFile and the return; the trackFx timer adds none.
    // Writes to /dev/full fail as if the device had no space left.
    const InnerCase cases[] = {
        { "untraced", false, tracePath ("inner-untraced.jsonl"), 0 },
        { "missingParent", true, tracePath ("missing/inner.jsonl"), 0 },
        { "writeFails", true, "/dev/full", 0 },
        { "traced", true, tracePath ("inner-traced.jsonl"), 3 },
    };

    for (const auto& inner : cases)
    {
        SCOPED_TRACE (inner.name);
        const auto outerPath = tracePath (juce::String ("outer-") + inner.name + ".jsonl");

        {
            PerformanceTraceScope outer ("PROJECT_AUTOSAVE", tracedRequest(), outerPath);

            {
                const PerformanceTraceRequest innerRequest { std::chrono::steady_clock::now(), inner.traced };
                PerformanceTraceScope nested ("PROJECT_LOAD", innerRequest, inner.path);
                setPerformanceTracePhase (Phase::loadFile);
                PerformanceTracePhaseTimer timer (Phase::trackFx);
                addPerformanceTraceProjectStateBytes (7);
            }

            // Reaches the outer trace only if closing the nested scope made the outer one current
            // again.
            setPerformanceTracePhase (Phase::finalize);
        }

        const auto outerLines = readLines (outerPath);
        ASSERT_EQ (outerLines.size(), 3u);
        EXPECT_EQ (outerLines[1]["phase"].toString(), "finalize");
        EXPECT_EQ (keysOf (outerLines[2]["timings"]), juce::StringArray ({ "entry", "finalize" }));
        EXPECT_EQ ((int) outerLines[2]["projectStateBytes"], 0);

        // Reading /dev/full returns an endless run of NUL characters, so it must not be read back.
        if (inner.path == "/dev/full")
            continue;

        const auto innerLines = readLines (inner.path);
        ASSERT_EQ (innerLines.size(), inner.expectedInnerLines);

        if (innerLines.empty())
            continue;

        EXPECT_NE (innerLines[0]["operationId"].toString(), outerLines[0]["operationId"].toString());
        EXPECT_EQ (keysOf (innerLines[2]["timings"]), juce::StringArray ({ "entry", "loadFile", "trackFx" }));
        EXPECT_EQ ((int) innerLines[2]["projectStateBytes"], 7);
    }
}

TEST_F (PerformanceTraceTest, ProgressIsWrittenAtMostOncePerSecondWithThePhaseElapsedTime)
{
    const auto path = tracePath();

    {
        PerformanceTraceScope scope ("PROJECT_LOAD", tracedRequest(), path);
        setPerformanceTracePhase (Phase::clipConstruction);
        reportPerformanceTraceProgress();
        ASSERT_EQ (readLines (path).size(), 2u) << "progress written before a second had passed";

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);

        const auto sizeBefore = juce::File (path).getSize();

        // Polls until the first progress line changes the file size. The deadline ends the loop if
        // none comes, and the line count below then fails.
        while (juce::File (path).getSize() == sizeBefore && std::chrono::steady_clock::now() < deadline)
        {
            reportPerformanceTraceProgress();
            std::this_thread::yield();
        }

        // Follows the first progress line directly, so it must add nothing; the count of four
        // lines below depends on that.
        reportPerformanceTraceProgress();
    }

    const auto lines = readLines (path);
    ASSERT_EQ (lines.size(), 4u);

    auto progressKeys = phaseEventKeys;
    progressKeys.insert (progressKeys.indexOf ("timings"), "phaseElapsedMs");

    EXPECT_EQ (lines[2]["event"].toString(), "progress");
    EXPECT_EQ (lines[2]["phase"].toString(), "clipConstruction");
    EXPECT_EQ (keysOf (lines[2]), progressKeys);
    // The phase starts slightly after the scope, so its own time can fall a little short of the
    // one-second interval.
    EXPECT_GE ((double) lines[2]["phaseElapsedMs"], 900.0);
    EXPECT_EQ (lines[3]["event"].toString(), "return");
}

} // namespace
} // namespace quorvalen
