#include "core/CrashReport.h"

#include "core/Logger.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

namespace quorvalen
{
namespace
{
// Everything the signal handler touches is prepared at installation: at crash
// time the heap, locks and stdio may be in any state, so the handler only uses
// these buffers, the stack and async-signal-safe system calls.
char reportPath[1024] = {};
std::atomic<const char*> crashPhase { nullptr };
// The executable's own static TLS: reading it in the handler calls nothing.
__attribute__ ((tls_model ("initial-exec"))) thread_local const CrashNote* activeCrashNote = nullptr;
__attribute__ ((tls_model ("initial-exec"))) thread_local bool backendThread = false;
std::atomic<const CrashNote*> foreignThreadNote { nullptr };

constexpr int caughtSignals[] = { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT };
constexpr std::size_t caughtSignalCount = sizeof (caughtSignals) / sizeof (caughtSignals[0]);
// What was installed before: a sanitizer's handler in sanitised builds.
struct sigaction previousActions[caughtSignalCount] = {};

// A stack overflow leaves no stack to run the handler on, so every thread gets
// an alternate one: the main thread at installation, every other thread as it
// starts (see __wrap_pthread_create below).
constexpr std::size_t alternateStackBytes = 64 * 1024;
std::atomic<bool> handlerInstalled { false };
pthread_key_t alternateStackKey;
pthread_once_t alternateStackKeyOnce = PTHREAD_ONCE_INIT;

void releaseAlternateStack (void* stack)
{
    stack_t current {};
    if (::sigaltstack (nullptr, &current) == 0 && current.ss_sp == stack)
    {
        stack_t disabled {};
        disabled.ss_flags = SS_DISABLE;
        ::sigaltstack (&disabled, nullptr);
    }
    ::munmap (stack, alternateStackBytes);
}

void createAlternateStackKey()
{
    ::pthread_key_create (&alternateStackKey, releaseAlternateStack);
}

/** Fixed-capacity text builder over a stack buffer; silently stops when full. */
struct ReportText
{
    char data[4096];
    std::size_t length = 0;

    void append (const char* text)
    {
        while (*text != '\0' && length < sizeof (data))
            data[length++] = *text++;
    }

    void appendHex (unsigned long long value, int minimumDigits)
    {
        char digits[16];
        int count = 0;
        do
        {
            digits[count++] = "0123456789ABCDEF"[value & 0xf];
            value >>= 4;
        } while (value != 0 && count < 16);

        for (int pad = count; pad < minimumDigits; ++pad)
            append ("0");
        while (count > 0)
        {
            const char one[2] = { digits[--count], '\0' };
            append (one);
        }
    }

    void appendDecimal (unsigned long long value)
    {
        char digits[24];
        int count = 0;
        do
        {
            digits[count++] = (char) ('0' + value % 10);
            value /= 10;
        } while (value != 0);

        while (count > 0)
        {
            const char one[2] = { digits[--count], '\0' };
            append (one);
        }
    }
};

unsigned long long parseHex (const char*& cursor, const char* end)
{
    unsigned long long value = 0;
    for (; cursor < end; ++cursor)
    {
        const char c = *cursor;
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else break;
        value = (value << 4) | (unsigned long long) digit;
    }
    return value;
}

/** Finds the mapped file that holds `address` by reading /proc/self/maps with
    plain read(2): the loader's own look-up takes locks a crash may hold. */
bool findModule (unsigned long long address, char* name, std::size_t capacity)
{
    const int fd = ::open ("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;

    char line[1024];
    std::size_t used = 0;
    bool found = false;

    for (;;)
    {
        const auto got = ::read (fd, line + used, sizeof (line) - 1 - used);
        if (got <= 0)
            break;
        used += (std::size_t) got;

        char* newline;
        while (! found && (newline = (char*) std::memchr (line, '\n', used)) != nullptr)
        {
            const char* cursor = line;
            const auto low = parseHex (cursor, newline);
            ++cursor;  // '-'
            const auto high = parseHex (cursor, newline);

            if (address >= low && address < high)
            {
                const char* path = (const char*) std::memchr (cursor, '/', (std::size_t) (newline - cursor));
                if (path != nullptr)
                {
                    std::size_t n = (std::size_t) (newline - path);
                    if (n >= capacity)
                        n = capacity - 1;
                    std::memcpy (name, path, n);
                    name[n] = '\0';
                    found = true;
                }
                else
                {
                    break;  // anonymous mapping: no module to name
                }
            }

            const auto consumed = (std::size_t) (newline + 1 - line);
            std::memmove (line, newline + 1, used - consumed);
            used -= consumed;
        }

        if (found || used == sizeof (line) - 1)
            break;
    }

    ::close (fd);
    return found;
}

unsigned long long instructionPointer (void* context)
{
#if defined(__x86_64__)
    if (context != nullptr)
        return (unsigned long long) static_cast<ucontext_t*> (context)->uc_mcontext.gregs[REG_RIP];
#elif defined(__aarch64__)
    if (context != nullptr)
        return (unsigned long long) static_cast<ucontext_t*> (context)->uc_mcontext.pc;
#endif
    return 0;
}

void writeCrashReport (int signalNumber, siginfo_t* info, void* context)
{
    if (reportPath[0] == '\0')
        return;

    const int fd = ::open (reportPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;

    const auto faultAddress = instructionPointer (context);
    const auto accessType = info != nullptr ? (unsigned long long) (unsigned) info->si_code : 0ull;
    const auto accessAddress = info != nullptr ? (unsigned long long) (std::uintptr_t) info->si_addr : 0ull;

    char module[512] = "unknown";
    if (faultAddress != 0)
        findModule (faultAddress, module, sizeof (module));

    const char* phase = crashPhase.load (std::memory_order_relaxed);

    ReportText text;
    text.append ("Quorvalen backend crash\r\nphase=");
    text.append (phase != nullptr ? phase : "?");
    text.append ("\r\nexceptionCode=0x");
    text.appendHex ((unsigned) signalNumber, 8);
    text.append ("\r\nfaultAddress=0x");
    text.appendHex (faultAddress, 1);
    text.append ("\r\nmodule=");
    text.append (module);
    text.append ("\r\naccessType=");
    text.appendDecimal (accessType);
    text.append (" accessAddress=0x");
    text.appendHex (accessAddress, 1);
    text.append ("\r\n");

    for (std::size_t written = 0; written < text.length;)
    {
        const auto n = ::write (fd, text.data + written, text.length - written);
        if (n <= 0)
            break;
        written += (std::size_t) n;
    }

    ::fsync (fd);
    ::close (fd);
}

void onFatalSignal (int signalNumber, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    // First: the note is what the next start acts on, the report only what a person reads.
    if (const auto* note = activeCrashNote)
        note->writeNow();
    else if (const auto* foreign = foreignThreadNote.load (std::memory_order_acquire); foreign != nullptr && ! backendThread)
        foreign->writeNow();
    writeCrashReport (signalNumber, info, context);
    // Lines logged before the crash and still queued for the log writer.
    writePendingLogLines();
    errno = savedErrno;

    // A fault the kernel raised goes on to what was installed before (a
    // sanitizer's handler reports it): it re-executes on return and faults
    // again. A sent signal, an abort or no earlier handler end the process by
    // the default action once this handler returns.
    const bool kernelFault = info != nullptr && info->si_code > 0 && signalNumber != SIGABRT;
    struct sigaction next {};
    next.sa_handler = SIG_DFL;
    sigemptyset (&next.sa_mask);
    for (std::size_t i = 0; i < caughtSignalCount; ++i)
        if (caughtSignals[i] == signalNumber && kernelFault && (previousActions[i].sa_flags & SA_SIGINFO) != 0)
            next = previousActions[i];
    ::sigaction (signalNumber, &next, nullptr);

    if (! kernelFault)
        ::raise (signalNumber);
}

std::string localTimeStamp()
{
    const std::time_t now = std::time (nullptr);
    std::tm local {};
    localtime_r (&now, &local);
    char text[32];
    std::strftime (text, sizeof (text), "%Y-%m-%dT%H-%M-%S", &local);
    return text;
}
} // namespace

void installCrashHandler (const juce::String& directory)
{
    // Without a directory the handler still runs, for the crash notes.
    if (directory.isNotEmpty())
    {
        const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (directory);
        folder.createDirectory();

        const auto file = folder.getChildFile ("backend-crash-" + juce::String (localTimeStamp()) + ".log");
        const auto path = file.getFullPathName().toStdString();
        std::strncpy (reportPath, path.c_str(), sizeof (reportPath) - 1);
        reportPath[sizeof (reportPath) - 1] = '\0';
    }

    handlerInstalled.store (true);
    installCrashStackForThisThread();

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset (&action.sa_mask);

    for (std::size_t i = 0; i < caughtSignalCount; ++i)
        ::sigaction (caughtSignals[i], &action, &previousActions[i]);
}

void installCrashStackForThisThread()
{
    // Called on every thread the backend starts, and only there.
    markThreadAsBackends();
    if (! handlerInstalled.load())
        return;

    // A thread that has one already (sanitizers give every thread their own)
    // keeps it: replacing it would leave its owner to free ours.
    stack_t current {};
    if (::sigaltstack (nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0)
        return;

    void* stack = ::mmap (nullptr, alternateStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED)
        return;

    stack_t alternate {};
    alternate.ss_sp = stack;
    alternate.ss_size = alternateStackBytes;
    if (::sigaltstack (&alternate, nullptr) != 0)
    {
        ::munmap (stack, alternateStackBytes);
        return;
    }

    // Freed when the thread ends.
    ::pthread_once (&alternateStackKeyOnce, createAlternateStackKey);
    ::pthread_setspecific (alternateStackKey, stack);
}

void markThreadAsBackends() noexcept
{
    backendThread = true;
}

void setForeignThreadCrashNote (const CrashNote* note) noexcept
{
    foreignThreadNote.store (note, std::memory_order_release);
}

void setCrashPhase (const char* phase)
{
    crashPhase.store (phase, std::memory_order_relaxed);
}

juce::String crashReportPath()
{
    return juce::String::fromUTF8 (reportPath);
}

//==============================================================================
void CrashNote::set (const juce::File& file, const juce::String& noteText)
{
    path[0] = '\0';
    textBytes = 0;
    const auto* filePath = file.getFullPathName().toRawUTF8();
    const auto pathBytes = std::strlen (filePath);
    const auto* bytes = noteText.toRawUTF8();
    const auto byteCount = std::strlen (bytes);
    if (file == juce::File() || pathBytes >= sizeof (path) || byteCount > sizeof (text))
        return;

    std::memcpy (text, bytes, byteCount);
    textBytes = byteCount;
    std::memcpy (path, filePath, pathBytes + 1);
}

void CrashNote::writeNow() const noexcept
{
    if (isEmpty())
        return;
    const int fd = ::open (path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    for (std::size_t written = 0; written < textBytes;)
    {
        const auto n = ::write (fd, text + written, textBytes - written);
        if (n <= 0)
            break;
        written += (std::size_t) n;
    }
    ::close (fd);
}

ScopedCrashNote::ScopedCrashNote (const CrashNote* note) noexcept
    : previous (activeCrashNote)
{
    activeCrashNote = note;
    // The handler runs on this thread, between any two instructions of it.
    std::atomic_signal_fence (std::memory_order_seq_cst);
}

ScopedCrashNote::~ScopedCrashNote()
{
    std::atomic_signal_fence (std::memory_order_seq_cst);
    activeCrashNote = previous;
}

} // namespace quorvalen
