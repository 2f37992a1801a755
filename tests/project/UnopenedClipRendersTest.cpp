// An offline render of the arrangement (a mixdown, a scratch backing) whose
// clip's file cannot be opened, or holds less than its header claims short
// of what the clip plays, fails with code "decode" and the clip's name,
// rather than delivering a silent gap where the clip should sound, and
// touches no file; a clip the render would not play (on a muted track, or
// outside what is rendered) or that plays only what its file holds fails
// nothing.
#include "project/EngineSyncWorld.h"

#include <functional>
#include <optional>
#include <ostream>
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

/** Cuts the file to half its size, its header left claiming all of it. */
void cutToHalfBehindItsHeader (const juce::File& file)
{
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize() / 2));
}

/** How a clip's file is spoiled after the project was built, the clip the
    failure names, and the start of the reason it gives, which names the
    path it is given. */
struct SpoilCase
{
    const char* name;
    std::function<void (const juce::File&)> spoil;
    const char* clipId;
    std::function<juce::String (const juce::String& path)> reasonStart;
    friend void PrintTo (const SpoilCase& c, std::ostream* os) { *os << c.name; }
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
    // Item b plays in clips c2 (on t1, its first 300 ms) and c3 (on t2, from 100 ms to 700 ms).
    const juce::File fileOfB (project.getLibraryItemFilePath ("b"));
    GetParam().spoil (fileOfB);

    const auto end = mixdownEnd (output, {});
    ASSERT_TRUE (end.has_value()) << "the mixdown never ended";
    ASSERT_EQ (end->type, "MIXDOWN_FAILED") << "a mix missing a clip's audio was delivered as done";
    EXPECT_EQ (end->payload["code"].toString(), "decode");
    // The first clip in project order that misses audio.
    const auto error = end->payload["error"].toString();
    EXPECT_TRUE (error.startsWith ("Could not open source for clip " + juce::String (GetParam().clipId) + ": "
                                   + GetParam().reasonStart (fileOfB.getFullPathName())))
        << error;

    EXPECT_FALSE (services.mixdownJob.running.load()) << "the failed start left the job running";
    EXPECT_EQ (output.loadFileAsString(), "the earlier mix");
    EXPECT_EQ (outputs.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1) << "a temporary was left";
}

INSTANTIATE_TEST_SUITE_P (
    Files, MixdownOfAnUnopenedClip,
    testing::Values (SpoilCase { "Deleted", [] (const juce::File& f) { ASSERT_TRUE (f.deleteFile()); }, "c2",
                                 [] (const juce::String& path) { return "file does not exist: " + path; } },
                     // c2 plays only what is left; c3 would play 200 ms of silence.
                     SpoilCase { "CutToHalfBehindItsHeader", cutToHalfBehindItsHeader, "c3",
                                 [] (const juce::String&)
                                 { return juce::String ("the file holds 0.50 s of the 1.00 s its header claims"); } },
                     SpoilCase { "CutInsideItsHeader",
                                 [] (const juce::File& f)
                                 {
                                     juce::MemoryBlock bytes;
                                     ASSERT_TRUE (f.loadFileAsData (bytes));
                                     ASSERT_TRUE (f.replaceWithData (bytes.getData(), 20));
                                 },
                                 "c2",
                                 [] (const juce::String&) { return juce::String ("createReaderFor returned null"); } }),
    test::rowName);

/** A clip c1 (item a, on t1, the first 400 ms, warped) whose file is
    spoiled (deleted unless said otherwise), and what keeps a mixdown from
    missing its audio. */
struct UnplayedCase
{
    const char* name;
    std::function<void (ProjectState&)> edit;
    Fields fields;
    std::function<void (const juce::File&)> spoil = [] (const juce::File& f) { ASSERT_TRUE (f.deleteFile()); };
    friend void PrintTo (const UnplayedCase& c, std::ostream* os) { *os << c.name; }
};

class MixdownBesideAnUnplayedUnopenedClip : public UnopenedClipWorld, public testing::WithParamInterface<UnplayedCase>
{
};

TEST_P (MixdownBesideAnUnplayedUnopenedClip, IsDone)
{
    buildArrangement();
    ASSERT_TRUE (settleWarpBuilds());
    GetParam().edit (project);
    GetParam().spoil (juce::File (project.getLibraryItemFilePath ("a")));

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
                                    { { "lengthMode", "fixed" }, { "lengthMs", 1000 }, { "startMs", 900 } } },
                     // Its 400 ms lie within the 500 ms the file still holds.
                     UnplayedCase { "WithinWhatACutShortFileHolds", [] (ProjectState&) {}, {}, cutToHalfBehindItsHeader }),
    test::rowName);

} // namespace
} // namespace quorvalen
