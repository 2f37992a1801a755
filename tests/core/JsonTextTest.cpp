// Everything the backend writes is JSON any parser reads: every control
// character, lone surrogates and ill-formed UTF-8, in frames and in project
// files.
#include "core/BridgeServer.h"
#include "core/JsonText.h"
#include "core/JsonWriter.h"
#include "project/ProjectFile.h"
#include "project/ProjectState.h"
#include "support/FreePort.h"
#include "support/Json.h"
#include "support/StrictJson.h"
#include "support/WsTestClient.h"
#include "support/TemporaryFolder.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>
#include <cstring>

namespace quorvalen
{
namespace
{
using test::hasOnlyStandardEscapes;
using test::isStrictJson;

// The loop starts at 1 because a zero character would end a juce::String, so U+0000 is left out.
// The leading "x" and the tail put ordinary text around the control characters.
juce::String everyControlCharacter()
{
    juce::String text ("x");
    for (juce::juce_wchar c = 1; c < 0x20; ++c)
        text += juce::String::charToString (c);
    // 0x7f needs no escape in JSON, unlike the characters below 0x20. The backslash before "a" is
    // written as two backslashes and an "a", which a plain search for a backslash and "a" would
    // wrongly take for the BEL escape.
    return text + juce::String::charToString (0x7f) + "\\a";  // and a real backslash before an "a"
}

TEST (JsonText, EscapesJuceInventsAreMadeStandardAndNothingElseChanges)
{
    EXPECT_EQ (withStandardJsonEscapes (R"("a\ab")"), R"("a\u0007b")");
    EXPECT_EQ (withStandardJsonEscapes (R"("a\\a")"), R"("a\\a")");
    EXPECT_EQ (withStandardJsonEscapes (R"({"k": "\n\t"})"), R"({"k": "\n\t"})");
    // Backslashes pair up from the left: in three of them the first two are one escaped backslash
    // and the third starts the escape. With two, the "a" is plain text.
    EXPECT_TRUE (hasNonStandardJsonEscape (R"("\\\a")"));
    EXPECT_FALSE (hasNonStandardJsonEscape (R"("\\a")"));

    const auto text = everyControlCharacter();
    const auto json = juce::String (toJson (test::jsonObject ({ { "id", text } }), JsonLayout::oneLine));
    // The strict check comes in addition to the round trip below, since JUCE's own parser may
    // accept escapes that other parsers refuse.
    EXPECT_TRUE (isStrictJson (json.toStdString())) << json;
    EXPECT_EQ (juce::JSON::parse (json)["id"].toString(), text);

    // A surrogate code point or ill-formed bytes a string may hold (a file
    // name from the disk, say) still give text a strict reader takes.
    for (const auto* bytes : { "a\xED\xA0\x80" "b", "a\xED\xB0\x80" "b", "a\xFF\xFE" "b", "a\xC3" "b", "\xF4\x90\x80\x80" })
    {
        // ED A0 80 and ED B0 80 encode the surrogates U+D800 and U+DC00, C3 lacks its second byte,
        // and F4 90 80 80 would be U+110000, one past the last code point. The literals are split
        // before "b" because a hex escape would otherwise take it as another digit.
        const juce::String odd (juce::CharPointer_UTF8 (bytes), juce::CharPointer_UTF8 (bytes + std::strlen (bytes)));
        const auto written = toJson (test::jsonObject ({ { "id", odd } }), JsonLayout::oneLine);
        EXPECT_TRUE (isStrictJson (written)) << written;
    }

    // A surrogate escape without its partner becomes U+FFFD, high or low, while the pair d83c dfb5
    // stays as written. In the last element the backslash is itself escaped, so "ud800" is plain
    // text and must not change.
    EXPECT_EQ (withStandardJsonEscapes (R"(["\ud800x", "\udc00", "\ud83c\udfb5", "\\ud800"])"),
               R"(["\uFFFDx", "\uFFFD", "\ud83c\udfb5", "\\ud800"])");
}

TEST (JsonText, FramesCarryOnlyStandardEscapes)
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    BridgeServer bridge ({}, {}, {});
    const int port = test::findFreeLoopbackPort();
    ASSERT_TRUE (bridge.start (port));
    test::WsTestClient client;
    // This thread is also JUCE's message thread, so the client's waits have to run the message
    // loop themselves, in slices of 5 ms. A blocking wait would hold up whatever is posted to that
    // loop.
    client.setWaitPump ([] { juce::MessageManager::getInstance()->runDispatchLoopUntil (5); });
    ASSERT_TRUE (client.connect (port));
    // READY is taken before the broadcast, so the next message read is meant to be the PONG.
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
    const auto folder = test::makeTemporaryFolder ("quorvalen-json-");
    ASSERT_TRUE (folder.createDirectory());
    const auto file = folder.getChildFile ("p.json");

    ProjectState project;
    ASSERT_TRUE (project.addMarker (everyControlCharacter(), 1000.0));
    ASSERT_TRUE (saveProjectFile (file, project).wasOk());
    // The file's text is checked before it is loaded again, because a successful reload alone
    // would not show which escapes were written.
    EXPECT_TRUE (hasOnlyStandardEscapes (file.loadFileAsString().toStdString()));

    ProjectState reloaded;
    ASSERT_TRUE (loadProjectFile (file, reloaded).ok);
    // The control characters serve as the marker's id. Only one marker was added, so it is element
    // 0 of the payload.
    EXPECT_EQ (test::readBack ([&] (JsonStream& json) { reloaded.writeMarkersPayload (json); })[0]["id"].toString(), everyControlCharacter());
    folder.deleteRecursively();
}

} // namespace
} // namespace quorvalen
