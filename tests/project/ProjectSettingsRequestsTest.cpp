// The project-wide settings requests through the dispatcher: what the
// document stores, what the engine is handed, what an undo brings back, and
// the requests that must change nothing at all.
#include "engine/transport/Transport.h"
#include "support/DispatchHarness.h"
#include "support/Json.h"
#include "support/ParamNames.h"
#include "support/TestLog.h"

#include <cmath>

namespace quorvalen
{
namespace
{
/** What the engine was told of the settings these requests reach. */
struct EngineSettings
{
    float masterVolume;
    // Filled, like glue, from the engine's target rather than from anything measured in its
    // output, so a check can follow a request directly, with no audio rendered in between.
    bool limiter;
    float glue;
    bool metronome;
    // The tempo is held twice because the engine and the plugin host are asked separately: a tempo
    // that reached one but not the other makes two snapshots differ.
    double metronomeBpm;
    double pluginBpm;  // the tempo hosted plugins read
    Transport::LoopRegion loop;

    // Copies the values out of three owners: the engine, the plugin host's play head and the
    // transport. The result keeps no reference to them, so a snapshot taken before a request holds
    // the old values while the request changes the live objects. The braces fill the members by
    // position, so the order here must match the declarations above.
    static EngineSettings of (const AudioEngine& engine, const PluginHost& plugins, const Transport& transport)
    {
        return { engine.getMasterVolume(), engine.isSafetyLimiterTargetEnabled(), engine.getMixGlueTarget(),
                 engine.isMetronomeEnabled(), engine.getMetronomeBpm(), plugins.getPlayHead().getBpm(),
                 transport.getTimelineLoop() };
    }

    // Compares exactly, floating-point fields included: after an undo the engine must hold the
    // very values it had, not close ones. The fields are listed by hand, so one added to the
    // struct has to be added here too; left out, a difference in it would go unnoticed.
    bool operator== (const EngineSettings& other) const
    {
        return masterVolume == other.masterVolume && limiter == other.limiter && glue == other.glue
               && metronome == other.metronome && metronomeBpm == other.metronomeBpm && pluginBpm == other.pluginBpm
               && loop.enabled == other.loop.enabled && loop.startMs == other.loop.startMs && loop.endMs == other.loop.endMs;
    }
};

// GoogleTest finds this by argument-dependent look-up, which is why it sits in the struct's
// namespace, and prints both snapshots with it when an EXPECT_EQ fails. Without it the message
// would show raw bytes.
void PrintTo (const EngineSettings& s, std::ostream* os)
{
    *os << "{volume " << s.masterVolume << ", limiter " << s.limiter << ", glue " << s.glue << ", metronome "
        << s.metronome << " at " << s.metronomeBpm << ", plugins at " << s.pluginBpm << ", loop " << s.loop.enabled << " " << s.loop.startMs << ".."
        << s.loop.endMs << "}";
}

/** A document and an engine in the state every case starts from: a master
    volume of 0.5, a looping selection from 1 s to 3 s, a stored audio output,
    a bar counter starting at -4. */
class SettingsWorld : public test::DispatchHarness
{
protected:
    // The base runs first because the project, engine and transport used here come from it. Values
    // go in by direct setter calls, not by requests, so document and engine have to be brought
    // into agreement by hand; a difference left between them could show up later as an engine
    // value the undo did not bring back.
    void SetUp() override
    {
        DispatchHarness::SetUp();
        project.setBpm (128.0);
        project.setMasterVolume (0.5f);
        project.setAudioOutput ("ALSA", "Speakers");
        project.setBarCounterStart (-4);
        project.setTimelineSelection (TimelineSelection { 1000.0, 3000.0, true });
        // Has to come after the last document setter, as does markClean. The ignored cases expect
        // canUndo and isDirty to be false after their request, and the view cases expect an empty
        // history, so a step left over from here would be blamed on the request.
        project.clearUndoHistory();
        project.markClean();

        // As start-up and the last requests left the engine.
        engine.setMasterVolume (0.5f);
        engine.setBpm (128.0);
        // The same region as the stored selection. NullSelectionStopsTheLoop and LoopSwitchedOff
        // check for a disabled loop, which proves something only if the loop was enabled before
        // the request.
        transport.setTimelineLoop ({ 1000.0, 3000.0, true });
    }

    EngineSettings engineSettings() const { return EngineSettings::of (engine, pluginHost, transport); }

    /** The types of everything the request sent. */
    juce::StringArray sentTypes()
    {
        // Keeps the order of the messages and drops their payloads. A type sent twice is listed
        // twice, so the comparison in the ignored cases also catches repeats.
        juce::StringArray types;
        for (const auto& message : sentOnceSettled (0))
            types.add (message.type);
        return types;
    }
};

//==============================================================================
struct Seen
{
    // The document is seen live through this reference, while engine is a copy made just after the
    // request.
    const ProjectState& project;
    const EngineSettings engine;
};

struct AppliedCase
{
    const char* name;
    const char* type;
    juce::var payload;
    // A plain function pointer, so the lambdas in the rows can capture nothing; what they check
    // has to reach them through Seen.
    void (*expect) (const Seen&);
    // False takes the short path through the test: the request must still change the document, but
    // it must leave no undo step, and no undo is tried.
    bool undoable;
};

// The harness already brings in testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class AppliedSettings : public SettingsWorld, public testing::WithParamInterface<AppliedCase>
{
};

TEST_P (AppliedSettings, ReachTheDocumentAndTheEngineAndUndoTogether)
{
    // A juce::ValueTree is a handle to shared nodes. Without createCopy this variable would follow
    // the request's edits, and the comparison below would find no difference.
    const auto documentBefore = project.getTree().createCopy();
    const auto engineBefore = engineSettings();

    dispatch (GetParam().type, GetParam().payload);
    GetParam().expect ({ project, engineSettings() });
    // Guards the rows themselves: one that asked for a value already stored, such as a gain of
    // 0.5, could meet its expectations and pass the undo check without the request having done
    // anything.
    ASSERT_FALSE (project.getTree().isEquivalentTo (documentBefore)) << "the request changed nothing";

    if (! GetParam().undoable)
    {
        EXPECT_FALSE (project.canUndo()) << "view and preference writes stay out of the history";
        return;
    }

    // Sent as a request instead of calling project.undo(), so the comparison of engine settings
    // also covers the step from the restored document to the engine. In MasterVolume the document
    // goes from 0.5 to 0.25 and back to 0.5, and the engine has to make the same way back.
    dispatch ("EDIT_UNDO", {});
    EXPECT_TRUE (project.getTree().isEquivalentTo (documentBefore));
    EXPECT_EQ (engineSettings(), engineBefore);
}

// Carries no loop flag, which lets NewSelectionKeepsLooping show what becomes of the stored one.
juce::var selection (double startMs, double endMs)
{
    return test::jsonObject ({ { "startMs", startMs }, { "endMs", endMs } });
}

// A row's outcome has to differ from the state SetUp leaves, or the test stops at its ASSERT. The
// size limit is approached from both sides across two suites: 65536 characters of export settings
// are stored here, and 65537 are refused in IgnoredSettings.
INSTANTIATE_TEST_SUITE_P (Cases, AppliedSettings, testing::Values (
    AppliedCase { "MasterVolume", "PROJECT_SET_MASTER_VOLUME", test::jsonObject ({ { "gain", 0.25 } }),
                  [] (const Seen& s)
                  {
                      EXPECT_EQ (s.project.getMasterVolume(), 0.25f);
                      EXPECT_EQ (s.engine.masterVolume, 0.25f);
                  }, true },
    AppliedCase { "MasterVolumeAboveOneIsOne", "PROJECT_SET_MASTER_VOLUME", test::jsonObject ({ { "gain", 3 } }),
                  [] (const Seen& s)
                  {
                      // The payload's 3 is clamped, not refused, and the engine must be handed the
                      // clamped value rather than the requested one.
                      EXPECT_EQ (s.project.getMasterVolume(), 1.0f);
                      EXPECT_EQ (s.engine.masterVolume, 1.0f);
                  }, true },
    AppliedCase { "SafetyLimiterOff", "PROJECT_SET_SAFETY_LIMITER", test::jsonObject ({ { "enabled", false } }),
                  [] (const Seen& s)
                  {
                      EXPECT_FALSE (s.project.isSafetyLimiterEnabled());
                      EXPECT_FALSE (s.engine.limiter);
                  }, true },
    AppliedCase { "MixGlue", "PROJECT_SET_MIX_GLUE", test::jsonObject ({ { "amount", 0.4 } }),
                  [] (const Seen& s)
                  {
                      // The payload's 0.4 is a double and is stored as a float, so the f suffix
                      // matters: 0.4f and 0.4 are not equal when compared exactly.
                      EXPECT_EQ (s.project.getMixGlueAmount(), 0.4f);
                      EXPECT_EQ (s.engine.glue, 0.4f);
                  }, true },
    AppliedCase { "MetronomeTakesTheProjectTempo", "PROJECT_SET_METRONOME", test::jsonObject ({ { "enabled", true } }),
                  [] (const Seen& s)
                  {
                      EXPECT_TRUE (s.project.isMetronomeEnabled());
                      EXPECT_TRUE (s.engine.metronome);
                      // The payload carries no tempo; 128 is the project's own from SetUp, and
                      // both readers must have it once the metronome is on.
                      EXPECT_EQ (s.engine.metronomeBpm, 128.0);
                      EXPECT_EQ (s.engine.pluginBpm, 128.0);
                  }, false },
    AppliedCase { "BarCounterStartHalvesAwayFromZero", "PROJECT_SET_BAR_COUNTER_START", test::jsonObject ({ { "barCounterStart", -2.5 } }),
                  [] (const Seen& s) { EXPECT_EQ (s.project.getBarCounterStart(), -3); }, true },
    AppliedCase { "BarCounterStartAboveOneIsOne", "PROJECT_SET_BAR_COUNTER_START", test::jsonObject ({ { "barCounterStart", 2.5 } }),
                  [] (const Seen& s) { EXPECT_EQ (s.project.getBarCounterStart(), 1); }, true },
    AppliedCase { "BarCounterStartBelowRange", "PROJECT_SET_BAR_COUNTER_START", test::jsonObject ({ { "barCounterStart", -100 } }),
                  [] (const Seen& s) { EXPECT_EQ (s.project.getBarCounterStart(), -64); }, true },
    AppliedCase { "MixdownStartBarAboveRange", "PROJECT_SET_MIXDOWN_START_BAR", test::jsonObject ({ { "mixdownStartBar", 5000 } }),
                  [] (const Seen& s) { EXPECT_EQ (s.project.getMixdownStartBar(), 4096); }, true },
    AppliedCase { "MixdownStartBarBeyondAnyInteger", "PROJECT_SET_MIXDOWN_START_BAR", test::jsonObject ({ { "mixdownStartBar", 1.0e12 } }),
                  [] (const Seen& s) { EXPECT_EQ (s.project.getMixdownStartBar(), 0); }, true },
    AppliedCase { "TargetSampleRateTruncated", "PROJECT_SET_TARGET_SAMPLE_RATE", test::jsonObject ({ { "sampleRate", 44100.9 } }),
                  [] (const Seen& s) { EXPECT_EQ (s.project.getTargetSampleRate(), 44100); }, true },
    AppliedCase { "AudioOutputTypeAloneDropsTheDevice", "PROJECT_SET_AUDIO_OUTPUT", test::jsonObject ({ { "typeName", "JACK" } }),
                  [] (const Seen& s)
                  {
                      EXPECT_EQ (s.project.getAudioOutputTypeName(), "JACK");
                      // SetUp stored "Speakers" under "ALSA". The payload names no device, and the
                      // old name must not be carried over to another output type.
                      EXPECT_EQ (s.project.getAudioOutputDeviceName(), "");
                  }, true },
    AppliedCase { "Length", "PROJECT_SET_LENGTH", test::jsonObject ({ { "lengthMs", 90000 } }),
                  [] (const Seen& s)
                  {
                      EXPECT_EQ (s.project.getProjectLengthMs(), 90000.0);
                      // 90 s lies past the selection's end at 3 s, so the loop stays whole. A
                      // length that cuts into the selection has its own test below.
                      EXPECT_EQ (s.engine.loop.endMs, 3000.0);
                  }, true },
    AppliedCase { "ViewFieldsClamped", "PROJECT_SET_VIEW",
                  test::jsonObject ({ { "pxPerSecond", 5000 }, { "scrollX", -50 }, { "selectedTrackId", 5 },
                                      { "fxPanelOpen", true }, { "fxTab", "eq" }, { "snapGrid", "1/8" } }),
                  [] (const Seen& s)
                  {
                      EXPECT_EQ (s.project.getViewPxPerSecond(), 800.0);
                      EXPECT_EQ (s.project.getViewScrollX(), 0.0);
                      // The id was sent as the number 5. It is stored as an empty string, and the
                      // other fields of the same request are still applied.
                      EXPECT_EQ (s.project.getViewSelectedTrack(), "");
                      EXPECT_TRUE (s.project.isViewFxPanelOpen());
                      EXPECT_EQ (s.project.getViewFxTab(), "eq");
                      EXPECT_EQ (s.project.getViewSnapGrid(), "1/8");
                  }, false },
    AppliedCase { "NewSelectionKeepsLooping", "PROJECT_SET_VIEW", test::jsonObject ({ { "timelineSelection", selection (2000, 4000) } }),
                  [] (const Seen& s)
                  {
                      // The new selection came without a loop flag, so the true stored by SetUp
                      // has to survive the replacement and reach the transport.
                      EXPECT_TRUE (s.project.getTimelineSelection()->loop);
                      EXPECT_TRUE (s.engine.loop.enabled);
                      EXPECT_EQ (s.engine.loop.startMs, 2000.0);
                      EXPECT_EQ (s.engine.loop.endMs, 4000.0);
                  }, false },
    AppliedCase { "NullSelectionStopsTheLoop", "PROJECT_SET_VIEW", test::jsonObject ({ { "timelineSelection", juce::var() } }),
                  [] (const Seen& s)
                  {
                      // An empty var stands for JSON null. The key is present with no value, which
                      // clears the selection; LoopSwitchedOff leaves the key out and keeps it.
                      EXPECT_FALSE (s.project.getTimelineSelection().has_value());
                      EXPECT_FALSE (s.engine.loop.enabled);
                  }, false },
    AppliedCase { "LoopSwitchedOff", "PROJECT_SET_VIEW", test::jsonObject ({ { "loopTimelineSelection", false } }),
                  [] (const Seen& s)
                  {
                      EXPECT_FALSE (s.project.getTimelineSelection()->loop);
                      EXPECT_FALSE (s.engine.loop.enabled);
                  }, false },
    AppliedCase { "ExportSettingsOfExactly64K", "PROJECT_SET_EXPORT_SETTINGS",
                  test::jsonObject ({ { "json", juce::String::repeatedString ("x", 65536) } }),
                  [] (const Seen& s) { EXPECT_EQ (s.project.getExportSettingsJson().length(), 65536); }, false }),
    test::rowName);

// The selection is view state, outside the history: an undo of the length
// leaves it trimmed, and the loop with it.
TEST_F (SettingsWorld, AShorterProjectShortensTheLoopedSelection)
{
    // 2000 ms falls inside the selection of 1000 to 3000, so its end moves to 2000 and its start
    // stays. This cannot be a row of AppliedSettings, whose undo must restore the whole document.
    dispatch ("PROJECT_SET_LENGTH", test::jsonObject ({ { "lengthMs", 2000 } }));

    EXPECT_EQ (project.getProjectLengthMs(), 2000.0);
    EXPECT_EQ (project.getTimelineSelection()->endMs, 2000.0);
    const auto loop = transport.getTimelineLoop();
    EXPECT_TRUE (loop.enabled);
    EXPECT_EQ (loop.startMs, 1000.0);
    EXPECT_EQ (loop.endMs, 2000.0);
}

TEST_F (SettingsWorld, TheSeedTempoPreferenceIsKeptOutsideTheDocument)
{
    test::TestLog log;
    const auto before = project.getTree().createCopy();
    dispatch ("PROJECT_SET_SEED_TEMPO_PREF", test::jsonObject ({ { "enabled", false } }));

    EXPECT_FALSE (project.isSeedFromFirstClipEnabled());
    // Together with the check above this shows the flag changed while the tree did not; the dirty
    // check that follows makes sure the project does not ask to be saved for it.
    EXPECT_TRUE (project.getTree().isEquivalentTo (before));
    EXPECT_FALSE (project.isDirty());
    if (log.isOurs())
    {
        EXPECT_EQ (log.count ({ "seed-from-first-clip preference set to off" }), 1);
    }
}

//==============================================================================
struct IgnoredCase
{
    const char* name;
    const char* type;
    juce::var payload;
    // Null means the log is not checked for that row, so the shorter rows may leave it out.
    const char* warning = nullptr;  // the one line the request logs, if any
};

class IgnoredSettings : public SettingsWorld, public testing::WithParamInterface<IgnoredCase>
{
};

TEST_P (IgnoredSettings, ChangeNothingAndAnswerNothing)
{
    test::TestLog log;
    const auto documentBefore = project.getTree().createCopy();
    const auto engineBefore = engineSettings();

    dispatch (GetParam().type, GetParam().payload);

    EXPECT_TRUE (project.getTree().isEquivalentTo (documentBefore));
    EXPECT_EQ (engineSettings(), engineBefore);
    // An equivalent tree is not enough: writing the same value back could still leave an undo step
    // or a dirty mark, so both are checked on their own.
    EXPECT_FALSE (project.canUndo());
    EXPECT_FALSE (project.isDirty());
    const auto types = sentTypes();
    // Either silence or exactly one undo state is accepted. A reply, or a second message of the
    // same type, fails the comparison.
    EXPECT_TRUE (types.isEmpty() || types == juce::StringArray ("EDIT_UNDO_STATE")) << types.joinIntoString (" ");
    if (GetParam().warning != nullptr && log.isOurs())
    {
        EXPECT_EQ (log.count ({ "WARN", GetParam().warning }), 1);
    }
}

// Out-of-range input is not treated alike: a tempo of 19.99 or 300.01 is dropped, where a master
// volume of 3 is clamped to 1, and a zoom of 0 is dropped, where 5000 becomes 800.
// GlueAlreadyStored sends a valid amount that changes nothing. LengthOverADay is one millisecond
// past 24 x 3600000 = 86400000. ViewBackwardsSelection must leave the stored selection of 1 s to 3
// s alone, neither swapping the ends nor clearing it.
INSTANTIATE_TEST_SUITE_P (Cases, IgnoredSettings, testing::Values (
    IgnoredCase { "BpmBelowRange", "PROJECT_SET_BPM", test::jsonObject ({ { "bpm", 19.99 } }) },
    IgnoredCase { "BpmAboveRange", "PROJECT_SET_BPM", test::jsonObject ({ { "bpm", 300.01 } }) },
    IgnoredCase { "BpmAsText", "PROJECT_SET_BPM", test::jsonObject ({ { "bpm", "120" } }) },
    IgnoredCase { "DelayUnknownNoteValue", "PROJECT_SET_DELAY",
                  test::jsonObject ({ { "noteValue", "1/2" }, { "feedback", 0.5 }, { "mix", 0.5 } }) },
    IgnoredCase { "ReverbWithoutFields", "PROJECT_SET_REVERB", test::jsonObject ({}) },
    IgnoredCase { "GlueAlreadyStored", "PROJECT_SET_MIX_GLUE", test::jsonObject ({ { "amount", 0 } }) },
    IgnoredCase { "GlueWithoutAmount", "PROJECT_SET_MIX_GLUE", test::jsonObject ({}) },
    IgnoredCase { "MasterVolumeAsText", "PROJECT_SET_MASTER_VOLUME", test::jsonObject ({ { "gain", "loud" } }),
                  "field 'gain' missing or non-numeric" },
    IgnoredCase { "MetronomeWithoutFlag", "PROJECT_SET_METRONOME", test::jsonObject ({}) },
    IgnoredCase { "SafetyLimiterAsNumber", "PROJECT_SET_SAFETY_LIMITER", test::jsonObject ({ { "enabled", 1 } }),
                  "optional field 'enabled' present but non-boolean" },
    IgnoredCase { "BarCounterStartMissing", "PROJECT_SET_BAR_COUNTER_START", test::jsonObject ({}),
                  "field 'barCounterStart' missing or non-numeric" },
    IgnoredCase { "TargetSampleRateUnsupported", "PROJECT_SET_TARGET_SAMPLE_RATE", test::jsonObject ({ { "sampleRate", 96000 } }),
                  "PROJECT_SET_TARGET_SAMPLE_RATE rejected (unsupported rate 96000)" },
    IgnoredCase { "ExportSettingsOver64K", "PROJECT_SET_EXPORT_SETTINGS",
                  test::jsonObject ({ { "json", juce::String::repeatedString ("x", 65537) } }),
                  "PROJECT_SET_EXPORT_SETTINGS rejected (json > 64 KB; got 65537)" },
    IgnoredCase { "LengthNegative", "PROJECT_SET_LENGTH", test::jsonObject ({ { "lengthMs", -1 } }),
                  "PROJECT_SET_LENGTH rejected (" },
    IgnoredCase { "LengthOverADay", "PROJECT_SET_LENGTH", test::jsonObject ({ { "lengthMs", 86400001 } }),
                  "PROJECT_SET_LENGTH rejected (" },
    IgnoredCase { "LengthPastTheDoubleRange", "PROJECT_SET_LENGTH",
                  test::jsonObject ({ { "lengthMs", std::numeric_limits<double>::infinity() } }), "PROJECT_SET_LENGTH rejected (" },
    IgnoredCase { "ViewZoomOfZero", "PROJECT_SET_VIEW", test::jsonObject ({ { "pxPerSecond", 0 } }) },
    IgnoredCase { "ViewBackwardsSelection", "PROJECT_SET_VIEW", test::jsonObject ({ { "timelineSelection", selection (1000, 500) } }) }),
    test::rowName);

//==============================================================================
struct AcknowledgedCase
{
    const char* name;
    const char* type;
    juce::var payload;
    const char* replyType;
    juce::var reply;  // every field but "ok", which must be true
};

class AcknowledgedSettings : public SettingsWorld, public testing::WithParamInterface<AcknowledgedCase>
{
};

TEST_P (AcknowledgedSettings, AnswerWithTheStoredValues)
{
    dispatch (GetParam().type, GetParam().payload);

    const auto reply = client.waitFor (GetParam().replyType, waitMs);
    // Fatal, because the lines below dereference the optional.
    ASSERT_TRUE (reply.has_value());
    EXPECT_TRUE ((bool) reply->getProperty ("ok", false));
    // Walks the expected fields, so further fields in the reply go unchecked. The row's reply must
    // be a JSON object, as its properties are read without a null check.
    for (const auto& [key, expected] : GetParam().reply.getDynamicObject()->getProperties())
    {
        SCOPED_TRACE (key.toString());
        const auto& actual = reply->getProperty (key, {});
        // Text must match exactly. Numbers get a tolerance because a float widened to double is
        // slightly off: 0.3f is about 0.300000012, so it differs from 0.3 by roughly 1.2e-8, well
        // inside 1.0e-6.
        if (expected.isString())
            EXPECT_EQ (actual.toString(), expected.toString());
        else
            EXPECT_NEAR ((double) actual, (double) expected, 1.0e-6);
    }
}

// Fields missing from a request come back with their stored values, as decay and tone do at 0. A
// note value of the wrong type, the number 5, is skipped and the feedback beside it applied,
// whereas the unknown text "1/2" in IgnoredSettings makes the whole request void.
INSTANTIATE_TEST_SUITE_P (Cases, AcknowledgedSettings, testing::Values (
    AcknowledgedCase { "ReverbMixAboveOneIsOne", "PROJECT_SET_REVERB", test::jsonObject ({ { "mix", 2 }, { "size", 0.5 } }),
                       "PROJECT_REVERB_APPLIED",
                       test::jsonObject ({ { "size", 0.5 }, { "decay", 0 }, { "tone", 0 }, { "mix", 1 } }) },
    AcknowledgedCase { "DelayNonStringNoteValueKeepsTheStoredOne", "PROJECT_SET_DELAY",
                       test::jsonObject ({ { "noteValue", 5 }, { "feedback", 0.5 } }), "PROJECT_DELAY_APPLIED",
                       test::jsonObject ({ { "noteValue", "1/8" }, { "feedback", 0.5 }, { "tone", 0 }, { "mix", 0 } }) },
    AcknowledgedCase { "DelayQuarter", "PROJECT_SET_DELAY", test::jsonObject ({ { "noteValue", "1/4" }, { "mix", 0.3 } }),
                       "PROJECT_DELAY_APPLIED",
                       test::jsonObject ({ { "noteValue", "1/4" }, { "feedback", 0 }, { "tone", 0 }, { "mix", 0.3f } }) },
    AcknowledgedCase { "MixGlue", "PROJECT_SET_MIX_GLUE", test::jsonObject ({ { "amount", 0.3 } }), "PROJECT_MIX_GLUE_APPLIED",
                       test::jsonObject ({ { "amount", 0.3f } }) }),
    test::rowName);

} // namespace
} // namespace quorvalen
