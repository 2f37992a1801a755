// A mixdown whose warped clip gets no stretcher fails its start with a text
// the user can act on, and touches no file: a silent gap where the clip
// should sound is never delivered as a finished mix.
#include "engine/OfflineArrangement.h"
#include "engine/WarpBuildJob.h"
#include "engine/WarpStretcher.h"
#include "project/EngineSyncWorld.h"
#include "project/ProjectEngineSync.h"
#include "project/ProjectState.h"
#include "project/ScratchPattern.h"

#include <stdexcept>

namespace quorvalen
{
namespace
{
/** The builder in place for the scope, the one before it back after. */
class ScopedWarpBuilder
{
public:
    explicit ScopedWarpBuilder (WarpStretcherBuilder builder) : previous (replaceWarpStretcherBuilder (builder)) {}
    ~ScopedWarpBuilder() { replaceWarpStretcherBuilder (previous); }

private:
    const WarpStretcherBuilder previous;
};

std::unique_ptr<WarpStretcher> buildNothing (const WarpBuildJob::Settings&) { return nullptr; }

std::unique_ptr<WarpStretcher> throwInstead (const WarpBuildJob::Settings&)
{
    throw std::runtime_error ("no stretcher for these settings");
}

struct FailedBuildCase
{
    const char* name;
    WarpStretcherBuilder builder;
};

class MixdownWithAFailedStretcher : public test::EngineSyncWorld, public testing::WithParamInterface<FailedBuildCase> {};

TEST_P (MixdownWithAFailedStretcher, FailsTheStartWithItsTextAndWritesNothing)
{
    // The live clips got their stretchers; only the mixdown's own builds fail.
    buildArrangement();
    ASSERT_TRUE (settleWarpBuilds());
    const auto outputs = folder.getChildFile ("mixes");
    ASSERT_TRUE (outputs.createDirectory());
    const auto output = outputs.getChildFile ("mix.wav");
    ASSERT_TRUE (output.replaceWithText ("the earlier mix"));

    const ScopedWarpBuilder failing (GetParam().builder);
    dispatch ("MIXDOWN_START", test::jsonObject ({ { "outputPath", output.getFullPathName() } }));
    const auto failed = client.waitFor ("MIXDOWN_FAILED", 60000);
    ASSERT_TRUE (failed.has_value()) << "the start did not fail";
    EXPECT_EQ ((*failed)["code"].toString(), "invalid");
    EXPECT_TRUE ((*failed)["error"].toString().contains ("time-stretcher could not be built")) << (*failed)["error"].toString();

    EXPECT_FALSE (services.mixdownJob.running.load()) << "the failed start left the job running";
    EXPECT_EQ (output.loadFileAsString(), "the earlier mix");
    EXPECT_EQ (outputs.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1) << "a temporary was left";
}

INSTANTIATE_TEST_SUITE_P (Builds, MixdownWithAFailedStretcher,
                          testing::Values (FailedBuildCase { "BuildsNothing", &buildNothing },
                                           FailedBuildCase { "Throws", &throwInstead }),
                          test::rowName);

class OfflineArrangementWithAFailedStretcher : public test::EngineSyncWorld {};

// The failed build reached its clip through the message loop before the
// start looked: the clip waits for no build, and still has no stretcher.
TEST_F (OfflineArrangementWithAFailedStretcher, RefusesToStartOnceTheFailureIsIn)
{
    buildArrangement();
    ASSERT_TRUE (settleWarpBuilds());
    const ScopedWarpBuilder failing (&buildNothing);
    auto arrangement = buildOfflineArrangement (services, blockSamples, rateHz);
    const auto deadline = juce::Time::getMillisecondCounter() + 30000;
    while ((pool.getNumJobs() > 0 || arrangement->getClips().hasWarpBuildsPending())
           && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    ASSERT_FALSE (arrangement->getClips().hasWarpBuildsPending()) << "the build never reported";

    EXPECT_FALSE (arrangement->startAt (0, 0)) << "a clip without its stretcher would render as a silent gap";
}

class MixdownOfAPatternWithoutItsAudio : public test::EngineSyncWorld {};

// A reversed clip's pattern replays over audio made for it; when that cannot
// be made, the clip would be a silent gap: the start fails as for a source
// that does not open, naming the clip and why.
TEST_F (MixdownOfAPatternWithoutItsAudio, FailsWithDecodeNamingTheClipAndWritesNothing)
{
    buildArrangement();
    ASSERT_TRUE (settleWarpBuilds());
    // The scratch cache's name is taken by a file: the audio cannot be kept.
    const auto projectFolder = folder.getChildFile ("song");
    ASSERT_TRUE (projectFolder.createDirectory());
    ASSERT_TRUE (projectFolder.getChildFile ("scratch-cache").replaceWithText ("not a folder"));
    projectPath = projectFolder.getChildFile ("song.qvp").getFullPathName();
    ScratchPattern pattern;
    pattern.id = "p1";
    pattern.name = "pull";
    pattern.durationUs = pattern.cropEndUs = 300'000;
    pattern.platter = { { 0, 0.0, true }, { 300'000, 0.1, true } };
    pattern.crossfader = { { 0, 0.0 }, { 300'000, 0.0 } };
    ASSERT_TRUE (project.saveScratchPattern (writeScratchPattern (pattern)));
    ASSERT_TRUE (project.setClipReversed ("c3", true));
    ASSERT_TRUE (project.setClipScratchPatternId ("c3", "p1"));
    const auto output = projectFolder.getChildFile ("mix.wav");

    dispatch ("MIXDOWN_START", test::jsonObject ({ { "outputPath", output.getFullPathName() } }));
    const auto failed = client.waitFor ("MIXDOWN_FAILED", 60000);
    ASSERT_TRUE (failed.has_value()) << "the start did not fail";
    EXPECT_EQ ((*failed)["code"].toString(), "decode");
    EXPECT_TRUE ((*failed)["error"].toString().startsWith ("Could not open source for clip c3: ")) << (*failed)["error"].toString();
    EXPECT_FALSE (services.mixdownJob.running.load()) << "the failed start left the job running";
    EXPECT_FALSE (output.exists());
}

} // namespace
} // namespace quorvalen
