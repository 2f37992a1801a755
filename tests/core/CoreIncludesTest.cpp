// core is the ground every folder stands on: it may include only itself, so
// nothing in it can pull the engine, the project or the app into a tool or a
// test that wants just the logger or the bridge.
#include <juce_core/juce_core.h>
#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
TEST (CoreFolder, IncludesNoOtherSourceFolder)
{
    const auto src = juce::File (QUORVALEN_SOURCE_DIR).getChildFile ("src");
    juce::StringArray folders;
    for (const auto& entry : juce::RangedDirectoryIterator (src, false, "*", juce::File::findDirectories))
        if (entry.getFile().getFileName() != "core")
            folders.add (entry.getFile().getFileName());
    ASSERT_TRUE (folders.contains ("engine")) << "the source tree was not found at " << src.getFullPathName();

    int filesRead = 0;
    for (const auto& entry : juce::RangedDirectoryIterator (src.getChildFile ("core"), true, "*.h;*.cpp"))
    {
        ++filesRead;
        juce::StringArray lines;
        lines.addLines (entry.getFile().loadFileAsString());
        for (const auto& line : lines)
        {
            const auto text = line.trimStart();
            if (! text.startsWith ("#") || ! text.substring (1).trimStart().startsWith ("include"))
                continue;
            for (const auto& folder : folders)
                EXPECT_FALSE (text.contains ("\"" + folder + "/")) << entry.getFile().getFileName() << ": " << text;
        }
    }
    EXPECT_GT (filesRead, 10);
}

} // namespace
} // namespace quorvalen
