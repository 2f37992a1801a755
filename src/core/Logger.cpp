#include "core/Logger.h"

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>

namespace quorvalen
{
namespace
{
struct LoggerState
{
    std::mutex mutex;
    std::ofstream stream;
    bool open = false;
    int minimumLevel = logInfo;
    bool startupOnly = false;
};

LoggerState& loggerState()
{
    // Never destroyed: threads may still log while static destructors run at exit.
    static auto* state = new LoggerState();
    return *state;
}

const char* levelWord (int level)
{
    switch (level)
    {
        case logDebug: return "DEBUG";
        case logWarn:  return "WARN ";
        case logError: return "ERROR";
        default:       return "INFO ";
    }
}

const std::regex& userPathPattern()
{
    // Home folders on this system, and Windows profile paths that arrive in
    // project files written on Windows.
    // A home path starts the text or follows anything that cannot end a path
    // name (a blank, quote, bracket, "file://", "<"), so "/srv/home/x" is left alone.
    static const std::regex pattern (R"(((?:^|[^A-Za-z0-9_.\-])/home/|[A-Za-z]:[\\/]Users[\\/])[^\\/\r\n"'}>]+)",
                                     std::regex::ECMAScript | std::regex::icase);
    return pattern;
}

void writeOwnLine (LoggerState& state, const char* text)
{
    state.stream << formatLogTimestamp() << " INFO  [log] " << text << "\n";
    state.stream.flush();
}
} // namespace

std::string formatLogTimestamp()
{
    using namespace std::chrono;
    const auto sinceEpoch = system_clock::now().time_since_epoch();
    const auto totalMs = duration_cast<milliseconds> (sinceEpoch).count();
    const std::time_t seconds = static_cast<std::time_t> (totalMs / 1000);
    const int millis = static_cast<int> (totalMs % 1000);

    std::tm utc {};
    gmtime_r (&seconds, &utc);

    char text[40];
    const auto length = std::strftime (text, sizeof (text), "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf (text + length, sizeof (text) - length, ".%03dZ", millis);
    return text;
}

std::string escapeControlCharacters (const std::string& text)
{
    const auto isControl = [] (unsigned char c) { return c < 0x20 || c == 0x7f; };
    if (std::none_of (text.begin(), text.end(), [&] (char c) { return isControl ((unsigned char) c); }))
        return text;

    std::string escaped;
    escaped.reserve (text.size() + 16);
    for (const char c : text)
    {
        const auto byte = (unsigned char) c;
        if (! isControl (byte))
            escaped += c;
        else if (c == '\n')
            escaped += "\\n";
        else if (c == '\r')
            escaped += "\\r";
        else if (c == '\t')
            escaped += "\\t";
        else
        {
            static constexpr char hex[] = "0123456789abcdef";
            escaped += "\\x";
            escaped += hex[byte >> 4];
            escaped += hex[byte & 0x0f];
        }
    }
    return escaped;
}

juce::String clientText (const juce::String& text)
{
    if (text.length() <= maxClientTextLength)
        return text;
    return text.substring (0, maxClientTextLength) + juce::String::fromUTF8 ("\xe2\x80\xa6(cut)");
}

std::string scrubUserPaths (const std::string& text)
{
    if (text.find_first_of ("/\\") == std::string::npos)
        return text;  // no path separator, nothing to scrub: skip the regex

    return std::regex_replace (text, userPathPattern(), "$1<user>");
}

juce::File resolveLogDirectory (const juce::String& directory)
{
    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (directory);
    folder.createDirectory();
    return folder;
}

void initLogger (const juce::String& directory, int minimumLevel, LogFileStart start, LogFileLife life)
{
    auto& state = loggerState();
    std::lock_guard<std::mutex> lock (state.mutex);

    if (state.open)
        return;

    state.minimumLevel = minimumLevel;
    state.startupOnly = life == LogFileLife::startupOnly;

    const auto folder = resolveLogDirectory (directory);
    const auto file = folder.getChildFile ("backend.log");
    state.stream.open (file.getFullPathName().toStdString(),
                       start == LogFileStart::truncate ? (std::ios::out | std::ios::trunc) : (std::ios::out | std::ios::app));

    if (! state.stream.is_open())
    {
        std::cerr << "[log] failed to open backend.log at " << file.getFullPathName() << "\n";
        std::cerr.flush();
        return;
    }

    state.open = true;
    const auto opened = "backend logger initialised; logDir="
                        + scrubUserPaths (folder.getFullPathName().toStdString());
    writeOwnLine (state, opened.c_str());
}

void logMessage (int level, const char* tag, const juce::String& message)
{
    auto& state = loggerState();
    std::lock_guard<std::mutex> lock (state.mutex);

    const auto scrubbed = escapeControlCharacters (scrubUserPaths (message.toStdString()));
    const char* tagText = tag != nullptr ? tag : "?";

    if (level == logError)
    {
        std::cerr << formatLogTimestamp() << " ERROR [" << tagText << "] " << scrubbed << "\n";
        std::cerr.flush();
    }

    if (state.open && level >= state.minimumLevel)
    {
        state.stream << formatLogTimestamp() << ' ' << levelWord (level) << " [" << tagText << "] "
                     << scrubbed << "\n";
        state.stream.flush();
    }
}

void closeStartupDiagnostics()
{
    auto& state = loggerState();
    std::lock_guard<std::mutex> lock (state.mutex);

    if (! state.open || ! state.startupOnly)
        return;

    writeOwnLine (state, "startup complete; closing always-on diagnostics log "
                         "(enable Preferences > Developer > diagnostic logging for full session logs)");
    state.stream.close();
    state.open = false;
}

void shutdownLogger()
{
    auto& state = loggerState();
    std::lock_guard<std::mutex> lock (state.mutex);

    if (! state.open)
        return;

    writeOwnLine (state, "backend logger shutdown");
    state.stream.close();
    state.open = false;
}

} // namespace quorvalen
