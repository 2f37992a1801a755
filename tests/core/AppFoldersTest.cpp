// Where the user's data folder is: the XDG data home when it is an absolute
// path, else ~/.local/share.
#include "core/AppFolders.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <optional>
#include <string>

namespace quorvalen
{
namespace
{
// Sets or clears XDG_DATA_HOME as each table row asks, then compares what userDataFolder() returns
// with the row's path. The variable belongs to the whole process, so the fixture saves it before
// the test body and puts it back afterwards; later tests then meet the environment they would have
// had.
struct FolderCase
{
    const char* name;
    const char* dataHome;  // nullptr: unset
    const char* expected;  // under $HOME when relative
};

class UserDataFolder : public testing::TestWithParam<FolderCase>
{
protected:
    void SetUp() override
    {
        if (const char* value = std::getenv ("XDG_DATA_HOME"))
            saved = value;
    }

    void TearDown() override
    {
        if (saved)
            setenv ("XDG_DATA_HOME", saved->c_str(), 1);
        else
            unsetenv ("XDG_DATA_HOME");
    }

    // Empty when the variable was unset on entry, which TearDown tells apart from set but empty.
    // It holds a copy because a later setenv may invalidate the pointer getenv returned.
    std::optional<std::string> saved;
};

TEST_P (UserDataFolder, FollowsTheXdgDataHome)
{
    const auto& row = GetParam();
    if (row.dataHome != nullptr)
        setenv ("XDG_DATA_HOME", row.dataHome, 1);
    else
        unsetenv ("XDG_DATA_HOME");

    const juce::String expected (row.expected);
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    // "/srv/data/Quorvalen" is compared as it stands, while ".local/share/Quorvalen" is resolved
    // against the current user's home, so the table names no home folder.
    EXPECT_EQ (userDataFolder(), expected.startsWith ("/") ? juce::File (expected) : home.getChildFile (expected));
}

INSTANTIATE_TEST_SUITE_P (Homes, UserDataFolder,
                          testing::Values (FolderCase { "Absolute", "/srv/data", "/srv/data/Quorvalen" },
                                           FolderCase { "Unset", nullptr, ".local/share/Quorvalen" },
                                           FolderCase { "Empty", "", ".local/share/Quorvalen" },
                                           FolderCase { "RelativeIsIgnored", "data", ".local/share/Quorvalen" }),
                          test::rowName);

} // namespace
} // namespace quorvalen
