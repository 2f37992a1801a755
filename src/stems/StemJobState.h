#pragma once

#include "core/JobFlags.h"

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** The one stem separation that may run: its flags and the id the frontend
    gave it, which a cancel must name. Thread: flags any, id message. */
struct StemJobState
{
    JobFlags flags;
    juce::String currentJobId;
};

} // namespace quorvalen
