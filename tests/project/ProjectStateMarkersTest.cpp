// Marker adds, moves and removes on ProjectState, whose look-ups follow the
// tree through undo, redo and loads rather than reading every marker.
#include "project/ProjectIds.h"
#include "project/ProjectState.h"
#include "ProjectTestSupport.h"
#include "support/Json.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace quorvalen
{
namespace
{
using test::inTransaction;

using StoredMarkers = std::vector<std::pair<juce::String, double>>;

// Reads the markers through the payload the project writes, not from the tree, so the tests below
// also cover that output. A marker without an id comes back with an empty string and one without a
// position as 0. The order of the payload is kept, and comparisons of two lists depend on it.
StoredMarkers markersOf (const ProjectState& project)
{
    StoredMarkers stored;
    const auto payload = test::readBack ([&] (JsonStream& json) { project.writeMarkersPayload (json); });
    for (const auto& marker : *payload.getArray())
        stored.emplace_back (marker.getProperty ("id", {}).toString(), (double) marker.getProperty ("positionMs", {}));
    return stored;
}

// The null undo manager keeps these writes out of the history. Both properties are set here;
// withLoadedOddities removes one again where it needs an incomplete marker.
juce::ValueTree markerNode (const juce::String& id, double positionMs)
{
    juce::ValueTree marker (ProjectIds::MARKER);
    marker.setProperty (ProjectIds::id, id, nullptr);
    marker.setProperty (ProjectIds::positionMs, positionMs, nullptr);
    return marker;
}

/** The marker rules as one read of the first MARKERS group in document order,
    the first marker with the id or of another id too close deciding: what
    the indexed look-ups must agree with, whatever the tree holds. */
namespace scan
{
// The two refusals leave the same tree. They are told apart so the random test can count how often
// a blocking marker came before one that already had the id.
enum class Outcome { appended, moved, refused, refusedBeforeTheId };

// The root is passed by value but is a handle, so the edits land in the caller's tree. Callers
// hand in a copy of the document and compare it with the project afterwards.
Outcome add (juce::ValueTree root, const juce::String& id, double positionMs)
{
    auto markers = root.getChildWithName (ProjectIds::MARKERS);
    bool idFurtherOn = false;
    // Looks through the whole group in advance. When the loop below refuses, it has not yet passed
    // a marker with the id, or it would have returned, so a match found here must lie further on.
    for (const auto& marker : markers)
        idFurtherOn = idFurtherOn || (marker.hasType (ProjectIds::MARKER) && marker.getProperty (ProjectIds::id).toString() == id);

    for (auto marker : markers)
    {
        if (! marker.hasType (ProjectIds::MARKER))
            continue;
        const bool sameId = marker.getProperty (ProjectIds::id).toString() == id;
        // A marker without a position counts as standing at 0, so it blocks other ids close to the
        // start.
        const auto stored = marker.hasProperty (ProjectIds::positionMs) ? (double) marker.getProperty (ProjectIds::positionMs) : 0.0;
        // Strictly less: a marker at exactly the minimum spacing does not block. The loaded cases
        // at the end show both sides of this, 999.5 and 999.5000001 against a marker at 1000.
        if (! sameId && std::abs (stored - positionMs) < minMarkerSpacingMs)
            return idFurtherOn ? Outcome::refusedBeforeTheId : Outcome::refused;
        // The first marker with the id ends the scan, so another one too close but later in the
        // group is not considered. With m at 5000 before n at 1000, adding m at 1000.2 moves it to
        // 0.2 ms from n.
        if (sameId)
        {
            marker.setProperty (ProjectIds::positionMs, positionMs, nullptr);
            return Outcome::moved;
        }
    }
    // New markers go to the end whatever their position; the group is in order of insertion, not
    // of time.
    markers.appendChild (markerNode (id, positionMs), nullptr);
    return Outcome::appended;
}

// Decides as add does, by whichever comes first in the group, but it reports a refusal as false
// and does not create a marker for an unknown id.
bool move (juce::ValueTree root, const juce::String& id, double positionMs)
{
    for (auto marker : root.getChildWithName (ProjectIds::MARKERS))
    {
        if (! marker.hasType (ProjectIds::MARKER))
            continue;
        const bool sameId = marker.getProperty (ProjectIds::id).toString() == id;
        const auto stored = marker.hasProperty (ProjectIds::positionMs) ? (double) marker.getProperty (ProjectIds::positionMs) : 0.0;
        if (! sameId && std::abs (stored - positionMs) < minMarkerSpacingMs)
            return false;
        if (sameId)
        {
            // A shift below minMarkerMoveMs leaves the stored position as it is and still counts
            // as a success.
            if (std::abs (stored - positionMs) >= minMarkerMoveMs)
                marker.setProperty (ProjectIds::positionMs, positionMs, nullptr);
            return true;
        }
    }
    return false;
}

bool remove (juce::ValueTree root, const juce::String& id)
{
    auto markers = root.getChildWithName (ProjectIds::MARKERS);
    // Runs from the end, so of two markers with the id the later one goes, while add and move act
    // on the earlier.
    for (int i = markers.getNumChildren(); --i >= 0;)
        if (markers.getChild (i).hasType (ProjectIds::MARKER) && markers.getChild (i).getProperty (ProjectIds::id).toString() == id)
        {
            markers.removeChild (i, nullptr);
            return true;
        }
    return false;
}
} // namespace scan

/** A file's oddities the setters never write: a second marker with an id, a
    marker without id or position, a child of another type, a second MARKERS
    group (and, now and then, an empty one before the first). */
juce::ValueTree withLoadedOddities (juce::ValueTree root, juce::Random& random)
{
    auto markers = root.getChildWithName (ProjectIds::MARKERS);
    // The count is read on each call, so it follows the insertions made so far; the + 1 allows a
    // place after the last child.
    const auto anywhere = [&] { return random.nextInt (markers.getNumChildren() + 1); };
    if (markers.getNumChildren() > 0)
    {
        // A node can have one parent, so the duplicate has to be a copy. The check above keeps
        // nextInt from being called with 0.
        auto duplicate = markers.getChild (random.nextInt (markers.getNumChildren())).createCopy();
        duplicate.setProperty (ProjectIds::positionMs, random.nextInt (25) * 0.25, nullptr);
        markers.addChild (duplicate, anywhere(), nullptr);
    }
    // "f" is one of the ids the random test edits, so adds and moves also meet a marker that has
    // no position.
    auto unplaced = markerNode ("f", 0.0);
    unplaced.removeProperty (ProjectIds::positionMs, nullptr);
    markers.addChild (unplaced, anywhere(), nullptr);
    auto unnamed = markerNode ({}, random.nextInt (25) * 0.25);
    unnamed.removeProperty (ProjectIds::id, nullptr);
    markers.addChild (unnamed, anywhere(), nullptr);
    markers.addChild (juce::ValueTree ("NOTE"), anywhere(), nullptr);

    juce::ValueTree second (ProjectIds::MARKERS);
    // 3.0 lies within the 0 to 6 ms the test draws from. If the look-ups took in the second group,
    // this marker would block adds near 3 ms that the scan allows.
    second.appendChild (markerNode ("z", 3.0), nullptr);
    root.appendChild (second, nullptr);
    // In about one load of four the new empty group becomes the first, and the markers in the old
    // one stop counting for the rules.
    if (random.nextInt (4) == 0)
        root.addChild (juce::ValueTree (ProjectIds::MARKERS), root.indexOf (markers), nullptr);
    return root;
}

// Runs each random add, move and remove twice, by scan on a copy of the tree and by ProjectState
// on the live one, and compares the whole trees after the step. Undo, redo, rescale and load have
// no counterpart in scan: expected is taken again afterwards, and it is the later edits that show
// whether the look-ups followed the change.
TEST (ProjectStateMarkers, EditsAgreeWithTheDocumentOrderScanThroughUndoRedoRescalesAndLoads)
{
    ProjectState project;
    // The fixed seed makes a failing step repeatable. Adding or removing a draw shifts the whole
    // sequence, and with it the counts checked at the end.
    juce::Random random (20240611);
    const juce::StringArray ids { "a", "b", "c", "d", "e", "f" };

    // Positions on a quarter-millisecond grid, some a hair off it, so markers
    // meet at exactly, just under and just over the minimum spacing.
    const auto nextPosition = [&]
    {
        static constexpr double nudges[] = { 0.0, 0.0, 1.0e-9, -1.0e-9 };
        // Multiples of 0.25 are exact in binary, so exact spacings do occur. The max stops a nudge
        // of -1.0e-9 at grid point 0 from giving a negative position.
        return std::max (0.0, random.nextInt (25) * 0.25 + nudges[random.nextInt (4)]);
    };

    std::map<scan::Outcome, int> addOutcomes;
    int storedAtExactSpacing = 0;
    int removalsUndone = 0;

    for (int step = 0; step < 4000; ++step)
    {
        const auto id = ids[random.nextInt (ids.size())];
        const auto roll = random.nextInt (100);
        auto expected = project.getTree().createCopy();
        juce::String what;

        if (roll < 40)
        {
            const auto positionMs = nextPosition();
            what = "add " + id + " at " + juce::String (positionMs, 12);
            const auto outcome = scan::add (expected, id, positionMs);
            ++addOutcomes[outcome];
            bool result = false;
            inTransaction (project, "Add marker", [&] { result = project.addMarker (id, positionMs); });
            // addMarker returns true even when the spacing rule ignores the add, so the result
            // cannot tell the outcomes apart; the tree comparison does.
            ASSERT_TRUE (result) << what;

            if (outcome == scan::Outcome::appended)
                for (const auto& [otherId, otherMs] : markersOf (project))
                    storedAtExactSpacing += otherId != id && std::abs (otherMs - positionMs) == minMarkerSpacingMs;
        }
        else if (roll < 55)
        {
            const auto positionMs = nextPosition();
            what = "move " + id + " to " + juce::String (positionMs, 12);
            const auto expectedResult = scan::move (expected, id, positionMs);
            bool result = false;
            inTransaction (project, "Move marker", [&] { result = project.moveMarker (id, positionMs); });
            ASSERT_EQ (result, expectedResult) << what;
        }
        else if (roll < 67)
        {
            what = "remove " + id;
            const auto expectedResult = scan::remove (expected, id);
            bool result = false;
            inTransaction (project, "Remove marker", [&] { result = project.removeMarker (id); });
            ASSERT_EQ (result, expectedResult) << what;
        }
        else if (roll < 82)
        {
            what = "undo";
            const auto before = project.getMarkerCount();
            project.undo();
            // Counts undos after which there are more markers than before, the case in which a
            // look-up has to take a marker in again.
            removalsUndone += project.getMarkerCount() > before;
            expected = project.getTree().createCopy();
        }
        else if (roll < 94)
        {
            what = "redo";
            project.redo();
            expected = project.getTree().createCopy();
        }
        else if (roll < 98)
        {
            what = "rescale";
            const bool slower = random.nextBool();
            // Going from 120 to 100 stretches times by 1.2, so 3.0 becomes 3.6, and the other way
            // shrinks them. Markers leave the quarter-millisecond grid and the gaps between them
            // change.
            inTransaction (project, "Change tempo", [&] { project.rescaleMarkerPositions (slower ? 120.0 : 100.0, slower ? 100.0 : 120.0); });
            expected = project.getTree().createCopy();
        }
        else
        {
            what = "load";
            ASSERT_TRUE (project.loadProjectTree (withLoadedOddities (project.getTree().createCopy(), random), {}).wasOk());
            expected = project.getTree().createCopy();
        }

        ASSERT_TRUE (project.getTree().isEquivalentTo (expected))
            << "step " << step << ": " << what << "\n" << project.getTree().toXmlString() << "\nexpected\n" << expected.toXmlString();
    }

    // The sequence reached every branch of the rules.
    EXPECT_GT (addOutcomes[scan::Outcome::appended], 50);
    // These minimums keep the test from passing without reaching the cases it is for. A change to
    // the seed, the odds or the positions can fail them though the marker rules still hold.
    EXPECT_GT (addOutcomes[scan::Outcome::moved], 50);
    EXPECT_GT (addOutcomes[scan::Outcome::refused], 50);
    EXPECT_GT (addOutcomes[scan::Outcome::refusedBeforeTheId], 10);
    EXPECT_GT (storedAtExactSpacing, 10);
    EXPECT_GT (removalsUndone, 20);
}

TEST (ProjectStateMarkers, UndoAndRedoPutMarkersBackWhereTheSpacingRuleSeesThem)
{
    ProjectState project;
    for (const auto& marker : StoredMarkers { { "m1", 1000.0 }, { "m2", 2000.0 }, { "m3", 3000.0 } })
        inTransaction (project, "Add marker", [&] { project.addMarker (marker.first, marker.second); });

    // A removal undone puts m2 back between m1 and m3, where it blocks again.
    inTransaction (project, "Remove marker", [&] { project.removeMarker ("m2"); });
    ASSERT_TRUE (project.undo());
    // 0.4 ms from the restored m2, so this add is ignored; the next one, at exactly 0.5 ms, is
    // kept and lands at the end of the list.
    inTransaction (project, "Add marker", [&] { project.addMarker ("x", 2000.4); });
    inTransaction (project, "Add marker", [&] { project.addMarker ("x", 2000.5); });
    EXPECT_EQ (markersOf (project), (StoredMarkers { { "m1", 1000.0 }, { "m2", 2000.0 }, { "m3", 3000.0 }, { "x", 2000.5 } }));

    // A move by add undone frees the new place and blocks the old one; redone, the reverse.
    inTransaction (project, "Add marker", [&] { project.addMarker ("m1", 1500.0); });
    ASSERT_TRUE (project.undo());
    // The undo put m1 back at 1000, so 1000.3 is too close and is ignored, while 1500.2 is free.
    // The undo after both takes y out again, which is why it is missing from the final list.
    inTransaction (project, "Add marker", [&] { project.addMarker ("y", 1000.3); });
    inTransaction (project, "Add marker", [&] { project.addMarker ("y", 1500.2); });
    ASSERT_TRUE (project.undo());
    inTransaction (project, "Add marker", [&] { project.addMarker ("m1", 1500.0); });
    ASSERT_TRUE (project.undo());
    ASSERT_TRUE (project.redo());
    // After the redo m1 stands at 1500: 1499.6 is 0.4 ms away and ignored, and the old place at
    // 1000 is free for z.
    inTransaction (project, "Add marker", [&] { project.addMarker ("z", 1499.6); });
    inTransaction (project, "Add marker", [&] { project.addMarker ("z", 1000.0); });
    EXPECT_EQ (markersOf (project), (StoredMarkers { { "m1", 1500.0 }, { "m2", 2000.0 }, { "m3", 3000.0 }, { "x", 2000.5 }, { "z", 1000.0 } }));
}

struct LoadedMarkerCase
{
    const char* name;
    StoredMarkers loaded;  // document order
    const char* edit;      // "add", "move" or "remove"
    const char* markerId;
    // Not used by "remove", whose row gives 0.
    double positionMs;
    // What the call returns, not whether the tree changed: an add ignored for its spacing still
    // expects true.
    bool expectedResult;
    StoredMarkers expected;
    friend void PrintTo (const LoadedMarkerCase& c, std::ostream* os) { *os << c.name; }
};

class LoadedMarkers : public testing::TestWithParam<LoadedMarkerCase> {};

TEST_P (LoadedMarkers, FollowTheirDocumentOrder)
{
    const auto& row = GetParam();
    ProjectState project;
    // The markers go in by a load because addMarker would refuse or move some of them: it cannot
    // produce two markers with one id.
    ASSERT_TRUE (test::reloadWith (project, [&] (juce::ValueTree& root)
    {
        auto markers = root.getChildWithName (ProjectIds::MARKERS);
        for (const auto& [id, positionMs] : row.loaded)
            markers.appendChild (markerNode (id, positionMs), nullptr);
    }).wasOk());

    const juce::String edit (row.edit);
    bool result = false;
    inTransaction (project, "Marker", [&]
    {
        result = edit == "add" ? project.addMarker (row.markerId, row.positionMs)
               : edit == "move" ? project.moveMarker (row.markerId, row.positionMs)
                                : project.removeMarker (row.markerId);
    });
    EXPECT_EQ (result, row.expectedResult);
    EXPECT_EQ (markersOf (project), row.expected);
}

// The first two rows hold the same markers in opposite order and send the same add: n first blocks
// it, m first lets it move. The two rows with m at 10 and 20 show that an add takes the first
// duplicate and a remove the last. In the final row the gap is 0.4999999 ms, just short of the
// minimum.
INSTANTIATE_TEST_SUITE_P (Cases, LoadedMarkers, testing::Values (
    LoadedMarkerCase { "OtherIdTooCloseBeforeTheIdIgnoresTheAdd", { { "n", 1000 }, { "m", 5000 } }, "add", "m", 1000.2, true,
                       { { "n", 1000 }, { "m", 5000 } } },
    LoadedMarkerCase { "TheIdBeforeAnOtherIdTooCloseIsMovedByTheAdd", { { "m", 5000 }, { "n", 1000 } }, "add", "m", 1000.2, true,
                       { { "m", 1000.2 }, { "n", 1000 } } },
    LoadedMarkerCase { "OtherIdTooCloseBeforeTheIdRefusesTheMove", { { "n", 1000 }, { "m", 5000 } }, "move", "m", 1000.2, false,
                       { { "n", 1000 }, { "m", 5000 } } },
    LoadedMarkerCase { "TheFirstOfTwoMarkersWithTheIdIsMoved", { { "m", 10 }, { "x", 15 }, { "m", 20 } }, "add", "m", 30, true,
                       { { "m", 30 }, { "x", 15 }, { "m", 20 } } },
    LoadedMarkerCase { "TheLastOfTwoMarkersWithTheIdIsRemoved", { { "m", 10 }, { "x", 15 }, { "m", 20 } }, "remove", "m", 0, true,
                       { { "m", 10 }, { "x", 15 } } },
    LoadedMarkerCase { "HalfAMillisecondFromALoadedMarkerIsKept", { { "n", 1000 } }, "add", "m", 999.5, true,
                       { { "n", 1000 }, { "m", 999.5 } } },
    LoadedMarkerCase { "JustUnderHalfAMillisecondIsIgnored", { { "n", 1000 } }, "add", "m", 999.5000001, true,
                       { { "n", 1000 } } }),
    test::rowName);

} // namespace
} // namespace quorvalen
