#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

constexpr int minimumPort = 1024;
constexpr int maximumPort = 65535;

/** The port from "--port N" or "--port=N" (first form found wins), or -1 after
    logging why. */
int parsePortArgument (int argc, const char* const* argv);

/** One port value; `flag` ("--port" or "--port=") names the form in warnings. */
int parsePortValue (const juce::String& flag, const std::string& value);

/** The token from "--token T" or "--token=T" (both decoded as UTF-8), else
    QUORVALEN_BRIDGE_TOKEN, else empty (authentication off). */
juce::String resolveBridgeToken (int argc, const char* const* argv);

/** Overwrites, in place, the value of every "--token T" and "--token=T" with
    '*' of the same length: any local user can read a process's command line
    (/proc/PID/cmdline), so once the token is read it must not stay there. */
void maskBridgeTokenArguments (int argc, char** argv) noexcept;

/** An environment variable's value, empty when unset; not trimmed. */
juce::String readEnvironment (const char* name);

struct InventoryContext
{
    int port = 0;
    bool tokenSet = false;
    juce::String diagnosticsDirectory;
    juce::String logDirectory;
    juce::File temporaryFolder;
    juce::File executable;
};

/** Writes the start-up description of the machine and the run to the log. */
void logSystemInventory (const InventoryContext& context);

} // namespace quorvalen
