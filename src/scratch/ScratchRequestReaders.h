#pragma once

#include "scratch/ScratchSessionController.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace quorvalen
{

/*  Readers of the SCRATCH requests and of stored scratch patterns. Silent:
    they return nothing rather than log, so each handler logs its own refusal
    once. A value that is not an object has no property. Thread: any. */

/** The property, whatever it holds (JSON null included), when the value is an object that has it. */
std::optional<juce::var> readScratchProperty (const juce::var& value, const char* key);
/** A string property that is not empty. */
std::optional<juce::String> readScratchString (const juce::var& value, const char* key);
/** A finite number (32-bit, 64-bit or floating point; never a boolean or a string), as double. */
std::optional<double> readScratchNumber (const juce::var& value, const char* key);
/** 1 or 2, when the property is a number exactly equal to one of them. */
std::optional<int> readScratchDeck (const juce::var& value, const char* key);

/** The one protocol version the SCRATCH family speaks. */
constexpr int scratchProtocolVersion = 1;

/** The payload is an object whose "protocolVersion" is a number equal to 1
    (1.0 counts; true and "1" do not). */
bool checkScratchProtocolVersion (const juce::var& payload);

/** A non-empty "sessionId" in a payload of the right protocol version. */
std::optional<juce::String> readScratchSessionId (const juce::var& payload);

/** What "SCRATCH_SESSION_OPEN" names: exactly one of the two is not empty. */
struct ScratchSessionOpenRequest
{
    juce::String clipId;
    juce::String libraryItemId;
};

/** An empty string counts as absent; exactly one of clipId and libraryItemId
    must be present. */
std::optional<ScratchSessionOpenRequest> parseScratchSessionOpen (const juce::var& payload);

/** The action's wire number, for its exact (case-sensitive) name. */
std::optional<ScratchAction> scratchControlActionFromName (const juce::String& name);

/** "SCRATCH_SESSION_CONTROL": the session, the action and the keys that
    action needs, each within its range (a seek's whole microseconds up to
    2^53 - 1, a platter move's |deltaTurns| <= 8, values 0..1, real booleans).
    A clientTimeMs that is absent, no finite number or negative leaves 0. */
std::optional<ScratchControl> parseScratchControl (const juce::var& payload);

} // namespace quorvalen
