#pragma once

namespace quorvalen
{

/** The fade spans (timeline ms) a clip gets from the valid transitions of its
    track; derived, never stored. */
struct ClipTransitionFades
{
    bool hasFadeIn = false;
    double fadeInStartMs = 0.0;
    double fadeInEndMs = 0.0;
    bool fadeInLinear = false;
    bool hasFadeOut = false;
    double fadeOutStartMs = 0.0;
    double fadeOutEndMs = 0.0;
    bool fadeOutLinear = false;
};

} // namespace quorvalen
