/*
 * Filters audio in place through a chain of second-order sections, and sets up the sections'
 * coefficients. runBiquadCascade turns the run-time count into a template argument and takes the
 * mono path when the right channel is null. Both kernels load coefficients and states from the
 * sections, filter the whole block, then write the states back so that the next block continues
 * without a break.
 */
#include "BiquadStage.h"

#include "TrackVectorMath.h"

#include <cmath>
#include <initializer_list>

namespace quorvalen
{
namespace
{
// The active sections are copied into locals of a compile-time count so the
// unrolled cascade keeps coefficients and states close; running every section
// per sample (rather than section by section) lets the independent recursions
// of the sections overlap.
template <int numStages>
void runCascadeStereo (BiquadStage* const* active, float* left, float* right, int numSamples) noexcept
{
    // Left and right share one vector (lanes 0 and 1), so each section costs
    // one set of vector operations for both channels.
    vec::Float4 b0[numStages], b1[numStages], b2[numStages], a1[numStages], a2[numStages];
    vec::Float4 s1[numStages], s2[numStages];

    for (int k = 0; k < numStages; ++k)
    {
        b0[k] = vec::splat (active[k]->b0); b1[k] = vec::splat (active[k]->b1); b2[k] = vec::splat (active[k]->b2);
        a1[k] = vec::splat (active[k]->a1); a2[k] = vec::splat (active[k]->a2);
        // Lanes 2 and 3 are padding and start at zero; their results are not read.
        s1[k] = vec::Float4 { active[k]->s1[0], active[k]->s1[1], 0.0f, 0.0f };
        s2[k] = vec::Float4 { active[k]->s2[0], active[k]->s2[1], 0.0f, 0.0f };
    }

    for (int i = 0; i < numSamples; ++i)
    {
        vec::Float4 x { left[i], right[i], 0.0f, 0.0f };

        for (int k = 0; k < numStages; ++k)
        {
            const auto y = b0[k] * x + s1[k];
            // The order matters: y needs the old s1, and s1 takes the old s2 before the next line
            // overwrites it.
            s1[k] = b1[k] * x - a1[k] * y + s2[k];
            s2[k] = b2[k] * x - a2[k] * y;
            // The output of one section is the input of the next, all within the same sample.
            x = y;
        }

        left[i] = x[0];
        right[i] = x[1];
    }

    // Only the states go back, as the coefficients were not changed.
    for (int k = 0; k < numStages; ++k)
    {
        active[k]->s1[0] = s1[k][0]; active[k]->s1[1] = s1[k][1];
        active[k]->s2[0] = s2[k][0]; active[k]->s2[1] = s2[k][1];
    }
}

// Uses state 0 of each section and leaves the second channel's state as it was.
template <int numStages>
void runCascadeMono (BiquadStage* const* active, float* samples, int numSamples) noexcept
{
    float b0[numStages], b1[numStages], b2[numStages], a1[numStages], a2[numStages];
    float s1[numStages], s2[numStages];

    for (int k = 0; k < numStages; ++k)
    {
        b0[k] = active[k]->b0; b1[k] = active[k]->b1; b2[k] = active[k]->b2;
        a1[k] = active[k]->a1; a2[k] = active[k]->a2;
        s1[k] = active[k]->s1[0]; s2[k] = active[k]->s2[0];
    }

    for (int i = 0; i < numSamples; ++i)
    {
        float x = samples[i];

        for (int k = 0; k < numStages; ++k)
        {
            const float y = b0[k] * x + s1[k];
            s1[k] = b1[k] * x - a1[k] * y + s2[k];
            s2[k] = b2[k] * x - a2[k] * y;
            x = y;
        }

        samples[i] = x;
    }

    for (int k = 0; k < numStages; ++k)
    {
        active[k]->s1[0] = s1[k];
        active[k]->s2[0] = s2[k];
    }
}

template <int numStages>
void runCascade (BiquadStage* const* active, float* left, float* right, int numSamples) noexcept
{
    if (right != nullptr)
        runCascadeStereo<numStages> (active, left, right, numSamples);
    else
        runCascadeMono<numStages> (active, left, numSamples);
}
} // namespace

void runBiquadCascade (BiquadStage* const* sections, int count, float* left, float* right, int numSamples) noexcept
{
    switch (count)
    {
        case 1: runCascade<1> (sections, left, right, numSamples); break;
        case 2: runCascade<2> (sections, left, right, numSamples); break;
        case 3: runCascade<3> (sections, left, right, numSamples); break;
        case 4: runCascade<4> (sections, left, right, numSamples); break;
        case 5: runCascade<5> (sections, left, right, numSamples); break;
        case 6: runCascade<6> (sections, left, right, numSamples); break;
        case 7: runCascade<7> (sections, left, right, numSamples); break;
        // A count of 0 or above 7 leaves the samples untouched.
        default: break;
    }
}

//==============================================================================
void BiquadStage::setCoefficients (double nb0, double nb1, double nb2, double na0, double na1, double na2) noexcept
{
    // An infinite a0 has to be caught here: finite values divided by it give 0, which the finite
    // test below accepts, and the section would fall silent.
    if (! std::isfinite (na0) || std::abs (na0) < 1.0e-12)
    {
        setIdentity();
        return;
    }

    b0 = (float) (nb0 / na0);
    b1 = (float) (nb1 / na0);
    b2 = (float) (nb2 / na0);
    a1 = (float) (na1 / na0);
    a2 = (float) (na2 / na0);

    // Checked after narrowing, because a finite double such as 1e39 is beyond the range of a
    // float.
    for (const float c : { b0, b1, b2, a1, a2 })
        if (! std::isfinite (c))
            return setIdentity();
}

void BiquadStage::setIdentity() noexcept
{
    // With these values y = x + s1, and s2 moves into s1. A leftover state is therefore added to
    // the next two outputs and is then gone, which is why an identity that has state must still
    // run.
    b0 = 1.0f;
    b1 = b2 = a1 = a2 = 0.0f;
}

bool BiquadStage::hasState() const noexcept
{
    // The comparison with zero is exact, so a decaying tail counts as state however faint it is,
    // and one channel is enough.
    return s1[0] != 0.0f || s2[0] != 0.0f || s1[1] != 0.0f || s2[1] != 0.0f;
}

void BiquadStage::clearState() noexcept
{
    s1[0] = s1[1] = s2[0] = s2[1] = 0.0f;
}

} // namespace quorvalen
