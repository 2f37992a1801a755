// The controls a controller profile maps to, each reaching its owner: the
// owners are the app's own, built as the app builds them, with the engine's
// output prepared offline so the transport has a sample rate to play at.
#include "app/ControllerControls.h"
#include "core/ThreadJoins.h"
#include "engine/transport/Transport.h"
#include "project/EditHistory.h"
#include "support/BackendOwners.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorvalen
{
namespace
{
// One value sent to a control and what must come of it. Giving a value outside the control's range
// shows how it is brought back inside.
struct OwnerCase
{
    const char* name;
    const char* control;
    double given;
    double expected;  // what the owner then holds
};

// Serves both the parameterised test and the plain ones. A plain TEST_F has no row, so it must not
// call GetParam.
class ControllerControls : public testing::TestWithParam<OwnerCase>, protected test::BackendOwners
{
protected:
    ControllerControls() : test::BackendOwners ("quorvalen-controls-", pool)
    {
        resetEditCoalescing();
        engine.initialiseGraph();
        engine.getOutputSource().prepareToPlay (480, 48000.0);
        EXPECT_TRUE (project.addTrack ("t1", 0));
        EXPECT_TRUE (project.addTrack ("t2", 1));
        // The second track is selected, so a control that simply took the first one would fail.
        project.setViewSelectedTrack ("t2");
        // Leaves the set-up's edits out of the undo history, so that the labels and steps a test
        // sees are its own.
        project.clearUndoHistory();
    }

    ~ControllerControls() override
    {
        // The transport goes before the engine it plays through. Both are shut down in the
        // destructor's body, while the members below still exist.
        transport.shutdown();
        engine.shutdown();
    }

    /** The value the control's owner holds now, read from the owner itself. */
    double ownerValue (const juce::String& control)
    {
        if (control == "masterVolume")
        {
            // The volume is held twice, in the document and in the engine, so each read also
            // checks that the two agree.
            EXPECT_FLOAT_EQ (engine.getMasterVolume(), project.getMasterVolume()) << "document and engine differ";
            return project.getMasterVolume();
        }
        if (control == "trackGain")
            return project.getTrackGain ("t2");
        // Any other name ends here and reads the transport; a new control needs a branch of its
        // own above.
        return transport.isPlaying() ? 1.0 : 0.0;
    }

    JoiningThreadPool pool { 1 };
    // Made before the constructor's body adds and selects tracks, so the controls have to look up
    // the selection when they are used.
    NamedControls controls = makeControllerControls (services);
};

TEST_P (ControllerControls, SetTheirOwnerWithinTheirRange)
{
    const auto& row = GetParam();
    // Holds for the out-of-range rows too: such a value is adjusted, not refused.
    ASSERT_TRUE (controls.set (row.control, row.given));
    EXPECT_DOUBLE_EQ (ownerValue (row.control), row.expected);
    EXPECT_DOUBLE_EQ (controls.find (row.control)->read(), row.expected);
}

// 1.7 becomes 1.0, and NaN becomes 0.0. The inside values, 0.25 and 2.5, are ones a float holds
// exactly, because the results are compared as doubles.
INSTANTIATE_TEST_SUITE_P (
    Rows, ControllerControls,
    testing::Values (OwnerCase { "MasterVolumeInside", "masterVolume", 0.25, 0.25 },
                     OwnerCase { "MasterVolumeAbove", "masterVolume", 1.7, 1.0 },
                     OwnerCase { "MasterVolumeBelow", "masterVolume", -0.3, 0.0 },
                     OwnerCase { "MasterVolumeNotANumber", "masterVolume", std::numeric_limits<double>::quiet_NaN(), 0.0 },
                     OwnerCase { "SelectedTrackGain", "trackGain", 2.5, 2.5 },
                     OwnerCase { "SelectedTrackGainAbove", "trackGain", 9.0, maxTrackGain },
                     OwnerCase { "Play", "playPause", 1.0, 1.0 },
                     OwnerCase { "PlayAbove", "playPause", 5.0, 1.0 }),
    [] (const testing::TestParamInfo<OwnerCase>& info) { return std::string (info.param.name); });

TEST_F (ControllerControls, NameTheControlsOfAProfileWhoseOwnersExist)
{
    EXPECT_EQ (controls.names(), juce::StringArray ({ "playPause", "masterVolume", "trackGain" }));
    EXPECT_DOUBLE_EQ (controls.find ("trackGain")->range.maximum, maxTrackGain);
}

TEST_F (ControllerControls, LeaveTheOtherTracksAndAStateWithoutSelectionAlone)
{
    const auto otherGain = project.getTrackGain ("t1");
    ASSERT_TRUE (controls.set ("trackGain", 3.0));
    EXPECT_FLOAT_EQ (project.getTrackGain ("t1"), otherGain);

    // With nothing selected the control still answers true, but 0.5 goes nowhere and t2 keeps its
    // 3.0.
    project.setViewSelectedTrack ({});
    ASSERT_TRUE (controls.set ("trackGain", 0.5));
    EXPECT_FLOAT_EQ (project.getTrackGain ("t2"), 3.0f);
    EXPECT_FLOAT_EQ (project.getTrackGain ("t1"), otherGain);
}

TEST_F (ControllerControls, DoNotPlayWhileAMixdownRenders)
{
    // Only the flag is set; no mixdown runs. It is cleared again before the owners are shut down.
    services.mixdownJob.running = true;
    ASSERT_TRUE (controls.set ("playPause", 1.0));
    EXPECT_FALSE (transport.isPlaying());
    services.mixdownJob.running = false;
}

TEST_F (ControllerControls, SweepADocumentValueIntoOneUndoStepOfItsOwn)
{
    // Gives the sweep an earlier step that it must not merge with.
    project.beginUndoTransaction ("Rename track");
    project.setTrackName ("t1", "Drums");
    const auto volumeBefore = project.getMasterVolume();

    for (const double value : { 0.2, 0.4, 0.6 })
        ASSERT_TRUE (controls.set ("masterVolume", value));
    EXPECT_EQ (project.getUndoLabel(), "Change master volume");

    // One undo has to pass over 0.6, 0.4 and 0.2 together, back to the volume before the sweep.
    ASSERT_TRUE (project.undo());
    EXPECT_FLOAT_EQ (project.getMasterVolume(), volumeBefore);
    EXPECT_EQ (project.getUndoLabel(), "Rename track") << "the sweep joined the edit before it";
}

} // namespace
} // namespace quorvalen
