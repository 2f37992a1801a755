/*
 * Reads the port and the bridge token from the command line, masks the token there and logs a
 * description of the machine and the run. Port failures become a log line and -1: parseWholeInt()
 * throws, and parsePortValue() turns the exception into a warning. The token is read and masked by
 * separate functions, so resolveBridgeToken() has to run before maskBridgeTokenArguments(), or it
 * would return asterisks.
 */
#include "core/CommandLine.h"

#include "core/Logger.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quorvalen
{
namespace
{
// Reads "[1024, 65535]" in the messages. It is built during static initialisation, so other files'
// static initialisers must not rely on it.
const juce::String portRange = "[" + juce::String (minimumPort) + ", " + juce::String (maximumPort) + "]";

// std::stoi's rules (leading blanks, optional sign, base 10) with the whole value
// consumed; the texts name the failure the way the log has always named it.
int parseWholeInt (const std::string& value)
{
    std::size_t consumed = 0;
    int number = 0;

    try
    {
        number = std::stoi (value, &consumed, 10);
    }
    catch (const std::invalid_argument&)
    {
        throw std::runtime_error ("invalid stoi argument");
    }
    catch (const std::out_of_range&)
    {
        throw std::runtime_error ("stoi argument out of range");
    }

    // std::stoi stops quietly at the first character it cannot use: "8080x" gives 8080 with 4 of 5
    // characters consumed, and is refused here. A trailing blank is refused too, a leading one is
    // not.
    if (consumed != value.size())
        throw std::runtime_error ("trailing characters");

    return number;
}

juce::String gigabytesFree (const juce::File& location)
{
    const auto freeBytes = location.getBytesFreeOnVolume();
    const auto totalBytes = location.getVolumeTotalSize();
    // Decimal gigabytes with one digit: 53687091200 bytes become "53.7". A size of zero or less is
    // shown as "?".
    const auto asGigabytes = [] (juce::int64 bytes)
    { return bytes > 0 ? juce::String ((double) bytes / 1e9, 1) : juce::String ("?"); };
    return asGigabytes (freeBytes) + " / " + asGigabytes (totalBytes);
}

juce::String cpuFeatures()
{
    using S = juce::SystemStats;
    const std::pair<bool, const char*> features[] = {
        { S::hasSSE(), "SSE" },       { S::hasSSE2(), "SSE2" },     { S::hasSSE3(), "SSE3" },
        { S::hasSSSE3(), "SSSE3" },   { S::hasSSE41(), "SSE4.1" },  { S::hasSSE42(), "SSE4.2" },
        { S::hasAVX(), "AVX" },       { S::hasAVX2(), "AVX2" },     { S::hasAVX512F(), "AVX512F" },
        { S::hasFMA3(), "FMA3" },
    };

    juce::String text ("CPU features:");
    for (const auto& [present, name] : features)
        if (present)
            text << " " << name;
    return text;
}
} // namespace

juce::String readEnvironment (const char* name)
{
    const char* value = std::getenv (name);
    // An unset variable and one set to nothing look the same to the caller.
    return value != nullptr ? juce::String::fromUTF8 (value) : juce::String();
}

int parsePortValue (const juce::String& flag, const std::string& value)
{
    if (value.empty())
    {
        logMessage (logWarn, "main", "empty port value from " + flag);
        return -1;
    }

    int port = 0;
    try
    {
        port = parseWholeInt (value);
    }
    catch (const std::exception& e)
    {
        logMessage (logWarn, "main", "invalid port from " + flag + " (" + juce::String::fromUTF8 (value.c_str())
                                         + "): " + e.what());
        return -1;
    }

    // Both limits are allowed: 1024 passes, 1023 does not. A number such as 70000 fits an int and
    // is refused here, while 99999999999 already fails in parseWholeInt().
    if (port < minimumPort || port > maximumPort)
    {
        logMessage (logWarn, "main", "port " + juce::String (port) + " from " + flag + " outside " + portRange);
        return -1;
    }

    return port;
}

int parsePortArgument (int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument (argv[i]);

        // The first form that carries a value decides: if that value is bad, the result is -1 and
        // later arguments are not tried. A "--port" at the very end has no value and falls through
        // to the error below.
        if (argument == "--port" && i + 1 < argc)
            return parsePortValue ("--port", argv[i + 1]);

        // The prefix is 7 characters long, so a bare "--port=" does not match and the search goes
        // on.
        if (argument.size() > 7 && argument.rfind ("--port=", 0) == 0)
            return parsePortValue ("--port=", argument.substr (7));
    }

    logMessage (logError, "main", "missing required --port <N> argument (range " + portRange + "); refusing to start");
    return -1;
}

juce::String resolveBridgeToken (int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument (argv[i]);

        // The next argument is taken as it stands, so an explicitly empty one returns an empty
        // token without consulting the environment. A bare "--token=" is passed over below
        // instead, and the search continues.
        if (argument == "--token" && i + 1 < argc)
            return juce::String::fromUTF8 (argv[i + 1]);

        if (argument.size() > 8 && argument.rfind ("--token=", 0) == 0)
            return juce::String::fromUTF8 (argument.c_str() + 8);
    }

    return readEnvironment ("QUORVALEN_BRIDGE_TOKEN");
}

// Writes into the argument strings themselves, so they must be writable; copies made earlier keep
// the token. It goes through all the arguments, although resolveBridgeToken() stops at its first
// match.
void maskBridgeTokenArguments (int argc, char** argv) noexcept
{
    const auto mask = [] (char* text)
    {
        for (; *text != '\0'; ++text)
            *text = '*';
    };

    for (int i = 1; i < argc; ++i)
    {
        // The increment steps over the masked value, so it is not examined as a flag itself:
        // "--token abc" becomes "--token ***".
        if (std::strcmp (argv[i], "--token") == 0 && i + 1 < argc)
            mask (argv[++i]);
        else if (std::strncmp (argv[i], "--token=", 8) == 0)
            mask (argv[i] + 8);
    }
}

void logSystemInventory (const InventoryContext& context)
{
    using S = juce::SystemStats;

    logMessage (logInfo, "sys", "JUCE " + S::getJUCEVersion() + " | OS " + S::getOperatingSystemName()
                                    + (S::isOperatingSystem64Bit() ? " (64-bit)" : " (32-bit)"));
    logMessage (logInfo, "sys", "CPU " + S::getCpuModel() + " [" + S::getCpuVendor() + "] "
                                    + juce::String (S::getNumCpus()) + " logical / "
                                    + juce::String (S::getNumPhysicalCpus()) + " physical @ "
                                    + juce::String (S::getCpuSpeedInMegahertz()) + " MHz | RAM "
                                    + juce::String (S::getMemorySizeInMegabytes()) + " MB");
    logMessage (logInfo, "sys", cpuFeatures());
    logMessage (logInfo, "sys", "Locale " + S::getUserLanguage() + "-" + S::getUserRegion());

    const auto installFolder = context.executable.getParentDirectory();
    logMessage (logInfo, "sys", "Disk temp '" + context.temporaryFolder.getFullPathName() + "' free "
                                    + gigabytesFree (context.temporaryFolder) + " GB | install '"
                                    + installFolder.getFullPathName() + "' free " + gigabytesFree (installFolder)
                                    + " GB");

    // Only whether a token is set goes to the log, not its text.
    logMessage (logInfo, "main", "port=" + juce::String (context.port)
                                     + " token=" + (context.tokenSet ? "set" : "unset")
                                     + " diagDir=" + (context.diagnosticsDirectory.isEmpty() ? juce::String ("(none)") : context.diagnosticsDirectory)
                                     + " logDir=" + (context.logDirectory.isEmpty() ? juce::String ("(off)") : context.logDirectory));
    logMessage (logInfo, "main", "exe=" + context.executable.getFullPathName()
                                     + " cwd=" + juce::File::getCurrentWorkingDirectory().getFullPathName());
}

} // namespace quorvalen
