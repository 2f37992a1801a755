#pragma once

#include <juce_core/juce_core.h>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace quorvalen::test
{

/** A JACK client with two input ports on the test run's server: to the
    backend's JACK device type it is one more output device, named after the
    client. Closing it makes the device vanish.

    With a capture size it also keeps what reaches its two inputs, frame by
    frame, in a ring of that many frames, filled on the JACK client's thread
    (no allocation or lock there) and emptied by takeCaptured. When the ring
    is full a cycle's frames are dropped whole (counted), so the two channels
    of every frame kept were heard at the same time. */
class FakeJackOutput
{
public:
    explicit FakeJackOutput (const std::string& clientName, int captureFrames = 0);
    ~FakeJackOutput();

    bool isOpen() const noexcept { return client != nullptr; }
    const std::string& name() const noexcept { return clientName; }
    void close();

    /** Appends the frames captured since the last call; their number.
        Thread: any one thread but the JACK client's. */
    size_t takeCaptured (std::vector<float>& left, std::vector<float>& right);
    /** Frames dropped because the ring was full. */
    uint64_t getDroppedFrames() const noexcept { return droppedFrames.load(); }
    /** Cycles the server missed (xruns) since the client opened: what was
        captured around one may hold a stale or silent block that the
        backend never rendered. */
    uint64_t getXruns() const noexcept { return xruns.load(); }

    /** A client name no other test of this run uses. */
    static std::string uniqueName (const std::string& stem);

private:
    static int process (uint32_t frames, void* self);
    static int xrun (void* self);

    std::string clientName;
    jack_client_t* client = nullptr;
    jack_port_t* inputs[2] {};
    std::vector<float> ring[2];  // sized once, before the client is activated
    std::atomic<uint64_t> written { 0 }, read { 0 };  // frames, ever
    std::atomic<uint64_t> droppedFrames { 0 };
    std::atomic<uint64_t> xruns { 0 };
};

/** A JACK dummy server of the test's own, for tests that stop it under a
    running backend. Started by the run's jack-dummy-server script; always
    stopped with SIGTERM (JACK has only a few server slots). */
class PrivateJackServer
{
public:
    explicit PrivateJackServer (const std::string& stem);
    ~PrivateJackServer();

    bool start();
    void stop();
    const std::string& name() const noexcept { return serverName; }

private:
    bool runScript (const char* action);

    std::string serverName;
    juce::String scriptOutput;  // of the last run of the script
    juce::TemporaryFile stateFolder;
    bool running = false;
};

} // namespace quorvalen::test
