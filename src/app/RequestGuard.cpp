/*
 * Runs a dispatch inside a try block; both catch paths write an error line to the log first and
 * then broadcast the failure through one shared helper.
 */
#include "app/RequestGuard.h"

#include "core/Logger.h"
#include "core/Replies.h"

namespace quorvalen
{
namespace
{
void broadcastEngineError (Replies& replies, const juce::String& type, const juce::String& message)
{
    // `juce::var` takes a counted reference to the object, which frees it, so there is no delete
    // here.
    auto* error = new juce::DynamicObject();
    error->setProperty ("message", message);
    error->setProperty ("context", type);
    replies.broadcast ("ENGINE_ERROR", juce::var (error));
}
} // namespace

void runRequestGuarded (Replies& replies, const juce::String& type, const std::function<void()>& dispatch)
{
    try
    {
        dispatch();
    }
    catch (const std::exception& e)
    {
        // Decoded as UTF-8 so that non-ASCII text in the exception survives into the log and the
        // reply.
        const auto message = juce::String::fromUTF8 (e.what());
        logMessage (logError, "bridge", "handler threw for type=" + type + ": " + message + " \xe2\x80\x94 engine kept alive");
        broadcastEngineError (replies, type, message);
    }
    catch (...)
    {
        // A thrown value outside `std::exception` offers no text to read, so clients get a fixed
        // message.
        logMessage (logError, "bridge", "handler threw unknown exception for type=" + type + " \xe2\x80\x94 engine kept alive");
        broadcastEngineError (replies, type, "Unknown engine error");
    }
}

} // namespace quorvalen
