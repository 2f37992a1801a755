// The peaks a new file (a take, a stem) is shown with: the summary names the
// entry they are stored in.
#include "library/NewFilePeaks.h"
#include "library/PeaksCache.h"
#include "support/AudioFixtures.h"
#include "support/DispatchHarness.h"

#include <cmath>

namespace quorvalen
{
namespace
{
using NewFilePeaks = test::DispatchHarness;

// Five million frames of 500 Hz stereo would be a peak a frame at the new
// file rate of 500, past the bound: the peaks come, and are stored, at 250.
TEST_F (NewFilePeaks, ALongFileNamesTheEntryItsLowerRatePeaksAreStoredIn)
{
    // The harness engine has no graph, which is where the formats are registered.
    engine.getFormatManager().registerBasicFormats();
    const auto made = folder.getChildFile ("take.wav");
    test::writeSparseWav (made, 500.0, 2, 8, 10000000u);

    const auto summary = newFilePeaksMaker (services) (made);
    ASSERT_TRUE (summary.has_value());
    EXPECT_EQ (summary->peaksPerSecond, 250.0);
    EXPECT_EQ (summary->peakCount, 2500000);
    EXPECT_EQ (summary->laneCount, 3);
    EXPECT_EQ (summary->cachePath, peaksCache.cacheFileFor (made, 250).getFullPathName());
    EXPECT_EQ (peaksCache.load (made, 250).getPeakCount(), 2500000);
}

// A peaks cache that cannot be written (its folder is a file): the summary
// still tells the peaks' layout, but names no entry a reader would miss.
TEST_F (NewFilePeaks, WhosePeaksCouldNotBeStoredNameNoEntry)
{
    engine.getFormatManager().registerBasicFormats();
    const auto made = folder.getChildFile ("take.wav");
    juce::AudioBuffer<float> tone (1, 4800);
    for (int i = 0; i < tone.getNumSamples(); ++i)
        tone.setSample (0, i, 0.5f * std::sin ((float) i * 0.05f));
    test::writeWav (made, tone, 48000.0);
    ASSERT_TRUE (peaksCache.getFolder().deleteRecursively());
    ASSERT_TRUE (peaksCache.getFolder().replaceWithText ("not a folder"));

    const auto summary = newFilePeaksMaker (services) (made);
    ASSERT_TRUE (summary.has_value());
    EXPECT_EQ (summary->peakCount, 50);
    EXPECT_EQ (summary->cachePath, juce::String());
}

} // namespace
} // namespace quorvalen
