// Everything the backend writes is JSON any parser reads: every control
// character, in frames and in project files.
#include "core/BridgeServer.h"
#include "core/JsonText.h"
#include "project/ProjectFile.h"
#include "project/ProjectState.h"
#include "support/FreePort.h"
#include "support/Json.h"
#include "support/WsTestClient.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
/** Only the escapes JSON defines follow a backslash. */
bool hasOnlyStandardEscapes (std::string_view json)
{
    for (std::size_t i = 0; i < json.size(); ++i)
    {
        if (json[i] != '\\')
            continue;
        if (i + 1 >= json.size() || std::string_view ("\"\\/bfnrtu").find (json[i + 1]) == std::string_view::npos)
            return false;
        ++i;
    }
    return true;
}

juce::String everyControlCharacter()
{
    juce::String text ("x");
    for (juce::juce_wchar c = 1; c < 0x20; ++c)
        text += juce::String::charToString (c);
    return text + juce::String::charToString (0x7f) + "\\a";  // and a real backslash before an "a"
}

TEST (JsonText, EscapesJuceInventsAreMadeStandardAndNothingElseChanges)
{
    EXPECT_EQ (withStandardJsonEscapes (R"("a\ab")"), R"("a\u0007b")");
    EXPECT_EQ (withStandardJsonEscapes (R"("a\\a")"), R"("a\\a")");
    EXPECT_EQ (withStandardJsonEscapes (R"({"k": "\n\t"})"), R"({"k": "\n\t"})");
    EXPECT_TRUE (hasNonStandardJsonEscape (R"("\\\a")"));
    EXPECT_FALSE (hasNonStandardJsonEscape (R"("\\a")"));

    const auto text = everyControlCharacter();
    const auto json = toStandardJson (test::jsonObject ({ { "id", text } }), true, 15);
    EXPECT_TRUE (hasOnlyStandardEscapes (json.toStdString())) << json;
    EXPECT_EQ (juce::JSON::parse (json)["id"].toString(), text);

    // A lone surrogate a client sent comes back as an escape, not as raw bytes.
    const auto loneSurrogate = juce::JSON::parse (R"({"id": "a\ud800b"})");
    const auto written = toStandardJson (loneSurrogate, true, 15).toStdString();
    EXPECT_TRUE (hasOnlyStandardEscapes (written)) << written;
    EXPECT_NE (written.find ("\\u"), std::string::npos) << written;
}

TEST (JsonText, FramesCarryOnlyStandardEscapes)
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    BridgeServer bridge ({}, {}, {});
    const int port = test::findFreeLoopbackPort();
    ASSERT_TRUE (bridge.start (port));
    test::WsTestClient client;
    client.setWaitPump ([] { juce::MessageManager::getInstance()->runDispatchLoopUntil (5); });
    ASSERT_TRUE (client.connect (port));
    ASSERT_TRUE (client.waitFor ("READY", 5000));

    bridge.broadcast ("PONG", test::jsonObject ({ { "id", everyControlCharacter() } }));
    const auto message = client.nextMessage (5000);
    ASSERT_TRUE (message.has_value());
    EXPECT_TRUE (hasOnlyStandardEscapes (message->text)) << message->text;
    EXPECT_EQ (message->payload["id"].toString(), everyControlCharacter());
    bridge.stop();
}

TEST (JsonText, ProjectFilesCarryOnlyStandardEscapes)
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getNonexistentChildFile ("quorvalen-json-", "", false);
    ASSERT_TRUE (folder.createDirectory());
    const auto file = folder.getChildFile ("p.json");

    ProjectState project;
    ASSERT_TRUE (project.addMarker (everyControlCharacter(), 1000.0));
    ASSERT_TRUE (saveProjectFile (file, project).wasOk());
    EXPECT_TRUE (hasOnlyStandardEscapes (file.loadFileAsString().toStdString()));

    ProjectState reloaded;
    ASSERT_TRUE (loadProjectFile (file, reloaded).ok);
    EXPECT_EQ (reloaded.buildMarkersPayload()[0]["id"].toString(), everyControlCharacter());
    folder.deleteRecursively();
}

} // namespace
} // namespace quorvalen
