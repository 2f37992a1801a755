#include "engine/AudioEngine.h"

namespace quorvalen
{

// The engine's clip records arrive with the clip sources; until a clip is
// added there is no clip to give fades to, and the caller is told so.
bool AudioEngine::setClipTransitionFades (const juce::String&, bool, double, double, bool, double, double, int, int)
{
    return false;
}

} // namespace quorvalen
