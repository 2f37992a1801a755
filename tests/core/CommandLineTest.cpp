/*
 * Checks how the backend reads its port and its bridge token from the command line. The port rows
 * run through one parameterised test, which puts a program name before each row's arguments and
 * compares the parsed number. The token tests call the resolver and the masking function directly.
 * They cover decoding, overwriting in place, and the order between arguments and the process
 * environment.
 */
#include "core/CommandLine.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>
#include <cstdlib>

namespace quorvalen
{
namespace
{
struct PortCase
{
    const char* name;
    // Without the program name, which the test puts in front.
    std::vector<const char*> arguments;
    // -1 stands both for a refused value and for no port at all.
    int expectedPort;

    // GoogleTest finds this by argument-dependent lookup, so a failing row reads like { '--port'
    // '80' } -> -1.
    friend void PrintTo (const PortCase& c, std::ostream* os)
    {
        *os << "{";
        for (const auto* a : c.arguments)
            *os << " '" << a << "'";
        *os << " } -> " << c.expectedPort;
    }
};

class PortArgument : public testing::TestWithParam<PortCase> {};

TEST_P (PortArgument, GivesThePortOrMinusOne)
{
    std::vector<const char*> argv { "quorvalen-backend" };
    argv.insert (argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    // No null pointer ends this array, unlike main's argv, so only the count tells the parser that
    // a trailing "--port" has no value.
    EXPECT_EQ (parsePortArgument ((int) argv.size(), argv.data()), GetParam().expectedPort);
}

// Accepted ports run from 1024 to 65535. An empty "--port=" is passed over, so a later "--port
// 4000" still counts, whereas an out-of-range 80 settles the result as -1.
INSTANTIATE_TEST_SUITE_P (Forms, PortArgument, testing::Values (
    PortCase { "SeparateValue", { "--port", "8080" }, 8080 },
    PortCase { "JoinedValue", { "--port=8080" }, 8080 },
    PortCase { "JoinedValueWithLeadingBlank", { "--port= 8080" }, 8080 },     // leading blanks are allowed
    PortCase { "JoinedValueWithTrailingBlank", { "--port=8080 " }, -1 },       // trailing characters are not
    PortCase { "LeadingZero", { "--port=08080" }, 8080 },
    PortCase { "PlusSign", { "--port", "+2000" }, 2000 },
    PortCase { "PrivilegedPort", { "--port", "80" }, -1 },
    PortCase { "AboveTheRange", { "--port=65536" }, -1 },
    PortCase { "LowestPort", { "--port", "1024" }, 1024 },
    PortCase { "HighestPort", { "--port", "65535" }, 65535 },
    PortCase { "NotANumber", { "--port", "abc" }, -1 },
    PortCase { "Overflow", { "--port", "99999999999" }, -1 },
    PortCase { "EmptySeparateValue", { "--port", "" }, -1 },
    PortCase { "FlagWithoutValue", { "--port" }, -1 },
    PortCase { "EmptyJoinedValue", { "--port=" }, -1 },
    PortCase { "NoArguments", {}, -1 },
    PortCase { "JoinedFormFirstDecides", { "--port=9000", "--port", "80" }, 9000 },   // the first form decides
    PortCase { "InvalidFirstFormDecides", { "--port", "80", "--port=9000" }, -1 },     // even when it is invalid
    PortCase { "EmptyJoinedFormFirstThenSeparate", { "--verbose", "--port=", "--port", "4000" }, 4000 }),
    test::rowName);

TEST (BridgeToken, BothFormsDecodeNonAsciiTokensAlike)
{
    const char* separate[] = { "exe", "--token", "s\xc3\xa9same-\xe2\x9c\x93" };
    const char* joined[] = { "exe", "--token=s\xc3\xa9same-\xe2\x9c\x93" };

    const auto fromSeparate = resolveBridgeToken (3, separate);
    EXPECT_EQ (fromSeparate, resolveBridgeToken (2, joined));
    EXPECT_EQ (fromSeparate, juce::String::fromUTF8 ("s\xc3\xa9same-\xe2\x9c\x93"));
    // Characters, not bytes: the accented letter takes two bytes and the check mark three, so 11
    // bytes decode to 8 characters.
    EXPECT_EQ (fromSeparate.length(), 8);
}

TEST (BridgeToken, IsMaskedInTheArgumentsOnceRead)
{
    std::string separateValue = "secret-1", joinedValue = "--token=secret-2", port = "--port", portValue = "5000";
    std::string flag = "--token", program = "exe";
    // The pointers lead into the strings' own buffers, so masking in place shows up in the strings
    // themselves.
    char* argv[] = { program.data(), port.data(), portValue.data(), flag.data(), separateValue.data(), joinedValue.data() };

    maskBridgeTokenArguments (6, argv);

    EXPECT_EQ (separateValue, "********");
    EXPECT_EQ (joinedValue, "--token=********");
    EXPECT_EQ (portValue, "5000");
    EXPECT_EQ (flag, "--token");
}

TEST (BridgeToken, FallsBackToTheEnvironmentOnlyWithoutAnExplicitToken)
{
    ::setenv ("QUORVALEN_BRIDGE_TOKEN", "from-env", 1);

    const char* none[] = { "exe", "--port", "5000" };
    const char* bareEquals[] = { "exe", "--token=" };
    const char* lastArgument[] = { "exe", "--token" };
    // An empty argument after the flag is still a given value, unlike "--token=" or a flag with
    // nothing after it.
    const char* explicitEmpty[] = { "exe", "--token", "" };

    EXPECT_EQ (resolveBridgeToken (3, none), "from-env");
    EXPECT_EQ (resolveBridgeToken (2, bareEquals), "from-env");
    EXPECT_EQ (resolveBridgeToken (2, lastArgument), "from-env");
    EXPECT_EQ (resolveBridgeToken (3, explicitEmpty), "");  // authentication off, on purpose

    ::unsetenv ("QUORVALEN_BRIDGE_TOKEN");
    // With the variable gone as well, the result is an empty token.
    EXPECT_EQ (resolveBridgeToken (3, none), "");
}

} // namespace
} // namespace quorvalen
