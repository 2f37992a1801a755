/*
 * Builds a result message's payload and hands it to broadcast; "ok" is set last, so it overrides a
 * pair of that name.
 */
#include "core/Replies.h"

namespace quorvalen
{

void Replies::broadcastResult (const char* type, std::initializer_list<std::pair<const char*, juce::var>> pairs,
                               bool ok)
{
    auto* payload = new juce::DynamicObject();

    for (const auto& [key, value] : pairs)
        payload->setProperty (key, value);

    payload->setProperty ("ok", ok);
    broadcast (type, juce::var (payload));
}

} // namespace quorvalen
