// Calibration captures a killed backend left in the temporary folder go at
// the next start; a live backend's stay, as do recent ones of older builds.
#include "core/OwnedTemporaries.h"
#include "support/EndedProcess.h"
#include "support/BackendProcess.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvalen::test
{
namespace
{
// The leftovers are planted by a hook that runs before the backend starts, so its start-up sweep
// is the first to meet them. Each folder name carries a process id, and that id decides its fate:
// the dead one must go and the live one must stay.
TEST (CalibrationCapturesAtStartUp, WhatAKilledCalibrationLeftGoesAndALiveOnesStays)
{
    juce::File calibration;
    const auto dead = "capture.qv" + juce::String (endedProcessId()) + "-1234-0123456789abcdef";
    const auto live = makeOwnedTemporaryName ("capture", {});  // this test's process runs
    BackendOptions options;
    // The root folder is known only inside this hook, so the path is handed out through the
    // captured variable for the checks further down.
    options.beforeStart = [&] (const juce::File& root)
    {
        calibration = root.getChildFile ("tmp").getChildFile ("Quorvalen").getChildFile ("calibration");
        for (const auto& folder : { dead, live })
        {
            ASSERT_TRUE (calibration.getChildFile (folder).createDirectory().wasOk());
            ASSERT_TRUE (calibration.getChildFile (folder).getChildFile ("calibration-1.wav").replaceWithText ("capture"));
        }
        ASSERT_TRUE (calibration.getChildFile ("calibration-old.wav").replaceWithText ("an older build's"));
        // The two loose files carry no process id in their names, so age has to tell them apart:
        // this one is set two hours back, while the next keeps the time it was written.
        ASSERT_TRUE (calibration.getChildFile ("calibration-old.wav").setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (2)));
        ASSERT_TRUE (calibration.getChildFile ("calibration-new.wav").replaceWithText ("an older build's, still recording"));
    };
    BackendProcess backend (options);
    ASSERT_TRUE (backend.waitUntilRunning());
    // The sweep runs in another process, so the removals are awaited through its log before the
    // disk is looked at.
    ASSERT_TRUE (backend.waitForLog ("removed abandoned temporary " + calibration.getChildFile ("calibration-old.wav").getFullPathName().toStdString()));
    ASSERT_TRUE (backend.waitForLog ("removed abandoned temporary " + calibration.getChildFile (dead).getFullPathName().toStdString()));
    EXPECT_FALSE (calibration.getChildFile (dead).exists());
    EXPECT_FALSE (calibration.getChildFile ("calibration-old.wav").exists());
    EXPECT_TRUE (calibration.getChildFile (live).getChildFile ("calibration-1.wav").existsAsFile());
    EXPECT_TRUE (calibration.getChildFile ("calibration-new.wav").existsAsFile());
    EXPECT_EQ (backend.stop(), 0);
}
} // namespace
} // namespace quorvalen::test
