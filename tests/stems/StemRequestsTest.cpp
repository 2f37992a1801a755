/*
 * Checks what a separation request is turned into before any separation starts: the stem
 * selection, the quality settings, the output folder's name and the refusals. The first three are
 * plain function calls. The refusals go through the dispatch harness: each case starts from one
 * valid "STEM_SEPARATE" payload, sends its variant and expects a single "STEM_FAILED" back. A busy
 * lane is simulated by setting the job's running flag by hand, so no model is needed.
 */
#include "stems/StemRequestFields.h"

#include "support/AudioFixtures.h"
#include "support/DispatchHarness.h"
#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
juce::Array<juce::var> texts (std::initializer_list<const char*> items)
{
    juce::Array<juce::var> array;
    for (const auto* item : items)
        array.add (item);
    return array;
}

struct SelectionCase
{
    const char* name;
    // A var rather than an array, so that a case can also send something that is no array.
    juce::var stems;
    const char* selected;  // joined with ","; empty: refused
};

class StemSelection : public testing::TestWithParam<SelectionCase>
{
};

// A refused selection comes back empty and joins to "". One bad entry refuses the whole list:
// "vocals" with "Drums" gives "", not "vocals".
TEST_P (StemSelection, KeepsTheCanonicalOrderOnceEachAndRefusesAnythingElseWhole)
{
    juce::StringArray selected;
    for (const auto& stem : parseStemSelection (GetParam().stems))
        selected.add (stem);
    EXPECT_EQ (selected.joinIntoString (","), GetParam().selected);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, StemSelection,
    testing::Values (SelectionCase { "Reordered", texts ({ "bass", "vocals" }), "vocals,bass" },
                     SelectionCase { "Repeated", texts ({ "other", "vocals", "other" }), "vocals,other" },
                     SelectionCase { "AllFour", texts ({ "other", "bass", "drums", "vocals" }), "vocals,drums,bass,other" },
                     SelectionCase { "CaseDiffers", texts ({ "vocals", "Drums" }), "" },
                     SelectionCase { "Empty", juce::Array<juce::var>(), "" },
                     SelectionCase { "NotAnArray", "vocals", "" },
                     SelectionCase { "NumberAmongThem", [] {
                                         auto stems = texts ({ "vocals" });
                                         // texts() takes strings only, so the number is added
                                         // afterwards, behind a stem that is valid by itself.
                                         stems.add (3);
                                         return stems;
                                     }(), "" }),
    test::rowName);

TEST (StemQuality, FastLessOverlapBestFourPassesAnythingElseTheDefaults)
{
    struct Case
    {
        const char* quality;
        double overlap;
        int passes;
    };
    // "Fast" with a capital is not "fast": it gets the same 0.25 and single pass as an empty
    // quality.
    for (const auto& c : { Case { "fast", 0.1, 1 }, Case { "best", 0.25, 4 }, Case { "Fast", 0.25, 1 }, Case { "", 0.25, 1 } })
    {
        StemSeparationRequest request;
        // Neither 0.5 nor 9 is expected by any case, so a field the call leaves untouched fails
        // the test.
        request.overlap = 0.5;
        request.passes = 9;
        applyStemQuality (request, c.quality);
        EXPECT_EQ (request.overlap, c.overlap) << c.quality;
        EXPECT_EQ (request.passes, c.passes) << c.quality;
    }
}

TEST (StemsFolder, IsANewFolderPerSeparationNamedAfterTheSource)
{
    test::ScopedTemporaryFolder parent ("stems-folder-");
    const auto first = uniqueStemsFolder ("Song", parent.folder);
    EXPECT_EQ (first.getFileName(), "Song-stems");
    // Takes the name on disk, so the next call has to move on to "-2".
    first.createDirectory();
    const auto second = uniqueStemsFolder ("Song", parent.folder);
    EXPECT_EQ (second.getFileName(), "Song-stems-2");
    second.replaceWithText ("a file takes the name as well");
    EXPECT_EQ (uniqueStemsFolder ("Song", parent.folder).getFileName(), "Song-stems-3");
    // Nothing in " ::: " can serve as a name, so "stems" takes its place before the "-stems"
    // suffix.
    EXPECT_EQ (uniqueStemsFolder (" ::: ", parent.folder).getFileName(), "stems-stems");
}

//==============================================================================
struct RefusalCase
{
    const char* name;
    juce::var payload;
    bool busy;  // another separation holds the lane
    const char* code;
    const char* error;
};

// WithParamInterface instead of TestWithParam, because the harness already brings in testing::Test
// and a second copy of that base would be ambiguous.
class StemRequests : public test::DispatchHarness, public testing::WithParamInterface<RefusalCase>
{
};

// A valid request with the given fields changed. A void value, written {}, removes the field,
// while an empty string is kept and sent as such.
juce::var separateRequest (std::initializer_list<std::pair<const char*, juce::var>> changes)
{
    auto payload = test::jsonObject ({ { "jobId", "j1" }, { "sourceItemId", "song" }, { "modelDir", "/models" },
                                       { "clipId", "c9" }, { "stems", texts ({ "vocals" }) } });
    for (const auto& [field, value] : changes)
    {
        if (value.isVoid())
            payload.getDynamicObject()->removeProperty (field);
        else
            payload.getDynamicObject()->setProperty (field, value);
    }
    return payload;
}

TEST_P (StemRequests, RefuseWithTheirCodeAndSentenceBeforeAnyJobStarts)
{
    const auto& param = GetParam();
    test::ScopedTemporaryFolder files ("stem-requests-");
    const auto song = files.folder.getChildFile ("song.wav");
    test::writeWav (song, juce::AudioBuffer<float> (2, 100), 44100, 16);
    ASSERT_TRUE (project.upsertLibraryItem ({ "song", song.getFullPathName() }));
    // In the library but never written to disk, so the item is found and only its file is missing:
    // "decode", where an unknown item gives "invalid".
    ASSERT_TRUE (project.upsertLibraryItem ({ "gone", files.folder.getChildFile ("gone.wav").getFullPathName() }));
    auto& flags = longJobs.flagsOf (LongJobKind::stems);
    flags.running = param.busy;

    dispatch ("STEM_SEPARATE", param.payload);
    const auto sent = sentOnceSettled (0);
    // Reset before the assertions, since a failing ASSERT leaves the function and would carry a
    // busy lane into the teardown.
    flags.running = false;

    std::vector<test::WsTestClient::Message> failed;
    // Messages of other kinds are passed over, but a progress event or a second refusal would
    // break the count of one.
    for (const auto& message : sent)
        if (message.type.startsWith ("STEM_"))
            failed.push_back (message);
    ASSERT_EQ (failed.size(), 1u);
    EXPECT_EQ (failed[0].type, "STEM_FAILED");
    EXPECT_EQ (failed[0].payload["code"].toString(), param.code);
    EXPECT_EQ (failed[0].payload["error"].toString(), param.error);
    EXPECT_EQ (failed[0].payload["clipId"].toString(), "c9");
    EXPECT_FALSE (stemSeparator.isMade()) << "a refused request opened onnxruntime";
}

// The first case is both incomplete and busy and expects the sentence about missing fields, which
// fixes the order: fields are checked before the lane.
INSTANTIATE_TEST_SUITE_P (
    Cases, StemRequests,
    testing::Values (
        RefusalCase { "NoModelFolderEvenWhileBusy", separateRequest ({ { "modelDir", {} } }), true, "invalid",
                      "STEM_SEPARATE requires jobId, sourceItemId and modelDir." },
        RefusalCase { "EmptyJobId", separateRequest ({ { "jobId", "" } }), false, "invalid",
                      "STEM_SEPARATE requires jobId, sourceItemId and modelDir." },
        RefusalCase { "StemNameInCapitals", separateRequest ({ { "stems", texts ({ "vocals", "Drums" }) } }), false, "invalid",
                      "STEM_SEPARATE requires a non-empty stems selection." },
        RefusalCase { "NoStems", separateRequest ({ { "stems", juce::Array<juce::var>() } }), false, "invalid",
                      "STEM_SEPARATE requires a non-empty stems selection." },
        RefusalCase { "Busy", separateRequest ({}), true, "invalid", "A stem separation is already in progress." },
        RefusalCase { "UnknownItem", separateRequest ({ { "sourceItemId", "nope" } }), false, "invalid",
                      "Library item not found: nope" },
        RefusalCase { "SourceFileGone", separateRequest ({ { "sourceItemId", "gone" } }), false, "decode",
                      "Source audio not found for item gone" }),
    test::rowName);

} // namespace
} // namespace quorvalen
