// A file whose every write, seek, flush and close is checked: the first
// failure is kept and reported by finish(), wherever it happened.
#include "core/CheckedFileOutput.h"
#include "support/FileSizeLimit.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
class CheckedFileOutputFiles : public testing::Test
{
protected:
    ~CheckedFileOutputFiles() override { folder.deleteRecursively(); }

    juce::File folder = test::makeTemporaryFolder ("quorvalen-checked-output-");
    juce::File file = folder.getChildFile ("out.bin");
};

class CheckedFileOutputs : public CheckedFileOutputFiles {};

TEST_F (CheckedFileOutputs, WritesSeeksBackAndFinishes)
{
    CheckedFileOutput output (file, 8);
    ASSERT_TRUE (output.getStatus().wasOk()) << output.getStatus().getErrorMessage();
    ASSERT_TRUE (output.write ("....body of more than the buffer", 32));
    {
        // As an audio writer fills in its header, through a stream it deletes.
        auto stream = output.createStream();
        ASSERT_TRUE (stream->setPosition (0));
        ASSERT_TRUE (stream->write ("HEAD", 4));
        ASSERT_TRUE (stream->setPosition (32));
    }
    ASSERT_TRUE (output.write ("!", 1));
    EXPECT_TRUE (output.finish().wasOk());
    EXPECT_EQ (file.loadFileAsString(), "HEADbody of more than the buffer!");
    EXPECT_FALSE (output.write ("late", 4)) << "a finished file takes no more";
}

TEST_F (CheckedFileOutputs, NeverOpensWhatIsAlreadyAtItsName)
{
    const auto target = folder.getChildFile ("target");
    ASSERT_TRUE (target.replaceWithText ("keep"));
    ASSERT_TRUE (file.replaceWithText ("an earlier file"));
    const auto link = folder.getChildFile ("link");
    ASSERT_TRUE (target.createSymbolicLink (link, true));
    for (const auto& taken : { file, link })
    {
        SCOPED_TRACE (taken.getFileName());
        CheckedFileOutput output (taken);
        EXPECT_TRUE (output.getStatus().failed());
        EXPECT_FALSE (output.write ("x", 1));
        EXPECT_TRUE (output.finish().failed());
    }
    EXPECT_EQ (file.loadFileAsString(), "an earlier file");
    EXPECT_EQ (target.loadFileAsString(), "keep");
}

// A file size limit stands in for a disk that fills at that byte.
class CheckedFileOutputOnFullDisk : public CheckedFileOutputFiles {};

TEST_F (CheckedFileOutputOnFullDisk, KeepsTheFirstFailureForFinish)
{
    struct Case
    {
        const char* name;
        size_t bytes;  // written in 1000-byte pieces through a 4096-byte buffer
        size_t limit;
        bool writeFails;
    };
    const Case cases[] = {
        { "on the way", 20000, 10000, true },
        { "in the last buffer", 20000, 19999, false },
        { "room enough", 20000, 20000, false },
    };
    std::vector<char> piece (1000, 'x');
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        file.deleteFile();
        const test::FileSizeLimit limit ((rlim_t) c.limit);
        CheckedFileOutput output (file, 4096);
        bool allWritten = true;
        for (size_t written = 0; written < c.bytes; written += piece.size())
            allWritten = output.write (piece.data(), piece.size()) && allWritten;
        EXPECT_EQ (allWritten, ! c.writeFails);
        // The header an audio writer writes last, from its destructor: its
        // seek writes out the buffer, and fails with it.
        const bool complete = c.limit >= c.bytes;
        auto stream = output.createStream();
        EXPECT_EQ (stream->setPosition (0) && stream->write ("HEAD", 4), complete);
        stream.reset();
        const auto finished = output.finish();
        EXPECT_EQ (finished.wasOk(), complete) << finished.getErrorMessage();
        if (! complete)
            EXPECT_TRUE (finished.getErrorMessage().contains ("File too large")) << finished.getErrorMessage();
    }
}
} // namespace
} // namespace quorvalen
