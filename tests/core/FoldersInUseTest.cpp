#include "core/FoldersInUse.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
const juce::File stems ("/tmp/unsaved/stems");
const juce::File jobFolder = stems.getChildFile ("Song-stems");

TEST (FoldersInUse, AHeldFolderStaysInUseUntilItsLastHoldGoes)
{
    FoldersInUse folders;
    auto hold = folders.hold (jobFolder);
    auto completionsCopy = hold;

    // The folder and what lies in it stay; the folders above it may only lose their other entries.
    EXPECT_TRUE (folders.isInUse (jobFolder));
    EXPECT_TRUE (folders.isInUse (jobFolder.getChildFile ("Song - vocals.wav")));
    EXPECT_FALSE (folders.isInUse (stems));
    EXPECT_TRUE (folders.holdsFolderBelow (stems));
    EXPECT_TRUE (folders.holdsFolderBelow (stems.getParentDirectory()));
    EXPECT_FALSE (folders.holdsFolderBelow (jobFolder));
    EXPECT_FALSE (folders.isInUse (stems.getChildFile ("Song-stems-2")));

    hold.reset();
    EXPECT_TRUE (folders.isInUse (jobFolder)) << "the completion still holds it";
    completionsCopy.reset();
    EXPECT_FALSE (folders.isInUse (jobFolder));
    EXPECT_FALSE (folders.holdsFolderBelow (stems));
}

TEST (FoldersInUse, AHoldOutlivingTheRegistryReleasesSafely)
{
    std::shared_ptr<const void> hold;
    {
        FoldersInUse folders;
        hold = folders.hold (jobFolder);
    }
    hold.reset();  // under the sanitizers: no use of the gone registry
    SUCCEED();
}

} // namespace
} // namespace quorvalen
