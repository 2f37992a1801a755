/*
 * Tests the code around ONNX Runtime: opening the shared library, choosing a thread count,
 * composing log lines, and recognising GPU failures so that work can be retried. The thread count
 * is checked at three levels: from plain numbers, from a CpuAllowance, and on the live thread
 * under a narrowed affinity mask. The affinity parts use Linux's sched calls.
 */
#include "stems/GpuFallback.h"
#include "stems/OnnxRuntime.h"

#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <sched.h>

namespace quorvalen
{
namespace
{
TEST (OrtLibrary, MissingOrForeignLibraryTellsHowToInstallIt)
{
    test::ScopedTemporaryFolder folder ("ort-library-");
    const auto notALibrary = folder.folder.getChildFile ("libonnxruntime.so.1");
    ASSERT_TRUE (notALibrary.replaceWithText ("not an ELF file"));
    // A missing file and an unloadable one must both produce a message that names the path tried
    // and the setup script.
    for (const auto& path : { folder.folder.getChildFile ("missing.so.1"), notALibrary })
    {
        const auto opening = openOrtLibrary (path.getFullPathName());
        EXPECT_EQ (opening.api, nullptr);
        EXPECT_TRUE (opening.error.contains ("scripts/setup")) << opening.error;
        EXPECT_TRUE (opening.error.contains (path.getFullPathName())) << opening.error;
    }
    // A shared library that is not onnxruntime has no OrtGetApiBase.
    const auto foreign = openOrtLibrary ("libm.so.6");
    EXPECT_EQ (foreign.api, nullptr);
    EXPECT_TRUE (foreign.error.contains ("API version 24")) << foreign.error;
}

TEST (OrtLibrary, TheInstalledOneOffersApi24)
{
    const auto opening = openOrtLibrary (installedOrtLibraryPath());
    ASSERT_NE (opening.api, nullptr) << opening.error;
    EXPECT_TRUE (opening.version.startsWith ("1.")) << opening.version;
    // Compares addresses: the global accessor must hand out the very table that opening the
    // installed library returns.
    EXPECT_EQ (&ortApi(), opening.api);
}

TEST (OrtThreads, LeaveTwoHardwareThreadsAndUseNoMoreThanThePhysicalCores)
{
    struct Case { int hardware, physical, threads; };
    // The count is the smaller of hardware - 2 and the physical cores, but at least 1: 8 and 4
    // give min(6, 4) = 4, and 16 and 16 give 14. Zero physical cores means unknown and sets no
    // limit, so 8 and 0 give 6.
    for (const auto& c : { Case { 1, 0, 1 }, Case { 2, 1, 1 }, Case { 3, 2, 1 }, Case { 8, 4, 4 }, Case { 8, 0, 6 },
                           Case { 16, 16, 14 }, Case { 0, 0, 1 }, Case { 0, 4, 1 } })
        EXPECT_EQ (ortIntraOpThreadCount (c.hardware, c.physical), c.threads) << c.hardware << " " << c.physical;
}

struct AllowanceCase
{
    const char* name;
    CpuAllowance allowance;
    int threads;
};

class OrtThreadsForAllowance : public testing::TestWithParam<AllowanceCase> {};

TEST_P (OrtThreadsForAllowance, FollowTheCpusTheProcessMayUse)
{
    EXPECT_EQ (ortIntraOpThreadCount (GetParam().allowance), GetParam().threads);
}

// The third number is a CPU quota, 0 meaning none. It lowers the CPU count before two are set
// aside: a quota of 6 on 16 CPUs leaves 4, and 2.5 leaves less than one, which is raised to 1. A
// quota of 32 over 8 CPUs changes nothing.
INSTANTIATE_TEST_SUITE_P (
    Cases, OrtThreadsForAllowance,
    testing::Values (AllowanceCase { "EightCpusFourCores", { 8, 4, 0 }, 4 },
                     AllowanceCase { "EightCpusCoresUnknown", { 8, 0, 0 }, 6 },
                     AllowanceCase { "TasksetToThree", { 3, 3, 0 }, 1 },
                     AllowanceCase { "TasksetToSixOfThreeCores", { 6, 3, 0 }, 3 },
                     AllowanceCase { "OneCpu", { 1, 1, 0 }, 1 },
                     AllowanceCase { "QuotaOfTwoAndAHalf", { 16, 8, 2.5 }, 1 },
                     AllowanceCase { "QuotaOfSix", { 16, 8, 6.0 }, 4 },
                     AllowanceCase { "QuotaAboveTheMask", { 8, 0, 32.0 }, 6 },
                     AllowanceCase { "TinyQuota", { 8, 4, 0.1 }, 1 }),
    test::rowName);

// The text is a quota and a period, and their ratio is the number of CPUs: 250000 / 100000 = 2.5.
// The word max, an empty text, a zero period or a negative quota all yield 0, which means no
// limit.
TEST (CgroupCpuMax, IsAQuotaOnlyWhenItNamesOne)
{
    EXPECT_DOUBLE_EQ (cpuQuotaFromCgroupMax ("200000 100000\n"), 2.0);
    EXPECT_DOUBLE_EQ (cpuQuotaFromCgroupMax ("250000 100000"), 2.5);
    EXPECT_DOUBLE_EQ (cpuQuotaFromCgroupMax ("max 100000"), 0.0);
    EXPECT_DOUBLE_EQ (cpuQuotaFromCgroupMax (""), 0.0);
    EXPECT_DOUBLE_EQ (cpuQuotaFromCgroupMax ("100000 0"), 0.0);
    EXPECT_DOUBLE_EQ (cpuQuotaFromCgroupMax ("-5 100000"), 0.0);
}

/** Holds the calling thread to the first `count` CPUs it may use while it lives. */
class ScopedThreadAffinity
{
public:
    explicit ScopedThreadAffinity (int count)
    {
        CPU_ZERO (&previous);
        sched_getaffinity (0, sizeof (previous), &previous);
        cpu_set_t held;
        CPU_ZERO (&held);
        // Picks from the CPUs already allowed, lowest number first: a mask of 2, 3, 5 and 7 with a
        // count of 2 keeps 2 and 3. If fewer are allowed than asked for, it takes them all.
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
            if (CPU_ISSET (cpu, &previous))
            {
                CPU_SET (cpu, &held);
                ++taken;
            }
        applied = sched_setaffinity (0, sizeof (held), &held) == 0;
    }
    // Restores the old mask, so later tests on this thread see the full set again.
    ~ScopedThreadAffinity() { sched_setaffinity (0, sizeof (previous), &previous); }

    // The system may refuse the mask; a test must check this before relying on it.
    bool applied = false;

private:
    cpu_set_t previous;
};

TEST (OrtThreads, AThreadHeldToFewCpusRunsNoMoreThanTheyHold)
{
    // As under taskset: the session options are made on the job's thread,
    // whose mask onnxruntime's threads inherit.
    const auto allowed = readCpuAllowance();
    if (allowed.affinityCpus < 4)
        GTEST_SKIP() << "fewer than four CPUs to choose from";
    {
        ScopedThreadAffinity held (4);
        ASSERT_TRUE (held.applied);
        EXPECT_EQ (readCpuAllowance().affinityCpus, 4);
        // Four CPUs less two is the upper bound; fewer physical cores or a quota may lower it, so
        // the exact number depends on the machine.
        EXPECT_LE (ortIntraOpThreadCount(), 2);
    }
    {
        // The first holder's scope has ended by now, so this one chooses from the original mask.
        ScopedThreadAffinity held (1);
        ASSERT_TRUE (held.applied);
        EXPECT_EQ (ortIntraOpThreadCount(), 1);
    }
    EXPECT_EQ (readCpuAllowance().affinityCpus, allowed.affinityCpus);
}

TEST (OrtLog, JoinsThePartsThatArePresent)
{
    // Empty and null parts are both left out, brackets included.
    EXPECT_EQ (ortLogLine ("", "", "boom"), "boom");
    EXPECT_EQ (ortLogLine (nullptr, nullptr, "boom"), "boom");
    EXPECT_EQ (ortLogLine ("Session", nullptr, "boom"), "[Session] boom");
    EXPECT_EQ (ortLogLine ("Session", "graph.cc:12", "boom"), "[Session] graph.cc:12 boom");
}

TEST (GpuFailure, IsALostDeviceOrExhaustedMemoryWhateverTheCase)
{
    // The same kinds of failure come as symbolic names, bare hex codes or prose, in either case
    // and in the middle of longer text. An ordinary model error or an empty text must not count.
    const std::pair<const char*, bool> texts[] = {
        { "DXGI_ERROR_DEVICE_REMOVED", true }, { "failed: E_OUTOFMEMORY", true }, { "HRESULT 887A0005", true },
        { "Not enough memory resources are available", true }, { "device hung", true }, { "8007000E", true },
        { "Invalid input name: mixture", false }, { "", false },
    };
    for (const auto& [text, isGpuFailure] : texts)
        EXPECT_EQ (classifyGpuFailure (text), isGpuFailure) << text;
}

TEST (GpuFailure, RetryProgressGoesOnAboveWhereTheAttemptStopped)
{
    // The first number is the retry's own percentage, squeezed into what remains above the second:
    // 50 + 40% of 50 = 70. Values outside 0 to 100 are clamped, so 120 ends at 100 and a start of
    // -5 acts as 0.
    EXPECT_DOUBLE_EQ (mapSubProgress (40, 50), 70);
    EXPECT_DOUBLE_EQ (mapSubProgress (120, 50), 100);
    EXPECT_DOUBLE_EQ (mapSubProgress (40, -5), 40);
    EXPECT_DOUBLE_EQ (mapSubProgress (0, 100), 100);
    EXPECT_TRUE (gpuAllowed (false, true));
    EXPECT_FALSE (gpuAllowed (true, true));
    EXPECT_FALSE (gpuAllowed (false, false));
}
} // namespace
} // namespace quorvalen
