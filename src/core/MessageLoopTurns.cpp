/*
 * A requested turn goes through the message loop before the step runs: requestTurn raises a
 * pending flag and writes to an eventfd, the loop finds the descriptor readable and calls back,
 * and runTurn lowers the flag and calls the step. Without an eventfd, a timer leads to the same
 * runTurn. On either path the flag alone decides whether the step runs.
 */
#include "core/MessageLoopTurns.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace quorvalen
{

/** The eventfd and its registration with the loop; the loop's callback holds
    it weakly, so a turn polled after the owner went finds nothing to run. */
struct MessageLoopTurns::Wake
{
    explicit Wake (int fd) : descriptor (fd) {}

    ~Wake()
    {
        // Unregistered before the close, so the loop never polls a number the system may already
        // have given to another file.
        juce::LinuxEventLoop::unregisterFdCallback (descriptor);
        ::close (descriptor);
    }

    void signal() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (descriptor, &one, sizeof (one));
    }

    void clear() const
    {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read (descriptor, &count, sizeof (count));
    }

    const int descriptor;
    MessageLoopTurns* owner = nullptr;
};

MessageLoopTurns::MessageLoopTurns (std::function<void()> stepToRun) : step (std::move (stepToRun))
{
    const int fd = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
    {
        timer = std::make_unique<CallbackTimer> ([this] {
            timer->stopTimer();
            runTurn();
        });
        return;
    }

    wake = std::make_shared<Wake> (fd);
    wake->owner = this;
    juce::LinuxEventLoop::registerFdCallback (fd, [weak = std::weak_ptr<Wake> (wake)] (int) {
        if (const auto held = weak.lock())
        {
            // The read resets the counter; left unread, the descriptor would stay readable and
            // wake the loop at every pass.
            held->clear();
            if (held->owner != nullptr)
                held->owner->runTurn();
        }
    });
}

MessageLoopTurns::~MessageLoopTurns()
{
    if (wake != nullptr)
        wake->owner = nullptr;
}

void MessageLoopTurns::requestTurn()
{
    if (turnPending)
        return;
    turnPending = true;
    if (wake != nullptr)
        wake->signal();
    else
        timer->startTimer (1);
}

void MessageLoopTurns::cancel()
{
    // A wake already written is not taken back: its callback finds the flag down in runTurn and
    // skips the step.
    turnPending = false;
    if (timer != nullptr)
        timer->stopTimer();
}

void MessageLoopTurns::runTurn()
{
    if (! std::exchange (turnPending, false))
        return;
    // Last: the step may end this object's owner.
    step();
}

} // namespace quorvalen
