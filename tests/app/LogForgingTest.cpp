// Text a client sends cannot forge log lines: control characters are escaped
// and long texts cut, in the real executable's log.
#include "core/Logger.h"
#include "support/BackendProcess.h"
#include "support/Json.h"
#include "support/ParamNames.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>
#include <sstream>

namespace quorvalen::test
{
namespace
{
// Checks that text from a client stays within one log line. Table rows go through
// escapeControlCharacters, and clientText is tried at its length limit and just past it. The last
// test sends line breaks to a running backend, stops it, and only then reads its log line by line.
struct EscapeCase
{
    const char* name;
    std::string input, expected;
};

class ControlCharacters : public testing::TestWithParam<EscapeCase> {};

TEST_P (ControlCharacters, AreEscapedSoNoTextEndsALineEarly)
{
    EXPECT_EQ (escapeControlCharacters (GetParam().input), GetParam().expected);
}

// A break becomes a backslash and a letter, so the five characters of "a\nb\rc" come out as seven.
// Bytes from 0x80 up must pass, or UTF-8 text would be garbled.
INSTANTIATE_TEST_SUITE_P (Texts, ControlCharacters, testing::Values (
    EscapeCase { "PlainTextIsUnchanged", "recv CLIP_MOVE clipId=c1", "recv CLIP_MOVE clipId=c1" },
    EscapeCase { "NewlineAndReturn", "a\nb\rc", "a\\nb\\rc" },
    EscapeCase { "EscapeAndBell", "\x1b[31mred\x07", "\\x1b[31mred\\x07" },
    EscapeCase { "TabAndDelete", "a\tb\x7f", "a\\tb\\x7f" },
    EscapeCase { "Utf8IsKept", "caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93" }),
    rowName);

TEST (ClientText, IsCutAfterItsLimitWithAMarker)
{
    const juce::String exact = juce::String::repeatedString ("a", maxClientTextLength);
    EXPECT_EQ (clientText (exact), exact);

    const auto cut = clientText (exact + "bcd");
    EXPECT_TRUE (cut.startsWith (exact));
    EXPECT_TRUE (cut.endsWith ("(cut)"));
    EXPECT_FALSE (cut.contains ("bcd"));
}

TEST (BackendLog, ClientTextCannotForgeALine)
{
    BackendProcess backend;
    ASSERT_TRUE (backend.waitUntilRunning());
    WsTestClient client;
    ASSERT_TRUE (client.connect (backend.port()));
    client.send ("AUTH", jsonObject ({ { "token", "test-token" } }));
    ASSERT_TRUE (client.waitFor ("ENGINE_AUDIO_STATUS", 10000));

    const juce::String forged = "2026-01-01T00:00:00.000Z INFO  [main] forged";
    client.send ("NO_SUCH\n" + forged, {});
    // The label alone exceeds 1000 characters, so an uncut one would fail the size check below.
    client.send ("EDIT_GROUP_BEGIN", jsonObject ({ { "label", "x\r\n" + forged + juce::String::repeatedString ("z", 1000) } }));
    client.send ("PING", jsonObject ({ { "id", 1 } }));
    ASSERT_TRUE (client.waitFor ("PONG", 10000));
    ASSERT_EQ (backend.stop(), 0);

    std::istringstream lines (backend.logText());
    int escapedLines = 0;
    for (std::string line; std::getline (lines, line);)
    {
        // Both searches give npos on lines without the word, so only a line holding it twice
        // fails.
        EXPECT_EQ (line.find ("forged"), line.rfind ("forged")) << line;
        // Searching backwards from position 0 can match only at the line's start.
        EXPECT_NE (line.rfind ("2026-01-01T00:00:00.000Z INFO  [main] forged", 0), 0u) << line;
        EXPECT_EQ (line.find ('\r'), std::string::npos) << line;
        EXPECT_LT (line.size(), 1000u) << line;
        escapedLines += line.find ("\\n" + forged.toStdString()) != std::string::npos ? 1 : 0;
    }
    // One line per forged message; this also keeps an empty log from passing.
    EXPECT_EQ (escapedLines, 2);
}

} // namespace
} // namespace quorvalen::test
