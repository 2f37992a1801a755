#include "core/Logger.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>
#include <regex>

namespace quorvalen
{
namespace
{
struct ScrubCase
{
    const char* name;
    std::string input, expected;

    friend void PrintTo (const ScrubCase& c, std::ostream* os) { *os << c.input; }
};

class ScrubUserPaths : public testing::TestWithParam<ScrubCase> {};

TEST_P (ScrubUserPaths, ReplacesOnlyTheUserNameSegment)
{
    EXPECT_EQ (scrubUserPaths (GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P (Paths, ScrubUserPaths, testing::Values (
    ScrubCase { "UserInAPosixPath", "open /home/alice/Music/a.wav", "open /home/<user>/Music/a.wav" },
    ScrubCase { "BareHomeFolder", "/home/bob", "/home/<user>" },
    ScrubCase { "TwoPathsOneWithABlank", "a=/home/al ice/x b=/home/carol/y", "a=/home/<user>/x b=/home/<user>/y" },
    ScrubCase { "QuotedPaths", "'/home/dave' \"/home/erin\"", "'/home/<user>' \"/home/<user>\"" },
    ScrubCase { "WindowsPath", "C:\\Users\\Alice\\Music\\a.wav", "C:\\Users\\<user>\\Music\\a.wav" },
    ScrubCase { "LowerCaseWindowsPathWithSlashes", "d:/users/bob/x", "d:/users/<user>/x" },
    ScrubCase { "JsonEscapedWindowsPathIsLeftAlone", "C:\\\\Users\\\\Alice\\\\x", "C:\\\\Users\\\\Alice\\\\x" },  // JSON-escaped: left alone
    ScrubCase { "HomeDeeperInAPathIsLeftAlone", "/srv/home/data", "/srv/home/data" },
    ScrubCase { "RootsHomeIsLeftAlone", "/root/project.qvp", "/root/project.qvp" },
    ScrubCase { "FileUrl", "url file:///home/alice/a.wav", "url file:///home/<user>/a.wav" },
    ScrubCase { "InBraces", "{/home/alice/x}", "{/home/<user>/x}" },
    ScrubCase { "AfterAnAngleBracket", "dir</home/alice", "dir</home/<user>" },
    ScrubCase { "TextWithoutPaths", "no paths here", "no paths here" }),
    test::rowName);

TEST (LogTimestamp, IsUtcWithThreeDigitMilliseconds)
{
    const std::regex format (R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
    EXPECT_TRUE (std::regex_match (formatLogTimestamp(), format)) << formatLogTimestamp();
}

} // namespace
} // namespace quorvalen
