// The peaks a take is shown with: the summary names the entry they are stored in.
#include "library/PeaksCache.h"
#include "recording/RecordRoutes.h"
#include "support/AudioFixtures.h"
#include "support/DispatchHarness.h"

namespace quorvalen
{
namespace
{
using TakePeaks = test::DispatchHarness;

// Five million frames of 500 Hz stereo would be a peak a frame at the take
// rate of 500, past the bound: the peaks come, and are stored, at 250.
TEST_F (TakePeaks, ALongTakeNamesTheEntryItsLowerRatePeaksAreStoredIn)
{
    // The harness engine has no graph, which is where the formats are registered.
    engine.getFormatManager().registerBasicFormats();
    const auto take = folder.getChildFile ("take.wav");
    test::writeSparseWav (take, 500.0, 2, 8, 10000000u);

    const auto summary = takePeaksMaker (services) (take);
    ASSERT_TRUE (summary.has_value());
    EXPECT_EQ (summary->peaksPerSecond, 250.0);
    EXPECT_EQ (summary->peakCount, 2500000);
    EXPECT_EQ (summary->laneCount, 3);
    EXPECT_EQ (summary->cachePath, peaksCache.cacheFileFor (take, 250).getFullPathName());
    EXPECT_EQ (peaksCache.load (take, 250).getPeakCount(), 2500000);
}

} // namespace
} // namespace quorvalen
