#include "core/Logger.h"

#include "core/CrashReport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <regex>
#include <string_view>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace quorvalen
{
namespace
{
//==============================================================================
// Lines go from the caller to the file in two steps. The caller formats the
// line and, under the logger's mutex (which fixes the order of lines), copies
// it into a ring of bytes and moves `queued` on. The writer thread takes what
// is queued in one batch, writes it with one writev(2) and moves `written` on.
//
// The ring is a fixed array outside the heap, so the fatal-signal handler can
// write what is queued without locking or allocating (writePendingLogLines).
// Positions count bytes since the process started and never wrap; a position
// p lives at ring[p % capacity]. Always: written <= claimed <= queued and
// queued - written <= capacity. Bytes below `queued` are complete lines and do
// not change until `written` has passed them, so anything in [claimed, queued)
// can be read by any thread at any time.
//
// `claimed` says who writes which bytes: the writer moves it from `written` to
// the end of its batch with a compare-and-swap before writing, the crash
// handler moves it to `queued` with one too. Whoever moved it owns the bytes up
// to it; once the handler has moved it, the writer's next swap fails and it
// writes nothing more.
constexpr std::size_t pendingCapacity = std::size_t (1) << 20;

// The writer looks for queued lines this often; a caller wakes it sooner only
// when a quarter of the ring is in use. Waking it for every line would cost
// each request a thread switch (a crash still gets every queued line through
// the handler, a shut-down through the final drain).
constexpr auto writerPeriod = std::chrono::milliseconds (10);
constexpr std::size_t wakeWriterAboveBytes = pendingCapacity / 4;

struct PendingLines
{
    char ring[pendingCapacity];
    std::atomic<std::uint64_t> queued { 0 };
    std::atomic<std::uint64_t> claimed { 0 };
    std::atomic<std::uint64_t> written { 0 };
    std::atomic<int> fd { -1 };
    std::atomic<pid_t> writerThreadId { 0 };
};

static_assert (std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free
                   && std::atomic<pid_t>::is_always_lock_free,
               "the crash handler reads these without locks");

// Constant-initialised: there before any constructor runs, never destroyed.
PendingLines pending;

struct LoggerState
{
    std::mutex lifecycle;  // initLogger and the two closers, one at a time

    std::mutex mutex;  // order of lines; everything below
    std::condition_variable work;      // the writer waits here for lines
    std::condition_variable progress;  // callers wait here for room, closers for the last batch
    std::atomic<bool> open { false };
    std::atomic<int> minimumLevel { logInfo };
    bool startupOnly = false;
    bool writerIdle = false;
    bool stopping = false;
    bool exiting = false;         // exit() has begun: callers wait for their line
    bool holdingForLongLine = false;
    std::thread writer;

    std::int64_t cachedSecond = -1;  // the second that secondText spells
    char secondText[32] = {};
    std::size_t secondLength = 0;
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

bool isControl (unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

std::int64_t millisecondsSinceEpoch()
{
    using namespace std::chrono;
    return duration_cast<milliseconds> (system_clock::now().time_since_epoch()).count();
}

/** "%Y-%m-%dT%H:%M:%S" of the second, into text (at least 32 bytes). */
std::size_t formatSecond (std::int64_t seconds, char* text)
{
    const auto asTime = static_cast<std::time_t> (seconds);
    std::tm utc {};
    gmtime_r (&asTime, &utc);
    return std::strftime (text, 32, "%Y-%m-%dT%H:%M:%S", &utc);
}

/** ".mmmZ" into text (5 bytes). */
constexpr std::size_t millisecondsLength = 5;

void writeMilliseconds (char* text, int millis)
{
    text[0] = '.';
    text[1] = (char) ('0' + millis / 100);
    text[2] = (char) ('0' + millis / 10 % 10);
    text[3] = (char) ('0' + millis % 10);
    text[4] = 'Z';
}

/** Puts the current time, as formatLogTimestamp spells it, over the first
    timestampLength characters of line; the text of the second is kept
    between calls. Caller holds the logger's mutex. */
constexpr std::size_t timestampLength = 24;  // "2026-01-01T00:00:00.000Z"

void stampLine (LoggerState& state, std::string& line)
{
    const auto totalMs = millisecondsSinceEpoch();
    const auto seconds = totalMs / 1000;
    if (seconds != state.cachedSecond)
    {
        state.secondLength = formatSecond (seconds, state.secondText);
        state.cachedSecond = seconds;
    }
    const auto millis = (int) (totalMs % 1000);

    if (state.secondLength + millisecondsLength == timestampLength)
    {
        std::memcpy (line.data(), state.secondText, state.secondLength);
        writeMilliseconds (line.data() + state.secondLength, millis);
        return;
    }

    char timestamp[40];  // a year of other than four digits
    std::memcpy (timestamp, state.secondText, state.secondLength);
    writeMilliseconds (timestamp + state.secondLength, millis);
    line.replace (0, timestampLength, timestamp, state.secondLength + millisecondsLength);
}

/** Writes ring bytes [from, to) to fd, going on after short writes. Only
    writev(2) and the ring: async-signal-safe. */
void writeRange (int fd, std::uint64_t from, std::uint64_t to) noexcept
{
    while (from < to)
    {
        const auto offset = (std::size_t) (from % pendingCapacity);
        const auto total = (std::size_t) (to - from);
        const auto first = std::min (total, pendingCapacity - offset);
        iovec parts[2] = { { pending.ring + offset, first }, { pending.ring, total - first } };

        const auto n = ::writev (fd, parts, total > first ? 2 : 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // a full disk or a broken file: these lines are lost, as with any failed write
        from += (std::uint64_t) n;
    }
}

void writeWhole (int fd, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const auto n = ::write (fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= (std::size_t) n;
    }
}

void copyIntoRing (std::uint64_t position, const std::string& line)
{
    const auto offset = (std::size_t) (position % pendingCapacity);
    const auto first = std::min (line.size(), pendingCapacity - offset);
    std::memcpy (pending.ring + offset, line.data(), first);
    std::memcpy (pending.ring, line.data() + first, line.size() - first);
}

/** Queues one complete line for the file, in the order of calls. A line that
    finds the ring full waits for the writer to make room; a line longer than
    the whole ring waits until everything before it is written and is written
    here. The line is stamped once it has its place, so timestamps never go
    backwards down the file. Caller holds the mutex (through lock). */
void queueLine (LoggerState& state, std::unique_lock<std::mutex>& lock, std::string& line)
{
    const auto roomFor = [] (std::size_t size)
    { return pendingCapacity - (std::size_t) (pending.queued.load() - pending.written.load()) >= size; };

    if (line.size() <= pendingCapacity)
    {
        state.progress.wait (lock, [&] { return ! state.open || (! state.holdingForLongLine && roomFor (line.size())); });
        if (! state.open)
            return;

        stampLine (state, line);
        const auto start = pending.queued.load (std::memory_order_relaxed);
        copyIntoRing (start, line);
        pending.queued.store (start + line.size(), std::memory_order_release);

        const auto inUse = (std::size_t) (pending.queued.load() - pending.written.load());
        if (state.writerIdle && (state.exiting || inUse > wakeWriterAboveBytes))
        {
            state.writerIdle = false;
            state.work.notify_one();
        }

        if (state.exiting)
            state.progress.wait_for (lock, std::chrono::seconds (2),
                                     [&] { return pending.written.load() >= start + line.size(); });
        return;
    }

    state.progress.wait (lock, [&] { return ! state.open || ! state.holdingForLongLine; });
    state.holdingForLongLine = true;
    state.progress.wait (lock, [&] { return ! state.open || pending.written.load() == pending.queued.load(); });
    if (state.open)
    {
        stampLine (state, line);
        writeWhole (pending.fd.load(), line.data(), line.size());
    }
    state.holdingForLongLine = false;
    state.progress.notify_all();
}

void runWriter()
{
    // std::thread starts inside the C++ runtime, past the executable's
    // thread-start wrapper: the crash stack is installed here.
    installCrashStackForThisThread();
    juce::Thread::setCurrentThreadName ("log-writer");
    pending.writerThreadId.store ((pid_t) ::syscall (SYS_gettid));

    auto& state = loggerState();
    std::unique_lock<std::mutex> lock (state.mutex);

    for (;;)
    {
        auto start = pending.written.load();
        const auto end = pending.queued.load();

        if (start == end || ! pending.claimed.compare_exchange_strong (start, end))
        {
            // Nothing queued, or the crash handler has taken the file.
            if (state.stopping)
                break;
            state.writerIdle = true;
            state.work.wait_for (lock, writerPeriod);
            state.writerIdle = false;
            continue;
        }

        lock.unlock();
        writeRange (pending.fd.load(), start, end);
        lock.lock();
        pending.written.store (end, std::memory_order_release);
        state.progress.notify_all();
    }

    pending.writerThreadId.store (0);
}

/** Starts the writer with every signal blocked but the faults: termination
    signals belong to the watcher thread, and the writer starts before the
    main thread blocks them. */
bool startWriter (LoggerState& state)
{
    sigset_t blocked;
    sigfillset (&blocked);
    for (const int fault : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT })
        sigdelset (&blocked, fault);

    sigset_t previous;
    pthread_sigmask (SIG_BLOCK, &blocked, &previous);
    bool started = true;
    try
    {
        state.writer = std::thread (runWriter);
    }
    catch (const std::system_error&)
    {
        started = false;
    }
    pthread_sigmask (SIG_SETMASK, &previous, nullptr);
    return started;
}

/** At exit without shutdownLogger (an early return from start-up): what is
    queued reaches the file, and lines logged from here on are written before
    their call returns. */
void drainAtExit()
{
    auto& state = loggerState();
    std::unique_lock<std::mutex> lock (state.mutex);
    state.exiting = true;
    if (state.open)
        state.progress.wait_for (lock, std::chrono::seconds (2),
                                 [] { return pending.written.load() == pending.queued.load(); });
}

std::string ownLine (const char* text)
{
    std::string line (timestampLength, ' ');
    line += " INFO  [log] ";
    line += text;
    line += '\n';
    return line;
}

/** Writes the closing line, lets the writer write everything and end, and
    closes the file. */
void closeLog (const char* closingLine, bool onlyStartupLog)
{
    auto& state = loggerState();
    std::lock_guard<std::mutex> lifecycle (state.lifecycle);

    std::thread writer;
    {
        std::unique_lock<std::mutex> lock (state.mutex);
        if (! state.open || (onlyStartupLog && ! state.startupOnly))
            return;

        auto line = ownLine (closingLine);
        queueLine (state, lock, line);
        state.open = false;
        state.stopping = true;
        writer = std::move (state.writer);
        state.work.notify_one();
        state.progress.notify_all();
    }

    writer.join();

    std::lock_guard<std::mutex> lock (state.mutex);
    state.stopping = false;
    state.writerIdle = false;
    ::close (pending.fd.exchange (-1));
}
} // namespace

std::string formatLogTimestamp()
{
    const auto totalMs = millisecondsSinceEpoch();
    char text[40];
    const auto length = formatSecond (totalMs / 1000, text);
    writeMilliseconds (text + length, (int) (totalMs % 1000));
    return std::string (text, length + millisecondsLength);
}

std::string escapeControlCharacters (std::string text)
{
    if (std::none_of (text.begin(), text.end(), [] (char c) { return isControl ((unsigned char) c); }))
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

std::string scrubUserPaths (std::string text)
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
    std::lock_guard<std::mutex> lifecycle (state.lifecycle);

    {
        std::lock_guard<std::mutex> lock (state.mutex);
        if (state.open)
            return;
        state.minimumLevel = minimumLevel;
        state.startupOnly = life == LogFileLife::startupOnly;
    }

    const auto folder = resolveLogDirectory (directory);
    const auto file = folder.getChildFile ("backend.log");
    // Appending: the writer and the crash handler may both write, each at the end.
    const int fd = ::open (file.getFullPathName().toRawUTF8(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (start == LogFileStart::truncate ? O_TRUNC : 0),
                           0666);

    if (fd < 0)
    {
        std::cerr << "[log] failed to open backend.log at " << file.getFullPathName() << "\n";
        std::cerr.flush();
        return;
    }

    pending.fd.store (fd);
    if (! startWriter (state))
    {
        ::close (pending.fd.exchange (-1));
        std::cerr << "[log] failed to start the log writer for " << file.getFullPathName() << "\n";
        std::cerr.flush();
        return;
    }

    static std::once_flag exitHook;
    std::call_once (exitHook, [] { std::atexit (drainAtExit); });

    std::unique_lock<std::mutex> lock (state.mutex);
    state.open = true;
    const auto opened = "backend logger initialised; logDir="
                        + scrubUserPaths (folder.getFullPathName().toStdString());
    auto line = ownLine (opened.c_str());
    queueLine (state, lock, line);
}

bool isLogged (int level) noexcept
{
    auto& state = loggerState();
    const bool toFile = state.open.load (std::memory_order_relaxed)
                        && level >= state.minimumLevel.load (std::memory_order_relaxed);
    return toFile || level == logError;
}

void logMessage (int level, const char* tag, const juce::String& message)
{
    if (! isLogged (level))
        return;
    auto& state = loggerState();

    // Formatted here, outside the lock, with room for the timestamp: that is
    // taken under the lock, for the file once the line has its place in the
    // queue (queueLine).
    std::string line (timestampLength, ' ');
    line += ' ';
    line += levelWord (level);
    line += " [";
    line += tag != nullptr ? tag : "?";
    line += "] ";

    const std::string_view text (message.toRawUTF8(), message.getNumBytesAsUTF8());
    const bool plain = text.find_first_of ("/\\") == std::string_view::npos
                       && std::none_of (text.begin(), text.end(), [] (char c) { return isControl ((unsigned char) c); });
    if (plain)
        line += text;
    else
        line += escapeControlCharacters (scrubUserPaths (std::string (text)));
    line += '\n';

    std::unique_lock<std::mutex> lock (state.mutex);

    if (level == logError)
    {
        stampLine (state, line);
        std::cerr << line;
        std::cerr.flush();
    }

    if (state.open && level >= state.minimumLevel)
        queueLine (state, lock, line);
}

void waitUntilLogWritten()
{
    auto& state = loggerState();
    std::unique_lock<std::mutex> lock (state.mutex);
    const auto end = pending.queued.load();
    state.work.notify_one();
    state.progress.wait (lock, [&] { return ! state.open || pending.written.load() >= end; });
}

void closeStartupDiagnostics()
{
    closeLog ("startup complete; closing always-on diagnostics log "
              "(enable Preferences > Developer > diagnostic logging for full session logs)",
              true);
}

void shutdownLogger()
{
    closeLog ("backend logger shutdown", false);
}

void writePendingLogLines() noexcept
{
    const int fd = pending.fd.load();
    if (fd < 0)
        return;

    // Take every complete line not yet taken by the writer.
    auto taken = pending.claimed.load();
    auto end = pending.queued.load();
    while (taken < end && ! pending.claimed.compare_exchange_weak (taken, end))
        end = pending.queued.load();

    if (pending.writerThreadId.load() == (pid_t) ::syscall (SYS_gettid))
    {
        // The writer itself crashed, perhaps inside its writev: its batch is
        // written again from its start, which may repeat part of a line.
        writeRange (fd, pending.written.load(), end);
        return;
    }

    // The writer's batch in flight comes first in the file: give it a moment.
    const timespec pause { 0, 1000 * 1000 };
    for (int i = 0; i < 200 && pending.written.load() < taken; ++i)
        ::nanosleep (&pause, nullptr);

    writeRange (fd, std::max (taken, pending.written.load()), end);
}

} // namespace quorvalen
