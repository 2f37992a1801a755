#pragma once

#include "support/Json.h"
#include "support/WsTestClient.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvalen::test
{

/** Sends the request, then a "PING" carrying `fence`; the messages `keep`
    takes that arrive before that PING's "PONG" (everything the backend sent
    for the request, since it answers in order), or nothing when the PONG
    never came. */
inline std::optional<std::vector<WsTestClient::Message>>
    exchangeUntilPong (WsTestClient& client, const juce::String& type, const juce::var& payload, int fence,
                       int timeoutMs, const std::function<bool (const WsTestClient::Message&)>& keep)
{
    client.send (type, payload);
    client.send ("PING", jsonObject ({ { "id", fence } }));
    std::vector<WsTestClient::Message> sent;
    while (auto message = client.nextMessage (timeoutMs))
    {
        if (message->type == "PONG" && (int) message->payload.getProperty ("id", -1) == fence)
            return sent;
        if (keep (*message))
            sent.push_back (*message);
    }
    return std::nullopt;
}

/** The project's and the edit history's messages. */
inline bool isProjectOrHistoryMessage (const WsTestClient::Message& message)
{
    return message.type.startsWith ("PROJECT_") || message.type.startsWith ("EDIT_");
}

/** The types of the messages, in order. */
inline std::vector<std::string> typesOf (const std::vector<WsTestClient::Message>& messages)
{
    std::vector<std::string> types;
    for (const auto& message : messages)
        types.push_back (message.type.toStdString());
    return types;
}

} // namespace quorvalen::test
