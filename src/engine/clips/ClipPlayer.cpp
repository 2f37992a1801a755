#include "engine/clips/ClipPlayer.h"

#include "core/Logger.h"
#include "engine/ClipPlaybackParameters.h"

#include <juce_events/juce_events.h>

namespace quorvalen
{

bool ClipPlayer::setClipTransitionFades (const juce::String&, bool, double, double, bool, double, double, int, int)
{
    return false;
}

void ClipPlayer::setBackspinDefaults (double seconds, double speed, double curve)
{
    JUCE_ASSERT_MESSAGE_THREAD
    backspinDefaultSeconds = seconds > 0.0 ? seconds : 0.0;
    backspinDefaultSpeed = clampBackspinSpeed (speed);
    backspinDefaultCurve = clampStopCurve (curve);
    logMessage (logInfo, "engine", "setBackspinDefaults seconds=" + juce::String (backspinDefaultSeconds, 6)
                                       + " speed=" + juce::String (backspinDefaultSpeed, 6)
                                       + " curve=" + juce::String (backspinDefaultCurve, 6));
}

void ClipPlayer::setBrakeDefaults (double seconds, double curve)
{
    JUCE_ASSERT_MESSAGE_THREAD
    brakeDefaultSeconds = seconds > 0.0 ? seconds : 0.0;
    brakeDefaultCurve = clampStopCurve (curve);
    logMessage (logInfo, "engine", "setBrakeDefaults seconds=" + juce::String (brakeDefaultSeconds, 6)
                                       + " curve=" + juce::String (brakeDefaultCurve, 6));
}

} // namespace quorvalen
