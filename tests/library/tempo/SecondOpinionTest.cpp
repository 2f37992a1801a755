// The independent tempo estimate the analysis consults when its checks disagree.
#include "library/tempo/SecondOpinionEstimator.h"
#include "library/tempo/TempoSignals.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace quorvalen
{
namespace
{
// Runs click tracks of known tempo through runSecondOpinion, which takes the samples, their rate,
// a lowest and highest tempo and a stop callback, and returns a tempo with a list of candidates.
// One test feeds the estimator class directly to compare whole and piecewise input. Where no
// answer is possible the tempo must be 0.
constexpr double rate = 44100.0;

struct OpinionCase
{
    const char* name;
    double bpm;
};

class SecondOpinionClicks : public testing::TestWithParam<OpinionCase>
{
};

TEST_P (SecondOpinionClicks, NamesTheClickTempoFirst)
{
    const auto bpm = GetParam().bpm;
    const auto result = runSecondOpinion (test::clickTrack (bpm, 12.0, rate), rate, 55.0, 190.0, {});
    ASSERT_FALSE (result.timedOut);
    ASSERT_FALSE (result.candidates.empty());
    EXPECT_EQ (result.bpm, result.candidates.front());
    // One per cent also rules out octave errors: at 84 BPM it allows 0.84 BPM, so 168 fails.
    EXPECT_NEAR (result.bpm, bpm, 0.01 * bpm);

    std::set<int> halfBpmKeys;
    // Doubling before rounding gives keys half a BPM wide: 128.1 and 128.2 both become 256 and
    // would fail, while 128.3 becomes 257.
    for (const auto candidate : result.candidates)
        EXPECT_TRUE (halfBpmKeys.insert ((int) std::round (2.0 * candidate)).second) << "candidates are distinct to half a BPM";
}

// Each tempo has its half or its double inside the 55 to 190 range (84 has 168, 165 has 82.5), so
// the wrong octave is open to the estimator and must lose.
INSTANTIATE_TEST_SUITE_P (Tempi, SecondOpinionClicks,
                          testing::Values (OpinionCase { "Slow84", 84.0 }, OpinionCase { "Middle112", 112.0 },
                                           OpinionCase { "Near128", 128.0 }, OpinionCase { "Fast165", 165.0 }),
                          test::rowName);

TEST (SecondOpinion, GivesTheSameAnswerHoweverTheSamplesArrive)
{
    // 7.3 s: not a whole number of steps, so the padded last step matters too.
    const auto x = test::clickTrack (123.0, 7.3, rate);
    SecondOpinionEstimator whole ((float) rate), pieces ((float) rate);
    whole.process (x.data(), (int) x.size());
    // The minimum shortens the last piece to the samples that remain.
    for (size_t offset = 0; offset < x.size(); offset += 997)
        pieces.process (x.data() + offset, (int) std::min<size_t> (997, x.size() - offset));
    // Equality is exact, so where the calls divide the signal must not alter the arithmetic.
    EXPECT_EQ (whole.estimate(), pieces.estimate());
    EXPECT_EQ (whole.candidateList(), pieces.candidateList());
    // Two empty lists would also compare equal.
    EXPECT_GT (whole.candidateList().size(), 0u);
}

TEST (SecondOpinion, NeedsEnoughAudioAndStopsWhenTold)
{
    const auto tooShort = runSecondOpinion (test::clickTrack (120.0, 1.0, rate), rate, 55.0, 190.0, {});
    EXPECT_EQ (tooShort.bpm, 0.0);
    EXPECT_TRUE (tooShort.candidates.empty());

    int asked = 0;
    const auto stopped = runSecondOpinion (test::clickTrack (120.0, 5.0, rate), rate, 55.0, 190.0, [&] {
        ++asked;
        return true;
    });
    EXPECT_TRUE (stopped.timedOut);
    EXPECT_EQ (stopped.bpm, 0.0);
    EXPECT_TRUE (stopped.candidates.empty());
    // Once told to stop, it must not ask again.
    EXPECT_EQ (asked, 1);

    // The limits are reversed here, which leaves no tempo to choose from.
    EXPECT_EQ (runSecondOpinion (test::clickTrack (120.0, 5.0, rate), rate, 190.0, 55.0, {}).bpm, 0.0);
}

} // namespace
} // namespace quorvalen
