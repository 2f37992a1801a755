// The one name a sample name or a pattern id becomes on disk: never a path
// of its own, never outside the folder it is put in.
#include "scratch/ScratchNames.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
struct NameCase
{
    const char* name;
    juce::String text;
    juce::String expected;
    // GoogleTest finds this by argument lookup and prints the row's name instead of the raw bytes
    // of the struct.
    friend void PrintTo (const NameCase& c, std::ostream* os) { *os << c.name; }
};

class ScratchName : public testing::TestWithParam<NameCase>
{
};

TEST_P (ScratchName, IsOneSafeName)
{
    const auto& c = GetParam();
    EXPECT_EQ (sanitizeScratchName (c.text), c.expected);
}

// Comparing the parent catches a separator that survived: with "a/b" unchanged, the folder's
// parent would be "a" and not the scratches folder. The same name then has to work as the prefix
// of a take file.
TEST_P (ScratchName, NamesAFolderDirectlyInsideTheScratchesFolder)
{
    const juce::File scratches ("/tmp/project/scratches");
    const auto folder = scratchPatternFolder (scratches, GetParam().text);
    EXPECT_EQ (folder.getParentDirectory(), scratches) << folder.getFullPathName();
    EXPECT_EQ (folder.getFileName(), sanitizeScratchName (GetParam().text));
    const auto take = folder.getChildFile (sanitizeScratchName (GetParam().text) + "-take-001.wav");
    EXPECT_EQ (take.getParentDirectory(), folder) << take.getFullPathName();
}

const juce::String longAscii = juce::String::repeatedString ("a", 300);
// The limit counts bytes, so with two bytes a character the expected text holds half as many
// characters as the ASCII row's.
const juce::String longTwoByte = juce::String::repeatedString (juce::CharPointer_UTF8 ("\xc3\xa9"), 150);  // é: 300 bytes

// The fallback "Scratch" is for text with nothing but blanks or dots left; " : " still yields "_"
// because the colon is replaced and not dropped. A tilde is replaced only at the front. In the
// last long row the cut takes away the x behind 200 dots, so the dots-only check has to look at
// the text after the cut. The split literal "\x1b" "c" stops the c from being read as another hex
// digit.
INSTANTIATE_TEST_SUITE_P (
    Cases, ScratchName,
    testing::Values (
        NameCase { "ColonAndQuestionMarkBetweenBlanks", "  My:Scratch?  ", "My_Scratch_" },
        NameCase { "EveryForbiddenCharacter", "a<b>c:d\"e/f\\g|h?i*j", "a_b_c_d_e_f_g_h_i_j" },
        NameCase { "Empty", "", "Scratch" },
        NameCase { "OnlyBlanks", " \t ", "Scratch" },
        NameCase { "OneDot", ".", "Scratch" },
        NameCase { "TwoDots", "..", "Scratch" },
        NameCase { "ThreeDotsBetweenBlanks", " ... ", "Scratch" },
        NameCase { "ForbiddenOnlyBetweenBlanks", " : ", "_" },
        NameCase { "ParentThenName", "../x", ".._x" },
        NameCase { "TwoLevelsUp", "../../sneak", ".._.._sneak" },
        NameCase { "Absolute", "/etc/passwd", "_etc_passwd" },
        NameCase { "SubFolder", "a/b", "a_b" },
        NameCase { "BackslashedParent", "..\\x", ".._x" },
        NameCase { "HomeFolder", "~", "_" },
        NameCase { "SomeonesHomeFolder", "~root", "_root" },
        NameCase { "TildeInside", "a~b", "a~b" },
        NameCase { "ControlCharacters", "a\nb\x1b" "c", "a_b_c" },
        NameCase { "DotsWithAName", "..foo", "..foo" },
        NameCase { "Unicode", juce::String (juce::CharPointer_UTF8 ("Sch\xc3\xa4" "del \xf0\x9f\x8e\xb5")),
                   juce::String (juce::CharPointer_UTF8 ("Sch\xc3\xa4" "del \xf0\x9f\x8e\xb5")) },
        NameCase { "VeryLong", longAscii, longAscii.substring (0, maxScratchNameBytes) },
        NameCase { "VeryLongTwoByteCharacters", longTwoByte, longTwoByte.substring (0, maxScratchNameBytes / 2) },
        NameCase { "LongDotsThenAName", juce::String::repeatedString (".", 200) + "x", "Scratch" },
        NameCase { "HexId", "0f3a9c", "0f3a9c" }),
    test::rowName);

} // namespace
} // namespace quorvalen
