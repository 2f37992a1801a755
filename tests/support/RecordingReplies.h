#pragma once

#include "core/Replies.h"

#include <mutex>
#include <utility>
#include <vector>

namespace quorvalen::test
{

/** One broadcast as it was sent. */
struct Sent
{
    juce::String type;
    juce::var payload;
};

/** Keeps every broadcast, from any thread. Each payload is copied deeply as it
    arrives, as the bridge serialises it at once: a sender may reuse and
    overwrite its payload object for the next message. */
class RecordingReplies : public Replies
{
public:
    void broadcast (const juce::String& type, const juce::var& payload) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        sent.push_back ({ type, payload.clone() });
    }

    /** Everything sent since the last take, in order. */
    std::vector<Sent> take()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return std::exchange (sent, {});
    }

private:
    std::mutex mutex;
    std::vector<Sent> sent;
};

} // namespace quorvalen::test
