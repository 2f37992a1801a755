#pragma once

#include "engine/JackTestSupport.h"
#include "support/BackendProcess.h"
#include "support/Json.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

namespace quorvalen::test
{

/** A test with the real backend playing into the run's JACK server, heard
    through a capture client of the test's own. A derived SetUp calls this
    SetUp first (it skips without a JACK server) and, once its files are
    ready, startBackend; TearDown stops the backend, expecting a clean exit,
    and deletes `media`. */
class BackendOnJackTest : public testing::Test
{
protected:
    using Message = WsTestClient::Message;

    // Long enough for a loaded machine running the suite in parallel under the sanitizers.
    static constexpr int replyTimeoutMs = 10000;

    explicit BackendOnJackTest (const std::string& outputName)
        : output (FakeJackOutput::uniqueName (outputName), 1 << 20)
    {
    }

    void SetUp() override
    {
        if (BackendProcess::jackServerName().empty())
            GTEST_SKIP() << "no JACK server configured for this run";
        ASSERT_TRUE (output.isOpen());
    }

    void TearDown() override
    {
        if (backend != nullptr)
        {
            EXPECT_EQ (backend->stop(), 0) << backend->stderrText();
            backend.reset();
        }
        if (media != juce::File())
            media.deleteRecursively();
    }

    /** Starts the backend on the capture client's output, connects and
        authenticates; fails the test unless the device is ready. */
    void startBackend (BackendOptions options = {})
    {
        options.environment["QUORVALEN_OUTPUT_DEVICE_TYPE"] = "JACK";
        options.environment["QUORVALEN_OUTPUT_DEVICE_NAME"] = output.name();
        backend = std::make_unique<BackendProcess> (std::move (options));
        ASSERT_TRUE (backend->waitUntilRunning());
        ASSERT_TRUE (client.connect (backend->port()));
        client.send ("AUTH", jsonObject ({ { "token", "test-token" } }));
        const auto status = nextOf ("ENGINE_AUDIO_STATUS");
        ASSERT_TRUE (status.has_value());
        ASSERT_EQ (status->payload["state"].toString(), "ready") << backend->logText();
    }

    /** Reads until a message of the type (any, when empty) that `accept`
        takes; everything read on the way is kept in `received`. */
    std::optional<Message> nextOf (const juce::String& type, const std::function<bool (const Message&)>& accept = {},
                                   int timeoutMs = replyTimeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
        for (auto left = std::chrono::milliseconds (timeoutMs); left.count() > 0;
             left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()))
        {
            auto message = client.nextMessage ((int) left.count());
            if (! message)
                break;
            received.push_back (*message);
            if ((type.isEmpty() || message->type == type) && (! accept || accept (*message)))
                return message;
        }
        return std::nullopt;
    }

    FakeJackOutput output;
    std::unique_ptr<BackendProcess> backend;
    WsTestClient client;
    std::vector<Message> received;
    juce::File media;
};

} // namespace quorvalen::test
