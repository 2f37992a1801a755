#pragma once

namespace quorvalen
{

/** Held while this process opens, closes or scans audio devices, and shared
    with every other backend of the same user. Two JACK clients of one name
    opened at once (JUCE opens its scanning and device clients under fixed
    names) can collide on libjack's per-user socket and hang both processes in
    jack_client_close; taking turns avoids it. Re-entrant within the thread
    that holds it. A lock another process keeps for longer than the wait is
    given up on with a warning: the device work goes ahead unguarded rather
    than stopping the backend. Thread: message. */
class DeviceSessionLock
{
public:
    DeviceSessionLock();
    ~DeviceSessionLock();

    DeviceSessionLock (const DeviceSessionLock&) = delete;
    DeviceSessionLock& operator= (const DeviceSessionLock&) = delete;

    /** How long to wait for another process's turn. */
    static constexpr int waitLimitMs = 10000;

private:
    bool outermost = false;
};

} // namespace quorvalen
