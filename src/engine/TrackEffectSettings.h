#pragma once

namespace quorvalen
{
/** A track's static built-in effect settings: what the project stores for the
    track and what the bus graph keeps for it and pushes into its runtime. A
    plain value, any thread. Each default is the effect's own neutral setting,
    so a default-constructed value leaves a track untouched.

    The bounds are the effects' (TrackEffectParameters.h): the graph clamps
    what it stores, the project clamps what it writes. */
struct TrackEffectSettings
{
    struct Tone
    {
        float bassDb = 0.0f;
        float midDb = 0.0f;
        float trebleDb = 0.0f;
        float filter = 0.0f;  // -1 low-pass .. 0 off .. 1 high-pass
    };

    struct Saturation
    {
        float drive = 0.0f;
        float mix = 1.0f;
    };

    struct BitCrusher
    {
        float rate = 1.0f;  // 1 takes every sample, 0.01 one in a hundred
        int bits = 16;
        float boost = 0.0f;
        float mix = 0.0f;
    };

    struct Sends
    {
        float reverb = 0.0f;
        float delay = 0.0f;
    };

    Tone tone;
    float levelerAmount = 0.0f;
    float punchAmount = 0.0f;
    Saturation saturation;
    BitCrusher bitCrusher;
    Sends sends;
    float pan = 0.0f;  // -1 left .. 1 right
};

} // namespace quorvalen
