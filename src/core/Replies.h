#pragma once

#include <juce_core/juce_core.h>
#include <initializer_list>
#include <utility>

namespace quorvalen
{

/** Where requests, jobs and timers send what the frontend should hear. The
    bridge server is the one real implementation; tests record instead. Code
    outside the app knows only this, never the server. */
class Replies
{
public:
    virtual ~Replies() = default;

    /** Sends one envelope to every authenticated client. Thread: any, but never
        while holding a lock that a request handler may take. */
    virtual void broadcast (const juce::String& type, const juce::var& payload) = 0;

    /** Broadcasts an object built from the pairs in their order, with "ok" last.
        Thread: any. */
    void broadcastResult (const char* type, std::initializer_list<std::pair<const char*, juce::var>> pairs, bool ok);

private:
    // Jobs that answer later hold a weak reference, read on the message thread,
    // where a Replies is also destroyed.
    JUCE_DECLARE_WEAK_REFERENCEABLE (Replies)
};

} // namespace quorvalen
