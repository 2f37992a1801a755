// Library items, clips and track settings in the document.

#include "project/ProjectIds.h"
#include "project/ProjectState.h"
#include "ProjectTestSupport.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvalen
{
namespace
{
using test::inTransaction;

// Checks how the project document stores edits and what it computes from them, from library items
// and tempo through clips and envelopes to track mix settings. Tests start from a new
// ProjectState, change it through its setters or straight on the tree, then read the stored
// property or the derived value. Setup order matters: a track exists before clips go on it, and an
// item exists before its tempo is set. Two parameterised suites feed rows of data through one
// body, for clip timing and for unusable points.
class ProjectModel : public testing::Test
{
protected:
    // GoogleTest builds a new fixture for each test, so ids such as "a" or "c" can be reused
    // without one test seeing another's items.
    ProjectState project;

    // The path and name come from the id, so "a" gives /media/a.wav and a.wav, values that the
    // upsert test compares against. The kind is passed on unchecked, which lets a test hand in an
    // unknown one.
    void addItem (const juce::String& itemId, const juce::String& sourceItemId = {}, const juce::String& kind = "source")
    {
        LibraryItemRecord record;
        record.itemId = itemId;
        record.filePath = "/media/" + itemId + ".wav";
        record.fileName = itemId + ".wav";
        record.durationMs = 10000;
        record.sampleRateHz = 44100;
        record.channelCount = 2;
        record.kind = kind;
        record.sourceItemId = sourceItemId;
        project.upsertLibraryItem (record);
    }

    // A ValueTree is a handle on shared data, so setting a property on the result changes the
    // document itself. Tests use this to store values without going through the setters.
    juce::ValueTree item (const juce::String& itemId) { return project.findLibraryItem (itemId); }
};

// An update changes only the fields the record supplies with usable values, while a creation fills
// in whatever it was not given properly.
TEST_F (ProjectModel, UpsertCreatesWholeItemsAndNeverClearsOnUpdate)
{
    inTransaction (project, "Add", [&] { addItem ("a"); });
    EXPECT_EQ (item ("a").getProperty (ProjectIds::kind).toString(), "source");

    // Duration and file name are left at their defaults here. The upsert must read that as "not
    // given", so 10000 ms and "a.wav" survive while the path changes.
    LibraryItemRecord record;
    record.itemId = "a";
    record.filePath = "/media/a2.wav";
    record.kind = "loop";
    project.upsertLibraryItem (record);
    EXPECT_EQ (item ("a").getProperty (ProjectIds::filePath).toString(), "/media/a2.wav");
    EXPECT_EQ (item ("a").getProperty (ProjectIds::kind).toString(), "source");   // unknown kind keeps it
    EXPECT_EQ (static_cast<double> (item ("a").getProperty (ProjectIds::durationMs)), 10000.0);
    EXPECT_EQ (item ("a").getProperty (ProjectIds::name).toString(), "a.wav");

    // Forgets the earlier edits, so the single undo below can only concern item b.
    project.clearUndoHistory();
    inTransaction (project, "Add", [&] { addItem ("b", {}, "loop"); });
    // With no earlier kind to keep, an unknown one falls back to "source".
    EXPECT_EQ (item ("b").getProperty (ProjectIds::kind).toString(), "source");
    ASSERT_TRUE (project.undo());
    EXPECT_FALSE (item ("b").isValid());  // the whole item went in one step
    // A record with a path but no item id is refused, because there is nothing to find or create
    // it by.
    LibraryItemRecord another;
    another.filePath = "/x.wav";
    EXPECT_FALSE (project.upsertLibraryItem (another));
}

// An item without a tempo of its own takes it from the item named by its sourceItemId, and the
// result tells both the kind of tempo and the item that owns it.
TEST_F (ProjectModel, TempoOwnershipFollowsTheDerivationChain)
{
    addItem ("s");
    project.setLibraryItemBpm ("s", 128);
    addItem ("d", "s");
    EXPECT_EQ (project.resolveTempoOwner ("d").kind, TempoOwner::Kind::inheritedBpm);
    EXPECT_EQ (project.resolveTempoOwner ("d").ownerItemId, "s");
    EXPECT_EQ (project.getDerivedSourceItemId ("d"), "s");

    // A musical length wins over the item's own bpm on the first step.
    addItem ("m");
    // 8 beats in 4000 ms are 2 beats per second, so 120 bpm. The stored 100 must not show up in
    // the answer.
    item ("m").setProperty (ProjectIds::musicalBeats, 8, nullptr);
    item ("m").setProperty (ProjectIds::durationMs, 4000.0, nullptr);
    item ("m").setProperty (ProjectIds::bpm, 100.0, nullptr);
    EXPECT_EQ (project.resolveTempoOwner ("m").kind, TempoOwner::Kind::musicalLength);
    EXPECT_DOUBLE_EQ (project.resolveTempoOwner ("m").bpm, 120.0);

    // Derived from a one-shot: no tempo whatever is stored.
    addItem ("p");
    // The type is set on the parent only. Its child c must still resolve to oneShot and report a
    // tempo of 0, although c stores 90 itself.
    project.setLibraryItemAudioType ("p", "simple");
    addItem ("c", "p");
    item ("c").setProperty (ProjectIds::bpm, 90.0, nullptr);
    EXPECT_EQ (project.resolveTempoOwner ("c").kind, TempoOwner::Kind::oneShot);
    EXPECT_EQ (project.getLibraryItemTempo ("c"), 0.0);

    // A cycle is no tempo, not a hang.
    addItem ("x", "y");
    // Item x named y as its source before y existed, so a source id need not resolve when it is
    // stored. This call closes the loop.
    addItem ("y", "x");
    EXPECT_EQ (project.resolveTempoOwner ("x").kind, TempoOwner::Kind::none);
    // Only x holds a media id, so y has to find it by following its source, on the same loop that
    // must not hang.
    item ("x").setProperty (ProjectIds::mediaId, "m-1", nullptr);
    EXPECT_EQ (project.resolveMediaId ("y"), "m-1");
}

// Tempo and beats found by analysis are not user edits, so storing them leaves the project clean.
// Choosing the audio type is an edit and marks it dirty.
TEST_F (ProjectModel, SimpleItemsTakeNoTempoAndAnalysisNeverDirties)
{
    addItem ("a");
    project.markClean();
    project.setLibraryItemBpm ("a", 120);
    project.setLibraryItemBeats ("a", { 0.5, 1.0 });
    EXPECT_FALSE (project.isDirty());
    // Works the flag out again instead of reading the last answer, which would expose a difference
    // between the live tree and the saved one.
    project.updateDirtyState();  // the results went to the saved snapshot too
    EXPECT_FALSE (project.isDirty());

    project.setLibraryItemAudioType ("a", "simple");
    EXPECT_TRUE (project.isDirty());  // live-only write
    // Switching to "simple" also removes the bpm and beats stored earlier, so no stale tempo stays
    // behind.
    EXPECT_FALSE (item ("a").hasProperty (ProjectIds::bpm));
    EXPECT_FALSE (item ("a").hasProperty (ProjectIds::beats));
    // The call returns true although nothing is stored, so callers cannot take the result as proof
    // that the item now has a bpm.
    EXPECT_TRUE (project.setLibraryItemBpm ("a", 99));
    EXPECT_FALSE (item ("a").hasProperty (ProjectIds::bpm));

    project.setLibraryItemAudioType ("a", "auto");
    // "auto" is the default and is stored as a missing property, not as text.
    EXPECT_FALSE (item ("a").hasProperty (ProjectIds::audioType));
    EXPECT_FALSE (project.setLibraryItemWarp ("a", true, {}, {}, false, {}, {}));
}

// The first folder below the project root decides an item's kind. Deeper folders do not count, and
// the folder name must match in case.
TEST_F (ProjectModel, KindRepairFollowsTheFirstFolderCaseSensitively)
{
    test::TempFolder temp;
    const auto root = temp.folder.getFullPathName();
    struct Case { const char* id; juce::String path; const char* kind; };
    // "Stems" is not "stems", so u1 stays a source, while u2 is a stem however deep its file lies.
    // The path of sample-12 is outside the root, so its kind can only come from its id.
    const Case cases[] = {
        { "sample-12", "/outside/x.wav", "sample" },
        { "u1", root + "/Stems/a.wav", "source" },
        { "u2", root + "/stems/deep/er/a.wav", "stem" },
        { "u3", root + "/channels/a.wav", "stem" },
        { "u4", root + "/recordings/a.wav", "sample" },
        { "u5", root + "/other/a.wav", "source" },
    };
    // All items start as "source", so a row expecting another kind is one the repair has to
    // change.
    for (const auto& c : cases)
    {
        LibraryItemRecord record;
        record.itemId = c.id;
        record.filePath = c.path;
        record.kind = "source";
        project.upsertLibraryItem (record);
    }

    // The result counts changed items only: sample-12, u2, u3 and u4. Items u1 and u5 already had
    // the right kind.
    EXPECT_EQ (ProjectState::repairLibraryItemKinds (project.getLibraryNode(), root), 4);
    for (const auto& c : cases)
        EXPECT_EQ (item (c.id).getProperty (ProjectIds::kind).toString(), c.kind) << c.id;
}

// One row of inputs and expected timing. An empty storedRatio leaves the ratio to be derived from
// the two tempos, and an itemBpm of 0 leaves the item without a tempo.
struct TimingCase
{
    const char* name;
    double durationMs;
    std::optional<double> storedRatio;
    double itemBpm;
    double projectBpm;
    double ratio;
    double effectiveMs;
    bool active;

    // GoogleTest finds this through the argument's type and prints the row's name instead of its
    // raw bytes.
    friend void PrintTo (const TimingCase& c, std::ostream* os) { *os << c.name; }
};

class ClipEffectiveTimingCases : public testing::TestWithParam<TimingCase> {};

// The effective length is the clip's length divided by the ratio, after the ratio has been
// clamped.
TEST_P (ClipEffectiveTimingCases, MatchWhatTheEngineWouldPlay)
{
    const auto& c = GetParam();
    ProjectState project;
    project.addTrack ("t", 0);
    LibraryItemRecord record;
    record.itemId = "i";
    record.filePath = "/a.wav";
    project.upsertLibraryItem (record);
    if (c.itemBpm > 0)
        project.setLibraryItemBpm ("i", c.itemBpm);
    project.setBpm (c.projectBpm);
    project.addClip ("t", "c", "i", 0, c.durationMs, 0, -1);
    auto clip = project.findClip ("c");
    // Warp is on in every row, so an inactive result can only come from the ratio.
    clip.setProperty (ProjectIds::warpEnabled, true, nullptr);
    // Written straight to the tree because setClipWarp clamps the ratio. Rows such as -2 and 10
    // have to reach the timing code as they are.
    if (c.storedRatio)
        clip.setProperty (ProjectIds::tempoRatio, *c.storedRatio, nullptr);

    const auto timing = project.getClipEffectiveTiming ("c");
    EXPECT_NEAR (timing.effectiveTempoRatio, c.ratio, 1e-9);
    // The looser tolerance is for the rounded 8333.33 in the table, where 10000 / 1.2 goes on as
    // 8333.333.
    EXPECT_NEAR (timing.effectiveDurationMs, c.effectiveMs, 0.01);
    EXPECT_EQ (timing.effectiveWarpActive, c.active);
}

// Without a stored ratio it is project tempo over item tempo: 120 / 100 = 1.2. In the last row 20
// / 200 = 0.1 is raised to 0.25, so 8000 ms become 32000. A stored 10 is lowered to 4 and gives
// 2000 ms. The two tiny ratios bracket the threshold for active warp: 1e-7 above one counts, 1e-10
// does not.
INSTANTIATE_TEST_SUITE_P (
    Clips, ClipEffectiveTimingCases,
    testing::Values (
        TimingCase { "followsProjectTempo", 10000, {}, 100, 120, 1.2, 8333.33, true },
        TimingCase { "sameTempoInactive", 10000, {}, 100.5, 100.5, 1.0, 10000, false },
        TimingCase { "zeroLengthTinyRatio", 0, 1.0000001, 0, 100, 1.0000001, 0, true },
        TimingCase { "zeroLengthTinierRatio", 0, 1.0000000001, 0, 100, 1.0000000001, 0, false },
        TimingCase { "nonPositiveRatioIsOne", 1000, -2.0, 0, 100, 1.0, 1000, false },
        // Stored or derived ratios outside the stretcher's range play clamped,
        // so the timeline length must be clamped the same way.
        TimingCase { "storedRatioClampedHigh", 8000, 10.0, 0, 100, 4.0, 2000, true },
        TimingCase { "derivedRatioClampedLow", 8000, {}, 200, 20, 0.25, 32000, true }),
    test::rowName);

// Settings equal to their default are mostly stored as a missing property, so tests look at
// hasProperty and not just at the value.
TEST_F (ProjectModel, ClipSettingsStoreOnlyWhatTheyMean)
{
    project.addTrack ("t", 0);
    project.addTrack ("u", 1);
    // The final -1 means no colour, and the clip then gets no colorIndex property at all.
    ASSERT_TRUE (project.addClip ("t", "c", "i", 100, 1000, 0, -1));
    EXPECT_FALSE (project.addClip ("u", "c", "i", 0, 1000, 0, 2));  // ids are unique across tracks
    // The handle stays attached to the clip, so the later checks see each edit without looking it
    // up again.
    auto clip = project.findClip ("c");
    EXPECT_FALSE (clip.hasProperty (ProjectIds::colorIndex));

    project.setClipBackspin ("c", true);
    // Brake and backspin exclude each other: turning one on removes the other, so the last call
    // wins.
    project.setClipBrake ("c", true);
    EXPECT_TRUE (clip.hasProperty (ProjectIds::brake));
    EXPECT_FALSE (clip.hasProperty (ProjectIds::backspin));

    // An offset this close to zero counts as none, and the property is left out.
    project.setClipBeatOffsetMs ("c", 0.0000005);
    EXPECT_FALSE (clip.hasProperty (ProjectIds::beatOffsetMs));

    // Out-of-range values are clamped, not refused: ratio 10 becomes 4, 30 semitones become 24 and
    // -300 cents become -100.
    project.setClipWarp ("c", false, {}, 10.0, false, 30.0, -300.0, false);
    EXPECT_EQ (static_cast<double> (clip.getProperty (ProjectIds::tempoRatio)), 4.0);
    EXPECT_EQ (static_cast<double> (clip.getProperty (ProjectIds::semitones)), 24.0);
    EXPECT_EQ (static_cast<double> (clip.getProperty (ProjectIds::cents)), -100.0);
    EXPECT_TRUE (clip.hasProperty (ProjectIds::warpEnabled));  // false is stored
    EXPECT_FALSE (clip.hasProperty (ProjectIds::pendingAutoWarp));
    // Empty arguments leave their settings alone. The true flag asks for the ratio to be cleared
    // and wins over the 2.0 passed beside it.
    project.setClipWarp ("c", {}, {}, 2.0, true, {}, {}, {});
    EXPECT_FALSE (clip.hasProperty (ProjectIds::tempoRatio));

    // Moving a clip to the track it is already on succeeds and leaves it there.
    EXPECT_TRUE (project.moveClipToTrack ("c", "t"));
    EXPECT_EQ (project.getClipTrackId ("c"), "t");
}

// Points are cleaned up before they are compared with the stored ones, so the result tells whether
// the envelope really changed.
TEST_F (ProjectModel, EnvelopeInputIsValidatedSortedAndCompared)
{
    project.addTrack ("t", 0);
    project.addClip ("t", "c", "i", 0, 1000, 0, -1);
    // Builds a point whose gain may be missing. The var takes a reference to the new object, so
    // nothing has to delete it.
    auto point = [] (double timeMs, std::optional<double> gain)
    {
        auto* p = new juce::DynamicObject();
        p->setProperty (ProjectIds::timeMs, timeMs);
        if (gain)
            p->setProperty (ProjectIds::gain, *gain);
        // A key the envelope does not know, which must not be stored.
        p->setProperty ("extra", 1);
        return juce::var (p);
    };

    // Out of order and out of range on purpose. After sorting, the point at -20 comes first with
    // time 0 and the default gain 1, and the gain of 9 is limited to 4.
    const juce::Array<juce::var> input { point (500, 9.0), point (-20, std::nullopt) };
    ASSERT_TRUE (project.setClipEnvelopePoints ("c", input));
    const auto stored = project.getClipEnvelopePoints ("c");
    ASSERT_EQ (stored.size(), 2);
    EXPECT_EQ (test::keysOf (stored[0]), (std::vector<std::string> { "timeMs", "gain" }));
    EXPECT_EQ (static_cast<double> (stored[0][ProjectIds::timeMs]), 0.0);
    EXPECT_EQ (static_cast<double> (stored[0][ProjectIds::gain]), 1.0);
    EXPECT_EQ (static_cast<double> (stored[1][ProjectIds::gain]), 4.0);
    EXPECT_FALSE (project.setClipEnvelopePoints ("c", input));  // unchanged

    // Two points 0.0005 ms apart count as the same time, and the edit is refused.
    EXPECT_FALSE (project.setClipEnvelopePoints ("c", { point (100, 1.0), point (100.0005, 1.0) }));
    EXPECT_FALSE (project.setClipEnvelopePoints ("c", { juce::var (3) }));
    // An empty list removes the envelope, which is a change the first time only.
    EXPECT_TRUE (project.setClipEnvelopePoints ("c", {}));
    EXPECT_FALSE (project.setClipEnvelopePoints ("c", {}));
}

// The caller picks the value's key, since envelopes read gain and automation lanes read value.
juce::var pointWith (double timeMs, const juce::Identifier& valueKey, double value)
{
    auto* object = new juce::DynamicObject();
    object->setProperty (ProjectIds::timeMs, timeMs);
    object->setProperty (valueKey, value);
    return juce::var (object);
}

/** The same point for an envelope (gain) and a lane (value). */
juce::var pointForBoth (double timeMs, double value)
{
    // getDynamicObject gives the object that point already refers to, so the second key appears in
    // the returned var.
    auto point = pointWith (timeMs, ProjectIds::gain, value);
    point.getDynamicObject()->setProperty (ProjectIds::value, value);
    return point;
}

// NaN compares false with every number, so a clamp built on comparisons can pass it through. It
// needs a check of its own.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Clamping could turn an infinity into a limit, as it does with a gain of 9, but the tests want it
// refused.
constexpr double inf = std::numeric_limits<double>::infinity();

struct UnusablePointCase
{
    const char* name;
    juce::var point;
};

void PrintTo (const UnusablePointCase& c, std::ostream* os) { *os << c.name; }

// ProjectModel is already a testing::Test, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class UnusablePoint : public ProjectModel, public testing::WithParamInterface<UnusablePointCase> {};

// One bad point among good ones refuses the whole edit, for an envelope as for
// an automation lane: a NaN gain stored in an envelope would reach the mix.
// The good points around it must not be stored either.
TEST_P (UnusablePoint, RefusesTheWholeEnvelopeOrLane)
{
    project.addTrack ("t", 0);
    project.addClip ("t", "c", "i", 0, 1000, 0, -1);
    const auto& bad = GetParam().point;

    // The bad point sits in the middle, so code that stored points while checking them would leave
    // the first one behind.
    EXPECT_FALSE (project.setClipEnvelopePoints ("c", { pointWith (100, ProjectIds::gain, 1.0), bad,
                                                        pointWith (500, ProjectIds::gain, 0.5) }));
    EXPECT_FALSE (project.findClip ("c").hasProperty (ProjectIds::envelopePoints));

    EXPECT_FALSE (project.setAutomationLane ("t", "pan", { pointWith (100, ProjectIds::value, -0.5), bad,
                                                           pointWith (500, ProjectIds::value, 0.5) }));
    EXPECT_TRUE (project.getAutomationLanePoints ("t", "pan").isEmpty());
}

// Each object row has one bad field. Its partner, 250 ms or 0.5, is valid for both a gain and a
// pan, so a refusal can only come from the bad one.
INSTANTIATE_TEST_SUITE_P (Points, UnusablePoint, testing::Values (
    UnusablePointCase { "NanTime", pointForBoth (nan, 0.5) },
    UnusablePointCase { "InfiniteTime", pointForBoth (inf, 0.5) },
    UnusablePointCase { "NanValue", pointForBoth (250, nan) },
    UnusablePointCase { "InfiniteValue", pointForBoth (250, inf) },
    UnusablePointCase { "NegativeInfiniteValue", pointForBoth (250, -inf) },
    UnusablePointCase { "NotAnObject", juce::var ("250") }),
    [] (const auto& info) { return std::string (info.param.name); });

// A missing field is not unusable: it reads as its default.
TEST_F (ProjectModel, APointWithoutItsValueTakesTheDefaultInEnvelopesAndLanes)
{
    project.addTrack ("t", 0);
    project.addClip ("t", "c", "i", 0, 1000, 0, -1);
    // This point carries a time and nothing else, so the same var can serve the envelope and the
    // lane.
    auto* onlyTime = new juce::DynamicObject();
    onlyTime->setProperty (ProjectIds::timeMs, 500.0);
    const juce::var withoutValue (onlyTime);

    ASSERT_TRUE (project.setClipEnvelopePoints ("c", { pointWith (0, ProjectIds::gain, 0.5), withoutValue }));
    // A missing gain reads as 1, while a missing pan value below reads as 0. Points are at 0 and
    // 500 ms, so index 1 is the incomplete one.
    EXPECT_EQ (static_cast<double> (project.getClipEnvelopePoints ("c")[1][ProjectIds::gain]), 1.0);

    ASSERT_TRUE (project.setAutomationLane ("t", "pan", { pointWith (0, ProjectIds::value, 0.5), withoutValue }));
    EXPECT_EQ (static_cast<double> (project.getAutomationLanePoints ("t", "pan")[1][ProjectIds::value]), 0.0);
}

// Only c1 is warped, so only its length follows the tempo. Offsets and envelopes are rescaled by
// separate calls after the tempo is set.
TEST_F (ProjectModel, TempoChangesKeepClipsAndEnvelopesOnTheBeat)
{
    project.addTrack ("t", 0);
    LibraryItemRecord record;
    record.itemId = "i";
    record.filePath = "/a.wav";
    project.upsertLibraryItem (record);
    project.setLibraryItemBpm ("i", 100);
    project.addClip ("t", "c0", "i", 0, 1000, 0, -1);
    project.addClip ("t", "c1", "i", 1000, 1000, 0, -1);
    project.setClipWarp ("c1", true, {}, {}, false, {}, {}, {});
    auto* a = new juce::DynamicObject();
    a->setProperty (ProjectIds::timeMs, 0.0);
    auto* b = new juce::DynamicObject();
    b->setProperty (ProjectIds::timeMs, 1000.0);
    project.setClipEnvelopePoints ("c1", { juce::var (a), juce::var (b) });

    // Must be taken before setBpm, since the envelope rescale needs the old lengths and the tree
    // gives only the current ones afterwards.
    const auto before = project.snapshotClipDurations();
    project.setBpm (200);
    // Offsets scale by 100 / 200, so c1 moves from 1000 to 500 ms. c0 starts at 0, stays there and
    // is not counted.
    EXPECT_EQ (project.rescaleClipOffsets (100, 200, {}), 1);
    EXPECT_EQ (project.getClipEffectiveTiming ("c0").effectiveDurationMs, 1000.0);
    EXPECT_EQ (static_cast<double> (project.findClip ("c1").getProperty (ProjectIds::offsetMs)), 500.0);

    juce::StringArray changed;
    // The ratio of c1 goes from 1 to 2 and its length from 1000 to 500 ms, so its point at 1000
    // moves to 500. The callback names only clips whose envelope changed.
    EXPECT_EQ (project.rescaleClipEnvelopes (before, [&] (const juce::String& clipId, const juce::Array<juce::var>&) { changed.add (clipId); }), 1);
    EXPECT_EQ (changed, juce::StringArray ("c1"));
    EXPECT_DOUBLE_EQ (static_cast<double> (project.getClipEnvelopePoints ("c1")[1][ProjectIds::timeMs]), 500.0);
}

// Mix settings are clamped on the way in, and a value at its default is removed from the tree.
TEST_F (ProjectModel, TrackMixSettingsAreSparseAndClamped)
{
    project.addTrack ("a", -1);
    project.addTrack ("b", 3);
    EXPECT_FALSE (project.findTrack ("a").hasProperty (ProjectIds::colorIndex));

    EXPECT_TRUE (project.setTrackPan ("a", 0.3f));
    // So close to the centre, the pan counts as 0. The first call returns true because it removes
    // the stored 0.3, the repeat returns false because nothing is left to change.
    EXPECT_TRUE (project.setTrackPan ("a", 0.00005f));
    EXPECT_FALSE (project.findTrack ("a").hasProperty (ProjectIds::pan));
    EXPECT_FALSE (project.setTrackPan ("a", 0.00005f));

    project.setTrackTone ("a", 20, 0, 0, 0);
    EXPECT_EQ (project.getTrackEffectSettings ("a").tone.bassDb, 15.0f);
    // A drive of 0 with a mix of 1 is what an untouched track already has, so this is no change.
    EXPECT_FALSE (project.setTrackSaturation ("b", 0, 1));
    EXPECT_TRUE (project.setTrackSaturation ("b", 0, 0.5f));

    // The rate rises to 0.01, the bits drop to 16 and the mix drops to 1. The negative boost ends
    // up at its default and is not stored.
    project.setTrackBitCrusher ("a", 0.001f, 24, -1, 2);
    EXPECT_EQ (project.getTrackEffectSettings ("a").bitCrusher.rate, 0.01f);
    EXPECT_EQ (project.getTrackEffectSettings ("a").bitCrusher.bits, 16);
    EXPECT_FALSE (project.findTrack ("a").hasProperty (ProjectIds::bitCrusherBoost));
    EXPECT_EQ (project.getTrackEffectSettings ("a").bitCrusher.mix, 1.0f);

    // Mute wins over solo on track a, and b is silent because another track is soloed, even though
    // that one is muted.
    project.setTrackSoloed ("a", true);
    project.setTrackMuted ("a", true);
    EXPECT_EQ (project.getEffectiveTrackGain ("a"), 0.0f);
    EXPECT_EQ (project.getEffectiveTrackGain ("b"), 0.0f);
    project.setTrackSoloed ("a", false);
    project.setTrackGain ("b", 0.5f);
    EXPECT_EQ (project.getEffectiveTrackGain ("b"), 0.5f);

    // An index past the end puts the track last.
    EXPECT_TRUE (project.reorderTrack ("a", 5));
    EXPECT_EQ (project.getTrackIds(), juce::StringArray ("b", "a"));
}

} // namespace
} // namespace quorvalen
