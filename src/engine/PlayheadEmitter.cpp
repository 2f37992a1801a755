#include "engine/PlayheadEmitter.h"

namespace quorvalen
{

PlayheadEmitter::PlayheadEmitter (AudioEngine& engineToWatch, Replies& repliesToUse, ProjectState& projectToUse)
    : engine (engineToWatch), replies (repliesToUse), project (projectToUse)
{
}

PlayheadEmitter::~PlayheadEmitter()
{
    stopTimer();
}

void PlayheadEmitter::start (int rateHz)
{
    startTimerHz (rateHz);
}

void PlayheadEmitter::stop()
{
    stopTimer();
}

void PlayheadEmitter::timerCallback()
{
    // Telemetry needs the transport and the meters; until a source reports a
    // position there is nothing to publish.
}

} // namespace quorvalen
