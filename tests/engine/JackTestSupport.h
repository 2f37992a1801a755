#pragma once

#include <juce_core/juce_core.h>
#include <atomic>
#include <cstdint>
#include <optional>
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

/** A JACK client with two output ports on the test run's server: to JUCE's
    JACK device type it is one more input device, named after the client,
    whose channels are "out_1" and "out_2" (JUCE connects a device's inputs to
    the client's output ports in the order the server lists them).

    It plays silence until told to play its script: one buffer per channel,
    loaded beforehand into storage sized before the client was activated, and
    played from the start of the JACK cycle after `play` either once (then
    silence) or over and over. The client's thread neither allocates nor
    locks; it only reads the script and a few atomics. */
class FakeJackInput
{
public:
    enum class Repeat
    {
        once,
        forever
    };

    /** `scriptCapacityFrames`: the longest script it will take. `latencyFrames`:
        the capture latency its ports claim, which a device reading them adds up. */
    FakeJackInput (const std::string& clientName, int scriptCapacityFrames, int latencyFrames = 0);
    ~FakeJackInput();

    bool isOpen() const noexcept { return client != nullptr; }
    const std::string& name() const noexcept { return clientName; }
    void close();

    /** Copies the signal to play, one buffer per channel of equal length (at
        most the capacity). False while a script plays or when it does not fit.
        Thread: any one thread but the JACK client's. */
    bool load (const std::vector<float>& left, const std::vector<float>& right);
    /** Starts the loaded script at the next cycle; false without one, or while
        one plays. Thread: as load. */
    bool play (Repeat repeat);
    /** Back to silence; returns once the client's thread has let go of the
        script (or the deadline passed), so the next load cannot tear a cycle.
        Thread: as load. */
    void stop();

    /** The JACK frame time (jack_last_frame_time) of the cycle whose first
        frame was the script's first, once that cycle ran. */
    std::optional<uint32_t> getFirstScriptFrameTime() const noexcept;
    /** Frames of the script played since the last `play`, repeats included. */
    uint64_t getScriptFramesPlayed() const noexcept { return framesPlayed.load(); }
    /** True once a script played once has ended. */
    bool hasFinished() const noexcept { return state.load() == finished; }
    /** The server's frame time now (jack_frame_time). */
    uint32_t getFrameTimeNow() const noexcept;

    /** Takes the output port of `channel` (0 or 1) off every port it feeds,
        as a patchbay may; the names of those ports. Thread: as load. */
    std::vector<std::string> disconnect (int channel);
    /** Feeds those ports from the output of `channel` again; false when a
        connection failed. Thread: as load. */
    bool reconnect (int channel, const std::vector<std::string>& ports);

private:
    enum State : int
    {
        idle,
        armed,
        playing,
        finished,
        stopping
    };

    static int process (uint32_t frames, void* self);
    void render (uint32_t frames, float* const* outputs) noexcept;

    std::string clientName;
    jack_client_t* client = nullptr;
    jack_port_t* outputs[2] {};
    std::vector<float> script[2];  // sized once, before the client is activated
    std::atomic<int> scriptFrames { 0 };
    std::atomic<int> state { idle };
    std::atomic<bool> repeatForever { false };
    std::atomic<bool> firstFrameTimeKnown { false };
    std::atomic<uint32_t> firstFrameTime { 0 };
    std::atomic<uint64_t> framesPlayed { 0 };
    int position = 0;  // in the script; the client's thread only
};

/** A JACK client that plays what reaches its two inputs on its two outputs
    `delayFrames` later: to JUCE's JACK device type it is both an output
    device and an input device named after the client, so a backend that
    plays to it and records from it hears itself after a known delay. The
    delay line is sized before the client is activated. */
class JackLoopback
{
public:
    JackLoopback (const std::string& clientName, int delayFrames);
    ~JackLoopback();

    bool isOpen() const noexcept { return client != nullptr; }
    const std::string& name() const noexcept { return clientName; }
    /** Cycles the server missed since the client opened: around one, what
        went round the loop may have lost a block. */
    uint64_t getXruns() const noexcept { return xruns.load(); }

private:
    static int process (uint32_t frames, void* self);
    static int xrun (void* self);

    std::string clientName;
    jack_client_t* client = nullptr;
    jack_port_t* inputs[2] {};
    jack_port_t* outputs[2] {};
    std::vector<float> line[2];  // a ring of delayFrames + 1 frames per channel
    size_t writeIndex = 0;       // the client's thread only
    std::atomic<uint64_t> xruns { 0 };
};

/** A JACK dummy server of the test's own, for tests that stop it under a
    running backend or need a rate other than the shared server's 48 kHz.
    Started by the run's jack-dummy-server script; always stopped with
    SIGTERM (JACK has only a few server slots). */
class PrivateJackServer
{
public:
    explicit PrivateJackServer (const std::string& stem, int sampleRateHz = 48000);
    ~PrivateJackServer();

    bool start();
    void stop();
    const std::string& name() const noexcept { return serverName; }

private:
    bool runScript (const char* action);

    std::string serverName;
    int rateHz;
    juce::String scriptOutput;  // of the last run of the script
    juce::TemporaryFile stateFolder;
    bool running = false;
};

} // namespace quorvalen::test
