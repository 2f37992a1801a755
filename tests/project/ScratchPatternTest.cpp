// Scratch patterns: which values the stored form accepts, the written form,
// and the project's store of patterns.

#include "project/ProjectIds.h"
#include "project/ProjectState.h"
#include "project/ScratchPattern.h"
#include "ProjectTestSupport.h"
#include "support/Json.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorvalen
{
namespace
{
using test::keysOf;
using test::parseJson;
using test::scratchPatternJson;

// Up to this value a double holds every whole number exactly. It is spelled as int64 because it
// does not fit an int.
const juce::var largestWholeTime { juce::int64 { 9007199254740991 } };  // 2^53 - 1

// The rows count on its shape: three platter points and two crossfader points, both lanes ending
// at 2000000, with the crop end at 1500000. A change to that shape shifts what the rows test.
juce::var validPattern() { return scratchPatternJson ("p1", "Chirp"); }

// A juce::var refers to its object rather than holding a copy, so the change reaches the pattern
// even through a const reference or a nested value such as p["platter"][1]. The value passed must
// be an object, since its pointer is used unchecked.
void set (const juce::var& pattern, const char* key, const juce::var& value)
{
    pattern.getDynamicObject()->setProperty (key, value);
}

/** A lane of `count` points one microsecond apart, from 0; the pattern's
    duration and crop end become the last time. */
void setLanesOfLength (juce::var& pattern, int count)
{
    juce::Array<juce::var> platter;
    juce::Array<juce::var> crossfader;
    for (int i = 0; i < count; ++i)
    {
        // Turns, touch and fader value are the same plain, valid ones in every point, so the
        // number of points alone decides whether a lane is accepted.
        platter.add (test::jsonObject ({ { "timeUs", i }, { "turns", 0.0 }, { "touched", false } }));
        crossfader.add (test::jsonObject ({ { "timeUs", i }, { "value", 0.5 } }));
    }
    set (pattern, "platter", platter);
    set (pattern, "crossfader", crossfader);
    // Both lanes must end exactly at the duration: 100000 points run from 0 to 99999, so the
    // duration is 99999. The crop end has to come down with it, while the crop start is kept and
    // must not lie past count - 1.
    set (pattern, "durationUs", count - 1);
    set (pattern, "cropEndUs", count - 1);
}

/** One change to the valid pattern and whether the result is still a pattern. */
struct ValidityRow
{
    const char* name;
    // A plain function pointer is enough because the rows' lambdas capture nothing. Each edits the
    // pattern in place.
    void (*change) (juce::var& pattern);
    bool accepted;
};

class ScratchPatternValidity : public testing::TestWithParam<ValidityRow>
{
};

// A row makes one change, or the few that belong together, to a pattern that is otherwise valid,
// so a refusal can be put down to the rule the row names. "Unchanged" backs this up: if the
// starting pattern itself were refused, every row that expects a refusal would pass for the wrong
// reason.
TEST_P (ScratchPatternValidity, AcceptsOnlyWhatTheStoredFormAllows)
{
    auto pattern = validPattern();
    GetParam().change (pattern);
    EXPECT_EQ (parseScratchPattern (pattern).has_value(), GetParam().accepted);
}

const ValidityRow validityRows[] = {
    { "Unchanged", [] (juce::var&) {}, true },
    { "ZeroDurationWithOnePointPerLane",
      [] (juce::var& p)
      {
          // The crop end must follow the duration down, as it may not exceed it. A lane starts at
          // 0 and ends at the duration, so with a duration of 0 a single point does both.
          set (p, "durationUs", 0);
          set (p, "cropEndUs", 0);
          set (p, "platter", parseJson (R"([{"timeUs": 0, "turns": 0.5, "touched": true}])"));
          set (p, "crossfader", parseJson (R"([{"timeUs": 0, "value": 0.5}])"));
      },
      true },
    { "ZeroDurationWithTwoPlatterPoints",
      [] (juce::var& p)
      {
          set (p, "durationUs", 0);
          set (p, "cropEndUs", 0);
          // Two points at time 0 would meet both ends of the lane, but times must rise from point
          // to point. The crossfader keeps its one valid point, so the platter alone causes the
          // refusal.
          set (p, "platter", parseJson (R"([{"timeUs": 0, "turns": 0, "touched": true}, {"timeUs": 0, "turns": 1, "touched": true}])"));
          set (p, "crossfader", parseJson (R"([{"timeUs": 0, "value": 0.5}])"));
      },
      false },
    { "OwnerDeckOnePointZero", [] (juce::var& p) { set (p, "ownerDeck", 1.0); }, true },
    { "OwnerDeckOneAndAHalf", [] (juce::var& p) { set (p, "ownerDeck", 1.5); }, false },
    { "OwnerDeckThree", [] (juce::var& p) { set (p, "ownerDeck", 3); }, false },
    { "OwnerDeckTrue", [] (juce::var& p) { set (p, "ownerDeck", true); }, false },
    { "VersionOnePointZero", [] (juce::var& p) { set (p, "version", 1.0); }, true },
    { "VersionTwo", [] (juce::var& p) { set (p, "version", 2); }, false },
    { "VersionAsText", [] (juce::var& p) { set (p, "version", "1"); }, false },
    { "VersionMissing", [] (juce::var& p) { p.getDynamicObject()->removeProperty ("version"); }, false },
    { "OtherCrossfaderCurve", [] (juce::var& p) { set (p, "crossfaderCurve", "linear-v2"); }, false },
    { "EmptyId", [] (juce::var& p) { set (p, "id", ""); }, false },
    { "NameMissing", [] (juce::var& p) { p.getDynamicObject()->removeProperty ("name"); }, false },
    { "DurationAsText", [] (juce::var& p) { set (p, "durationUs", "2000000"); }, false },
    { "SourceOffsetBeyondAMillionTurns", [] (juce::var& p) { set (p, "sourceOffsetTurns", -1000000.5); }, false },
    { "TouchedAsNumber", [] (juce::var& p) { set (p["platter"][1], "touched", 1); }, false },
    { "CropStartAfterCropEnd",
      [] (juce::var& p)
      {
          // Both values lie within the duration of 2000000, so only their order is wrong.
          set (p, "cropStartUs", 2000);
          set (p, "cropEndUs", 1000);
      },
      false },
    { "CropEndBeyondDuration", [] (juce::var& p) { set (p, "cropEndUs", 2000001); }, false },
    { "PlatterEndsBeforeDuration", [] (juce::var& p) { set (p["platter"][2], "timeUs", 1999999); }, false },
    { "CrossfaderEndsBeforeDuration", [] (juce::var& p) { set (p["crossfader"][1], "timeUs", 1999999); }, false },
    { "PlatterStartsAfterZero", [] (juce::var& p) { set (p["platter"][0], "timeUs", 1); }, false },
    { "PlatterPointBeyondDuration", [] (juce::var& p) { set (p["platter"][2], "timeUs", 2000001); }, false },
    { "EqualTimes", [] (juce::var& p) { set (p["platter"][1], "timeUs", 0); }, false },
    { "TimesOutOfOrder", [] (juce::var& p) { set (p["platter"][1], "timeUs", 2000000); }, false },
    { "EmptyLane", [] (juce::var& p) { set (p, "crossfader", juce::Array<juce::var>()); }, false },
    { "LaneOfAHundredThousandPoints", [] (juce::var& p) { setLanesOfLength (p, 100000); }, true },
    { "LaneOfAHundredThousandAndOnePoints", [] (juce::var& p) { setLanesOfLength (p, 100001); }, false },
    { "FractionalTime", [] (juce::var& p) { set (p["platter"][1], "timeUs", 12.5); }, false },
    { "NegativeTime", [] (juce::var& p) { set (p["platter"][1], "timeUs", -1); }, false },
    { "LargestWholeTime",
      [] (juce::var& p)
      {
          // The last point of each lane moves along with the duration, because a lane that stops
          // short is refused. The crop end may stay where it was.
          const auto last = largestWholeTime;
          set (p, "durationUs", last);
          set (p["platter"][2], "timeUs", last);
          set (p["crossfader"][1], "timeUs", last);
      },
      true },
    { "TimeBeyondTheLargestWholeTime",
      [] (juce::var& p)
      {
          // One more than the largest whole time. Duration and lanes again agree with each other,
          // so the size of the number is the only thing left to refuse.
          const juce::var beyond { juce::int64 { 9007199254740992 } };
          set (p, "durationUs", beyond);
          set (p["platter"][2], "timeUs", beyond);
          set (p["crossfader"][1], "timeUs", beyond);
      },
      false },
    { "TurnsBeyondAMillion", [] (juce::var& p) { set (p["platter"][1], "turns", 1000000.5); }, false },
    { "CrossfaderAboveOne", [] (juce::var& p) { set (p["crossfader"][1], "value", 1.01); }, false },
    { "ProvenanceNull", [] (juce::var& p) { set (p, "provenance", juce::var()); }, false },
    { "ProvenanceAbsent", [] (juce::var& p) { p.getDynamicObject()->removeProperty ("provenance"); }, true },
    { "ProvenanceWithoutLibraryItem", [] (juce::var& p) { set (p, "provenance", parseJson (R"({"sourceClipId": "c1"})")); }, true },
    { "ProvenanceWithEmptyLibraryItem",
      [] (juce::var& p) { set (p, "provenance", parseJson (R"({"sourceClipId": "c1", "sourceLibraryItemId": ""})")); },
      false },
    { "ProvenanceWithEmptyClip", [] (juce::var& p) { set (p, "provenance", parseJson (R"({"sourceClipId": ""})")); }, false },
};

INSTANTIATE_TEST_SUITE_P (Rows, ScratchPatternValidity, testing::ValuesIn (validityRows), test::rowName);

//==============================================================================
void expectSamePattern (const ScratchPattern& a, const ScratchPattern& b)
{
    // Numbers are compared exactly, the doubles too: a pattern that is written and read again must
    // not drift by even the last digit.
    EXPECT_EQ (a.id, b.id);
    EXPECT_EQ (a.name, b.name);
    EXPECT_EQ (a.durationUs, b.durationUs);
    EXPECT_EQ (a.cropStartUs, b.cropStartUs);
    EXPECT_EQ (a.cropEndUs, b.cropEndUs);
    EXPECT_EQ (a.sourceOffsetTurns, b.sourceOffsetTurns);
    EXPECT_EQ (a.ownerDeck, b.ownerDeck);
    // A fatal check, since the loop below indexes both lanes by the size of the first. It ends
    // this helper only, and the calling test carries on.
    ASSERT_EQ (a.platter.size(), b.platter.size());
    for (size_t i = 0; i < a.platter.size(); ++i)
    {
        EXPECT_EQ (a.platter[i].timeUs, b.platter[i].timeUs);
        EXPECT_EQ (a.platter[i].turns, b.platter[i].turns);
        EXPECT_EQ (a.platter[i].touched, b.platter[i].touched);
    }
    ASSERT_EQ (a.crossfader.size(), b.crossfader.size());
    for (size_t i = 0; i < a.crossfader.size(); ++i)
    {
        EXPECT_EQ (a.crossfader[i].timeUs, b.crossfader[i].timeUs);
        EXPECT_EQ (a.crossfader[i].value, b.crossfader[i].value);
    }
    // Once both are known to have a provenance or both to lack one, testing `a` alone is enough
    // before reading from either.
    ASSERT_EQ (a.provenance.has_value(), b.provenance.has_value());
    if (a.provenance)
    {
        EXPECT_EQ (a.provenance->sourceClipId, b.provenance->sourceClipId);
        EXPECT_EQ (a.provenance->sourceLibraryItemId, b.provenance->sourceLibraryItemId);
    }
}

TEST (ScratchPatternForm, ReadsTheValuesAsStoredAndWritesThemBackUnchanged)
{
    // The optional parts get a variant each: provenance without a library item, and no provenance
    // at all. `largest` adds times that would lose their value if they passed through a 32-bit
    // integer.
    auto withoutLibraryItem = validPattern();
    set (withoutLibraryItem, "provenance", parseJson (R"({"sourceClipId": "c9"})"));
    auto withoutProvenance = validPattern();
    withoutProvenance.getDynamicObject()->removeProperty ("provenance");
    auto largest = validPattern();
    for (auto* key : { "durationUs", "cropEndUs" })
        set (largest, key, largestWholeTime);
    set (largest["platter"][2], "timeUs", largestWholeTime);
    set (largest["crossfader"][1], "timeUs", largestWholeTime);

    // These literal values check the reading itself. The round trips below compare one parsed
    // pattern with another, so a field misread the same way both times would slip past them.
    const auto parsed = parseScratchPattern (validPattern());
    ASSERT_TRUE (parsed);
    EXPECT_EQ (parsed->cropEndUs, 1500000);
    EXPECT_EQ (parsed->sourceOffsetTurns, 0.25);
    EXPECT_EQ (parsed->ownerDeck, 2);
    EXPECT_EQ (parsed->platter[1].turns, 0.75);
    EXPECT_TRUE (parsed->platter[1].touched);
    EXPECT_EQ (parsed->crossfader[1].value, 1.0);
    EXPECT_EQ (parsed->provenance->sourceLibraryItemId, juce::String ("item-1"));

    // Each variant is written and parsed again twice, once straight from the object in memory and
    // once by way of its JSON text, where number formatting could change a value.
    for (const auto& value : { validPattern(), withoutLibraryItem, withoutProvenance, largest })
    {
        const auto pattern = parseScratchPattern (value);
        ASSERT_TRUE (pattern);
        const auto again = parseScratchPattern (writeScratchPattern (*pattern));
        ASSERT_TRUE (again);
        expectSamePattern (*again, *pattern);
        // Through the text a client or a file holds, too.
        const auto throughText = parseScratchPattern (test::readBack (writeScratchPattern (*pattern)));
        ASSERT_TRUE (throughText);
        expectSamePattern (*throughText, *pattern);
    }
}

TEST (ScratchPatternForm, WritesItsKeysInTheirFixedOrder)
{
    auto value = validPattern();
    // The parsed pattern has no place for an unknown key, so it must be missing from the list of
    // written keys below.
    set (value, "extra", "dropped");
    const auto written = writeScratchPattern (*parseScratchPattern (value));
    // Compared as a vector, so a key in the wrong position fails just as a missing or surplus one
    // does.
    EXPECT_EQ (keysOf (written), (std::vector<std::string> { "id", "name", "version", "durationUs", "cropStartUs",
                                                              "cropEndUs", "sourceOffsetTurns", "ownerDeck",
                                                              "crossfaderCurve", "platter", "crossfader", "provenance" }));
    EXPECT_EQ (keysOf (written["platter"][0]), (std::vector<std::string> { "timeUs", "turns", "touched" }));
    EXPECT_EQ (keysOf (written["crossfader"][0]), (std::vector<std::string> { "timeUs", "value" }));
    EXPECT_EQ (keysOf (written["provenance"]), (std::vector<std::string> { "sourceClipId", "sourceLibraryItemId" }));
    // The text shows the two kinds of number apart: a time is written as an integer, while a fader
    // value of 1 keeps its decimal point.
    EXPECT_EQ (toJson (written["crossfader"][1], JsonLayout::oneLine), R"({"timeUs": 2000000, "value": 1.0})");

    auto bare = *parseScratchPattern (value);
    // A library item that is not set leaves its key out.
    bare.provenance = ScratchProvenance { "c1", std::nullopt };
    EXPECT_EQ (keysOf (writeScratchPattern (bare)["provenance"]), (std::vector<std::string> { "sourceClipId" }));
    // Without provenance the key itself must be absent. Writing null would not do, because the
    // parser refuses a null provenance, as the "ProvenanceNull" row shows.
    bare.provenance.reset();
    EXPECT_FALSE (writeScratchPattern (bare).hasProperty ("provenance"));
}

TEST (ScratchPatternReaders, NumbersAreNeverBooleansAndStringsNeverEmpty)
{
    // One value of each kind a var may hold. 1 << 40 is 1099511627776, too large for an int but
    // exact as a double.
    const auto value = test::jsonObject ({ { "int", 2 }, { "int64", juce::int64 (1) << 40 }, { "double", 1.0 },
                                          { "flag", true }, { "text", "2" }, { "empty", "" }, { "null", juce::var() },
                                          { "infinite", std::numeric_limits<double>::infinity() } });
    EXPECT_EQ (readScratchNumber (value, "int"), 2.0);
    EXPECT_EQ (readScratchNumber (value, "int64"), 1099511627776.0);
    EXPECT_EQ (readScratchNumber (value, "double"), 1.0);
    EXPECT_FALSE (readScratchNumber (value, "flag"));
    EXPECT_FALSE (readScratchNumber (value, "text"));
    // Infinity has the type of a number, so the type check alone would let it through; the reader
    // must also ask for a finite value.
    EXPECT_FALSE (readScratchNumber (value, "infinite"));
    EXPECT_EQ (readScratchString (value, "text"), juce::String ("2"));
    EXPECT_FALSE (readScratchString (value, "empty"));
    EXPECT_EQ (readScratchDeck (value, "int"), 2);
    // A deck is read as a number first and then has to be 1 or 2: 1.0 gives 1, while the int64 is
    // a good number but no deck.
    EXPECT_EQ (readScratchDeck (value, "double"), 1);
    EXPECT_FALSE (readScratchDeck (value, "flag"));
    EXPECT_FALSE (readScratchDeck (value, "int64"));

    // A present null is a property; a missing key or a value that is no object has none.
    ASSERT_TRUE (readScratchProperty (value, "null"));
    // This difference between null and missing is what lets the parser refuse a null provenance
    // and still accept an absent one.
    EXPECT_TRUE (readScratchProperty (value, "null")->isVoid());
    EXPECT_FALSE (readScratchProperty (value, "missing"));
    EXPECT_FALSE (readScratchProperty (juce::Array<juce::var> { value }, "int"));
}

//==============================================================================
class ScratchPatternStore : public testing::Test
{
protected:
    ProjectState project;

    // Looked up afresh on every call, because a save may create the list and an undo may remove
    // it. The result is an invalid tree while there is no list, which the tests use to see that
    // nothing was stored.
    juce::ValueTree patternNodes() const { return project.getTree().getChildWithName (ProjectIds::SCRATCH_PATTERNS); }

    juce::String storedName (int index) const
    {
        // The name is read from inside the stored data object, not from a property of the node, so
        // it shows what a write did to the data.
        return patternNodes().getChild (index).getProperty (ProjectIds::scratchPatternData)["name"].toString();
    }

    /** Patterns stored as they were, duplicates included, the way a file brings them. */
    void load (std::initializer_list<std::pair<const char*, juce::var>> idsAndData)
    {
        // The nodes are built by hand because saving could not produce them: it replaces a pattern
        // of the same id, and it refuses data that does not parse.
        juce::ValueTree patterns (ProjectIds::SCRATCH_PATTERNS);
        for (const auto& [patternId, data] : idsAndData)
        {
            juce::ValueTree node (ProjectIds::SCRATCH_PATTERN);
            node.setProperty (ProjectIds::id, patternId, nullptr);
            node.setProperty (ProjectIds::scratchPatternData, data, nullptr);
            patterns.appendChild (node, nullptr);
        }
        ASSERT_TRUE (test::reloadWith (project, [&] (juce::ValueTree& root) { root.appendChild (patterns, nullptr); }).wasOk());
    }
};

TEST_F (ScratchPatternStore, SavesTheNormalisedObjectAndReplacesByIdInOneUndoableStep)
{
    auto request = scratchPatternJson ("p1", "First");
    set (request, "extra", "dropped");
    // An object with nothing but an id is no pattern. The refusal must leave no trace, not even an
    // empty list.
    EXPECT_FALSE (project.saveScratchPattern (parseJson (R"({"id": "p1"})")));
    EXPECT_FALSE (patternNodes().isValid());

    // Each save runs in a transaction of its own, so the two undos further down take back one save
    // at a time.
    test::inTransaction (project, "Save pattern", [&] { EXPECT_TRUE (project.saveScratchPattern (request)); });
    ASSERT_EQ (patternNodes().getNumChildren(), 1);
    const auto node = patternNodes().getChild (0);
    EXPECT_EQ (node.getProperty (ProjectIds::id).toString(), "p1");
    const auto& stored = node.getProperty (ProjectIds::scratchPatternData);
    ASSERT_TRUE (stored.getDynamicObject() != nullptr);  // an object, not its text
    // What is stored is the pattern as parsed and written again, not the request itself, so the
    // unknown key is gone.
    EXPECT_FALSE (stored.hasProperty ("extra"));
    EXPECT_TRUE (project.hasScratchPattern ("p1"));
    EXPECT_TRUE (project.isDirty());

    test::inTransaction (project, "Save pattern", [&] { EXPECT_TRUE (project.saveScratchPattern (scratchPatternJson ("p1", "Second"))); });
    // The id is already held, so the second save changes that node and adds none.
    ASSERT_EQ (patternNodes().getNumChildren(), 1);
    EXPECT_EQ (storedName (0), "Second");

    ASSERT_TRUE (project.undo());
    EXPECT_EQ (storedName (0), "First");
    ASSERT_TRUE (project.undo());
    EXPECT_FALSE (patternNodes().isValid());  // the first save made the list, its undo takes it away
    EXPECT_FALSE (project.hasScratchPattern ("p1"));
    // With both saves undone the project is back where it began, and it must no longer count as
    // changed although it was edited in between.
    EXPECT_FALSE (project.isDirty());
}

TEST_F (ScratchPatternStore, DeleteTakesTheLastOfAnIdRenameAndReplaceTheFirst)
{
    // "p1" stands at index 0 and again at index 2, so the index that changes tells which of the
    // two a call picked.
    load ({ { "p1", scratchPatternJson ("p1", "A") }, { "p2", scratchPatternJson ("p2", "B") },
            { "p1", scratchPatternJson ("p1", "C") } });

    EXPECT_TRUE (project.renameScratchPattern ("p1", "Renamed"));
    EXPECT_EQ (storedName (0), "Renamed");
    EXPECT_EQ (storedName (2), "C");
    // A rename keeps the rest of the data: the three platter points are still there.
    EXPECT_EQ (patternNodes().getChild (0).getProperty (ProjectIds::scratchPatternData)["platter"].size(), 3);

    // The value's own id is not compared with the node's.
    EXPECT_TRUE (project.replaceScratchPattern ("p2", scratchPatternJson ("other", "Replaced")));
    EXPECT_EQ (patternNodes().getChild (1).getProperty (ProjectIds::id).toString(), "p2");
    EXPECT_EQ (storedName (1), "Replaced");

    EXPECT_TRUE (project.deleteScratchPattern ("p1"));
    // The node that held "C" at index 2 is gone. Had the first "p1" been deleted, "Renamed" would
    // be missing and "Replaced" would have moved to index 0.
    ASSERT_EQ (patternNodes().getNumChildren(), 2);
    EXPECT_EQ (storedName (0), "Renamed");
    EXPECT_EQ (storedName (1), "Replaced");

    // From here on every call must fail: an unknown or empty id, an empty name, or data that does
    // not parse. The last check shows that the refused replacement left the old data in place.
    EXPECT_FALSE (project.deleteScratchPattern ("missing"));
    EXPECT_FALSE (project.deleteScratchPattern (""));
    EXPECT_FALSE (project.renameScratchPattern ("p1", ""));
    EXPECT_FALSE (project.renameScratchPattern ("missing", "x"));
    EXPECT_FALSE (project.replaceScratchPattern ("missing", scratchPatternJson ("missing", "x")));
    EXPECT_FALSE (project.replaceScratchPattern ("p2", parseJson (R"({"id": "p2"})")));
    EXPECT_EQ (storedName (1), "Replaced");
}

TEST_F (ScratchPatternStore, AStoredPatternThatNoLongerParsesCountsAsMissing)
{
    auto broken = scratchPatternJson ("p1", "A");
    set (broken, "ownerDeck", 3);
    load ({ { "p1", broken } });
    // This looks for the id alone and does not parse the data, so it still finds the node.
    // Renaming and the payload need a parsed pattern: the first fails and the second leaves the
    // node out.
    EXPECT_TRUE (project.hasScratchPattern ("p1"));

    EXPECT_FALSE (project.renameScratchPattern ("p1", "x"));
    EXPECT_EQ (test::readBack ([&] (JsonStream& json) { project.writeScratchPatternsPayload (json); }).size(), 0);
}

TEST_F (ScratchPatternStore, RefusesAPatternOverItsByteBoundAndANewOneOverItsCount)
{
    // 20 000 points a lane parse (the lanes' own limit is 100 000), but the
    // project keeps no pattern that big: each is in every project state.
    auto big = scratchPatternJson ("big", "Big");
    setLanesOfLength (big, 20000);
    const auto parsed = parseScratchPattern (big);
    ASSERT_TRUE (parsed.has_value());
    // The refusal can be asked for without saving, and it must agree with what saveScratchPattern
    // then does. Both are checked here and again at the count limit below.
    EXPECT_TRUE (scratchPatternStoreRefusal (project, *parsed).has_value());
    test::inTransaction (project, "Save pattern", [&] { EXPECT_FALSE (project.saveScratchPattern (big)); });
    EXPECT_FALSE (project.hasScratchPattern ("big"));

    // Ids from "p0" up to one below the limit fill the store exactly. All differ, so every save
    // adds a node.
    for (int i = 0; i < maxScratchPatterns; ++i)
    {
        const auto id = "p" + juce::String (i);
        test::inTransaction (project, "Save pattern", [&] { ASSERT_TRUE (project.saveScratchPattern (scratchPatternJson (id, "P"))); });
    }
    // A small pattern with a new id, so the count is the only thing in its way.
    const auto oneMore = scratchPatternJson ("more", "More");
    EXPECT_TRUE (scratchPatternStoreRefusal (project, *parseScratchPattern (oneMore)).has_value());
    test::inTransaction (project, "Save pattern", [&] { EXPECT_FALSE (project.saveScratchPattern (oneMore)); });
    EXPECT_EQ (project.countScratchPatterns(), maxScratchPatterns);
    // A pattern the project holds may still change.
    const auto again = scratchPatternJson ("p3", "Again");
    EXPECT_FALSE (scratchPatternStoreRefusal (project, *parseScratchPattern (again)).has_value());
    test::inTransaction (project, "Save pattern", [&] { EXPECT_TRUE (project.saveScratchPattern (again)); });
    EXPECT_EQ (project.getScratchPattern ("p3")->name, "Again");
}

TEST_F (ScratchPatternStore, AReadPatternFollowsEveryWriteAndUndoOfItsData)
{
    // Patterns are parsed once per stored data object; a write or an undo
    // stores another, which must be read afresh.
    test::inTransaction (project, "Save pattern", [&] { ASSERT_TRUE (project.saveScratchPattern (scratchPatternJson ("p1", "First"))); });
    // This read matters as much as the later ones: it gives the project a parsed result to
    // remember, and only then could a stale one show after the rename.
    EXPECT_EQ (project.getScratchPattern ("p1")->name, "First");
    test::inTransaction (project, "Rename pattern", [&] { ASSERT_TRUE (project.renameScratchPattern ("p1", "Second")); });
    EXPECT_EQ (project.getScratchPattern ("p1")->name, "Second");
    // The undo brings back the earlier data under the same id, so a result remembered by id alone
    // would still say "Second" here.
    ASSERT_TRUE (project.undo());
    EXPECT_EQ (project.getScratchPattern ("p1")->name, "First");
    ASSERT_TRUE (project.redo());
    EXPECT_EQ (project.getScratchPattern ("p1")->name, "Second");
    // The payload must show the latest data as well, not only the lookup by id.
    const auto payload = test::readBack ([&] (JsonStream& json) { project.writeScratchPatternsPayload (json); });
    ASSERT_EQ (payload.size(), 1);
    EXPECT_EQ (payload[0]["name"].toString(), "Second");
}

} // namespace
} // namespace quorvalen
