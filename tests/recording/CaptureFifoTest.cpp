// The capture FIFO on one thread: what fits is kept in order across the
// ring's end, what does not fit is refused whole, and reads take what is
// ready up to what was asked.
#include "recording/CaptureFifo.h"

#include "CaptureFifoDrain.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvalen
{
namespace
{
/** Two channels numbered from `first` on, the second negated, so a swapped
    channel, a repeated or a lost sample shows. */
struct NumberedBlock
{
    NumberedBlock (int first, int numSamples) : left ((size_t) numSamples), right ((size_t) numSamples)
    {
        for (int i = 0; i < numSamples; ++i)
        {
            left[(size_t) i] = (float) (first + i);
            right[(size_t) i] = -(float) (first + i);
        }
    }

    const float* const* channels() { return pointers; }

    std::vector<float> left, right;
    const float* pointers[2] { left.data(), right.data() };
};

void expectNumbered (const test::CapturedAudio& captured, int first, int count)
{
    ASSERT_EQ (captured.channels.size(), 2u);
    ASSERT_EQ (captured.channels[0].size(), (size_t) count);
    ASSERT_EQ (captured.channels[1].size(), (size_t) count);
    for (int i = 0; i < count; ++i)
    {
        ASSERT_EQ (captured.channels[0][(size_t) i], (float) (first + i)) << "sample " << i;
        ASSERT_EQ (captured.channels[1][(size_t) i], -(float) (first + i)) << "sample " << i;
    }
}

TEST (CaptureFifo, HoldsItsWholeCapacityAndRefusesABlockThatDoesNotFitWhole)
{
    CaptureFifo fifo (2, 100);
    NumberedBlock first (0, 60), second (60, 40), third (100, 41);
    EXPECT_TRUE (fifo.write (first.channels(), 60));
    EXPECT_FALSE (fifo.write (third.channels(), 41)) << "40 free";
    EXPECT_EQ (fifo.getNumReady(), 60) << "a refused block leaves nothing behind";
    EXPECT_TRUE (fifo.write (second.channels(), 40)) << "exactly the free space";
    EXPECT_EQ (fifo.getNumReady(), 100);
    EXPECT_TRUE (fifo.write (third.channels(), 0)) << "nothing to refuse";

    test::CapturedAudio captured;
    EXPECT_EQ (test::drainFifo (fifo, captured), 100);
    expectNumbered (captured, 0, 100);
    EXPECT_EQ (fifo.getNumReady(), 0);

    NumberedBlock tooLong (0, 101);
    EXPECT_FALSE (fifo.write (tooLong.channels(), 101)) << "longer than the FIFO, even empty";
}

TEST (CaptureFifo, KeepsSamplesInOrderAcrossTheRingsEndAndReadsNoMoreThanAsked)
{
    CaptureFifo fifo (2, 100);
    test::CapturedAudio captured;
    int written = 0;
    // 37-sample blocks, read back 23 at a time, cross the end at every offset
    // on both sides.
    std::vector<float> left (23), right (23);
    float* destination[] = { left.data(), right.data() };
    for (int round = 0; round < 200; ++round)
    {
        NumberedBlock block (written, 37);
        if (fifo.write (block.channels(), 37))
            written += 37;
        const int read = fifo.read (destination, 23);
        ASSERT_EQ (read, 23) << "round " << round;
        captured.channels.resize (2);
        captured.channels[0].insert (captured.channels[0].end(), left.begin(), left.end());
        captured.channels[1].insert (captured.channels[1].end(), right.begin(), right.end());
    }
    test::drainFifo (fifo, captured);
    expectNumbered (captured, 0, written);
    EXPECT_EQ (fifo.read (destination, 23), 0) << "empty";
}

} // namespace
} // namespace quorvalen
