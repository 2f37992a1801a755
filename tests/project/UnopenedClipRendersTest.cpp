// An offline render of the arrangement (a mixdown, a scratch backing) whose
// clip's file cannot be opened fails with code "decode" and the clip's name,
// rather than delivering a silent gap where the clip should sound, and
// touches no file; a clip the render would not play (on a muted track, or
// outside what is rendered) fails nothing.
#include "project/EngineSyncWorld.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace quorvalen
{
namespace
{
constexpr int endWaitMs = 60000;

using Fields = std::vector<std::pair<const char*, juce::var>>;

class UnopenedClipWorld : public test::EngineSyncWorld
{
protected:
    /** The end of the mixdown the fields ask for (the output path added): its
        type ("MIXDOWN_DONE" or "MIXDOWN_FAILED") and payload. */
    std::optional<test::WsTestClient::Message> mixdownEnd (const juce::File& output, const Fields& fields)
    {
        auto payload = test::jsonObject ({ { "outputPath", output.getFullPathName() } });
        for (const auto& [key, value] : fields)
            payload.getDynamicObject()->setProperty (key, value);
        dispatch ("MIXDOWN_START", payload);
        while (auto message = client.nextMessage (endWaitMs))
            if (message->type == "MIXDOWN_DONE" || message->type == "MIXDOWN_FAILED")
                return message;
        return std::nullopt;
    }
};

/** How a clip's file is spoiled after the project was built, and the start
    of the reason the failure gives, which names the path it is given. */
struct SpoilCase
{
    const char* name;
    std::function<void (const juce::File&)> spoil;
    std::function<juce::String (const juce::String& path)> reasonStart;
};

class MixdownOfAnUnopenedClip : public UnopenedClipWorld, public testing::WithParamInterface<SpoilCase>
{
};

TEST_P (MixdownOfAnUnopenedClip, FailsWithDecodeNamingTheClipAndWritesNothing)
{
    buildArrangement();
    ASSERT_TRUE (settleWarpBuilds());
    const auto outputs = folder.getChildFile ("mixes");
    ASSERT_TRUE (outputs.createDirectory());
    const auto output = outputs.getChildFile ("mix.wav");
    ASSERT_TRUE (output.replaceWithText ("the earlier mix"));
    // Item b plays in clips c2 (on t1) and c3 (on t2).
    const juce::File fileOfB (project.getLibraryItemFilePath ("b"));
    GetParam().spoil (fileOfB);

    const auto end = mixdownEnd (output, {});
    ASSERT_TRUE (end.has_value()) << "the mixdown never ended";
    ASSERT_EQ (end->type, "MIXDOWN_FAILED") << "a mix without clip c2 was delivered as done";
    EXPECT_EQ (end->payload["code"].toString(), "decode");
    // The first clip of the file in project order.
    const auto error = end->payload["error"].toString();
    EXPECT_TRUE (error.startsWith ("Could not open source for clip c2: " + GetParam().reasonStart (fileOfB.getFullPathName())))
        << error;

    EXPECT_FALSE (services.mixdownJob.running.load()) << "the failed start left the job running";
    EXPECT_EQ (output.loadFileAsString(), "the earlier mix");
    EXPECT_EQ (outputs.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1) << "a temporary was left";
}

INSTANTIATE_TEST_SUITE_P (
    Files, MixdownOfAnUnopenedClip,
    testing::Values (SpoilCase { "Deleted", [] (const juce::File& f) { ASSERT_TRUE (f.deleteFile()); },
                                 [] (const juce::String& path) { return "file does not exist: " + path; } },
                     SpoilCase { "CutInsideItsHeader",
                                 [] (const juce::File& f)
                                 {
                                     juce::MemoryBlock bytes;
                                     ASSERT_TRUE (f.loadFileAsData (bytes));
                                     ASSERT_TRUE (f.replaceWithData (bytes.getData(), 20));
                                 },
                                 [] (const juce::String&) { return juce::String ("createReaderFor returned null"); } }),
    test::rowName);

/** A clip c1 (item a, on t1, the first 400 ms, warped) whose file cannot
    be opened, and what keeps a mixdown from playing it. */
struct UnplayedCase
{
    const char* name;
    std::function<void (ProjectState&)> edit;
    Fields fields;
};

class MixdownBesideAnUnplayedUnopenedClip : public UnopenedClipWorld, public testing::WithParamInterface<UnplayedCase>
{
};

TEST_P (MixdownBesideAnUnplayedUnopenedClip, IsDone)
{
    buildArrangement();
    ASSERT_TRUE (settleWarpBuilds());
    GetParam().edit (project);
    ASSERT_TRUE (juce::File (project.getLibraryItemFilePath ("a")).deleteFile());

    const auto output = folder.getChildFile ("mix.wav");
    const auto end = mixdownEnd (output, GetParam().fields);
    ASSERT_TRUE (end.has_value()) << "the mixdown never ended";
    EXPECT_EQ (end->type, "MIXDOWN_DONE") << end->payload["error"].toString();
    EXPECT_TRUE (output.existsAsFile());
}

INSTANTIATE_TEST_SUITE_P (
    Clips, MixdownBesideAnUnplayedUnopenedClip,
    testing::Values (UnplayedCase { "OnAMutedTrack", [] (ProjectState& p) { ASSERT_TRUE (p.setTrackMuted ("t1", true)); }, {} },
                     // Rendered from 900 ms to 1 s: c1 ends before.
                     UnplayedCase { "BeforeTheWindow", [] (ProjectState&) {},
                                    { { "lengthMode", "fixed" }, { "lengthMs", 1000 }, { "startMs", 900 } } }),
    test::rowName);

} // namespace
} // namespace quorvalen
