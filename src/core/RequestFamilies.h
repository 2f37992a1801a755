#pragma once

namespace quorvalen
{
struct DispatchContext;

// The family dispatchers, each in its subsystem's handler file. Each returns
// true when the request's type belongs to its family (and it handled it).
bool dispatchMarkerMessages (DispatchContext& context);      // project/MarkerHandlers.cpp
bool dispatchAudioMessages (DispatchContext& context);       // engine/AudioHandlers.cpp
bool dispatchEditMessages (DispatchContext& context);        // project/EditHandlers.cpp
bool dispatchTransitionMessages (DispatchContext& context);  // project/TransitionHandlers.cpp

} // namespace quorvalen
