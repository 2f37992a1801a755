/*
 * Gives the engine's tests JACK clients that stand in for audio devices, and a private JACK server
 * they can start and stop. Each client's constructor opens it, registers its ports, sizes its
 * buffers and sets its callbacks before activating it, because cycles can arrive from then on.
 * JACK's thread and the test's thread then share only those buffers and a few atomics: capture
 * passes samples through a single-writer, single-reader ring, while script playback is governed by
 * a state that both sides change. An unreachable server leaves the client pointer null, which
 * callers see through isOpen. The private server is run by an external script, called once per
 * action.
 */
#include "JackTestSupport.h"

#include <jack/jack.h>
#include <algorithm>
#include <atomic>
#include <iostream>
#include <unistd.h>

namespace quorvalen::test
{
namespace
{
/** tests/support/jack-dummy-server, found by walking up from the backend
    executable's build tree to the source tree that holds it. */
juce::File findJackScript()
{
    // A root folder is its own parent, which ends the walk; the root itself is not searched.
    for (auto folder = juce::File (QUORVALEN_BACKEND_EXE).getParentDirectory(); folder != folder.getParentDirectory();
         folder = folder.getParentDirectory())
    {
        const auto script = folder.getChildFile ("tests/support/jack-dummy-server");
        if (script.existsAsFile())
            return script;
    }

    return {};
}

/** A client of that name on the run's server, never starting one; null when there is none. */
jack_client_t* openClient (const std::string& name)
{
    // No server name is passed, so libjack picks the server itself, from JACK_DEFAULT_SERVER when
    // that is set.
    jack_status_t status {};
    return jack_client_open (name.c_str(), JackNoStartServer, &status);
}

/** Two audio ports named prefix_1 and prefix_2. */
void registerPair (jack_client_t* client, const char* prefix, unsigned long flags, jack_port_t* (&ports)[2])
{
    for (int i = 0; i < 2; ++i)
        ports[i] = jack_port_register (client, (std::string (prefix) + "_" + std::to_string (i + 1)).c_str(),
                                       JACK_DEFAULT_AUDIO_TYPE, flags, 0);
}

/** Deactivates and closes the client, if any, and forgets it. */
void closeClient (jack_client_t*& client)
{
    if (client == nullptr)
        return;
    // Once deactivated, the client gets no more process calls, so the owner's buffers can go
    // afterwards. Nulling the pointer makes a second close, such as the destructor's after an
    // explicit one, do nothing.
    jack_deactivate (client);
    jack_client_close (client);
    client = nullptr;
}
} // namespace

FakeJackOutput::FakeJackOutput (const std::string& name, int captureFrames)
    : clientName (name)
{
    client = openClient (clientName);
    if (client == nullptr)
        return;

    registerPair (client, "in", JackPortIsInput, inputs);
    if (captureFrames > 0)
    {
        // Must come before activation: the callback writes into this storage and takes its size as
        // the capacity. Without capture no callback is set, so the modulo by capacity is never
        // reached with zero.
        for (auto& channel : ring)
            channel.assign ((size_t) captureFrames, 0.0f);
        jack_set_process_callback (client, &FakeJackOutput::process, this);
        jack_set_xrun_callback (client, &FakeJackOutput::xrun, this);
    }
    jack_activate (client);
}

int FakeJackOutput::xrun (void* self)
{
    static_cast<FakeJackOutput*> (self)->xruns.fetch_add (1);
    return 0;
}

int FakeJackOutput::process (uint32_t frames, void* self)
{
    auto& output = *static_cast<FakeJackOutput*> (self);
    const auto capacity = (uint64_t) output.ring[0].size();
    const auto start = output.written.load (std::memory_order_relaxed);
    // Both counters only grow, so their difference is the fill level and a full ring is never
    // mistaken for an empty one. With capacity 1024, written 1000 and read 200, a cycle of 256
    // would need 1056 frames and is dropped; with read at 300 it needs 956 and fits.
    if (start + frames - output.read.load (std::memory_order_acquire) > capacity)
    {
        output.droppedFrames.fetch_add (frames);
        return 0;
    }
    for (int channel = 0; channel < 2; ++channel)
    {
        const auto* samples = static_cast<const float*> (jack_port_get_buffer (output.inputs[channel], frames));
        for (uint32_t i = 0; i < frames; ++i)
            output.ring[channel][(size_t) ((start + i) % capacity)] = samples[i];
    }
    // Published only after both channels are copied: the release pairs with the acquire in
    // takeCaptured, which therefore never sees a frame with one channel missing.
    output.written.store (start + frames, std::memory_order_release);
    return 0;
}

size_t FakeJackOutput::takeCaptured (std::vector<float>& left, std::vector<float>& right)
{
    const auto capacity = (uint64_t) ring[0].size();
    const auto from = read.load (std::memory_order_relaxed);
    // Taken once, so frames arriving during the copy wait for the next call. Closing the client
    // leaves the ring alone, and what it still holds can be taken afterwards.
    const auto to = written.load (std::memory_order_acquire);
    for (auto k = from; k < to; ++k)
    {
        left.push_back (ring[0][(size_t) (k % capacity)]);
        right.push_back (ring[1][(size_t) (k % capacity)]);
    }
    // Hands the slots back to the callback, so it has to follow the copying; earlier, a cycle
    // could overwrite frames not yet read.
    read.store (to, std::memory_order_release);
    return (size_t) (to - from);
}

FakeJackOutput::~FakeJackOutput()
{
    close();
}

void FakeJackOutput::close()
{
    closeClient (client);
}

std::string FakeJackOutput::uniqueName (const std::string& stem)
{
    // The process id separates test processes running at once, the counter the names within one:
    // stem "out" in process 4211 gives "out-4211-1", then "out-4211-2".
    static std::atomic<int> counter { 0 };
    return stem + "-" + std::to_string (getpid()) + "-" + std::to_string (++counter);
}

FakeJackInput::FakeJackInput (const std::string& name, int scriptCapacityFrames, int latencyFrames)
    : clientName (name)
{
    client = openClient (clientName);
    if (client == nullptr)
        return;

    registerPair (client, "out", JackPortIsOutput, outputs);
    // JUCE's device reads jack_port_get_total_latency, which adds up the
    // ports' old-style latencies, not their latency ranges.
    jack_latency_range_t latency { (jack_nframes_t) latencyFrames, (jack_nframes_t) latencyFrames };
    for (auto* port : outputs)
    {
        jack_port_set_latency_range (port, JackCaptureLatency, &latency);
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
        jack_port_set_latency (port, (jack_nframes_t) latencyFrames);
#pragma clang diagnostic pop
    }
    for (auto& channel : script)
        channel.assign ((size_t) std::max (scriptCapacityFrames, 0), 0.0f);
    jack_set_process_callback (client, &FakeJackInput::process, this);
    jack_activate (client);
}

FakeJackInput::~FakeJackInput()
{
    close();
}

void FakeJackInput::close()
{
    closeClient (client);
}

bool FakeJackInput::load (const std::vector<float>& left, const std::vector<float>& right)
{
    // Only idle and finished are states the client's thread never leaves on its
    // own, so the script is not being read while it is written.
    const auto current = state.load();
    // Armed, playing and stopping all refuse. An empty pair is accepted, but play then returns
    // false.
    if ((current != idle && current != finished) || left.size() != right.size() || left.size() > script[0].size())
        return false;

    std::copy (left.begin(), left.end(), script[0].begin());
    std::copy (right.begin(), right.end(), script[1].begin());
    scriptFrames.store ((int) left.size());
    return true;
}

bool FakeJackInput::play (Repeat repeat)
{
    const auto current = state.load();
    if ((current != idle && current != finished) || scriptFrames.load() == 0)
        return false;

    // These resets come before the store of armed, since the next cycle may start the script at
    // once and its frame time and count would otherwise be wiped.
    repeatForever.store (repeat == Repeat::forever);
    firstFrameTimeKnown.store (false);
    framesPlayed.store (0);
    state.store (armed, std::memory_order_release);
    return true;
}

void FakeJackInput::stop()
{
    // The exchange tells whether a cycle could still be reading the script. If it was idle or
    // finished, or the client is closed, there is nothing to wait for; otherwise render answers by
    // turning stopping into idle at the start of a cycle, before it touches the script.
    const auto previous = state.exchange (stopping);
    if (previous == idle || previous == finished || client == nullptr)
    {
        state.store (idle);
        return;
    }

    const auto deadline = juce::Time::getMillisecondCounter() + 2000;
    while (state.load() != idle && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (1);
    state.store (idle);
}

std::optional<uint32_t> FakeJackInput::getFirstScriptFrameTime() const noexcept
{
    if (! firstFrameTimeKnown.load (std::memory_order_acquire))
        return std::nullopt;
    return firstFrameTime.load();
}

uint32_t FakeJackInput::getFrameTimeNow() const noexcept
{
    return client != nullptr ? jack_frame_time (client) : 0;
}

std::vector<std::string> FakeJackInput::disconnect (int channel)
{
    std::vector<std::string> fed;
    if (client == nullptr || channel < 0 || channel > 1)
        return fed;
    // The list is read before the ports are disconnected, and the names are copied because JACK's
    // array is freed here. It is null when nothing is connected.
    if (const char** ports = jack_port_get_connections (outputs[channel]))
    {
        for (auto** port = ports; *port != nullptr; ++port)
            fed.emplace_back (*port);
        jack_free (ports);
    }
    jack_port_disconnect (client, outputs[channel]);
    return fed;
}

bool FakeJackInput::reconnect (int channel, const std::vector<std::string>& ports)
{
    if (client == nullptr || channel < 0 || channel > 1)
        return false;
    bool connected = true;
    // The call stands before "&& connected" so that one failure does not keep the remaining ports
    // from being tried. An empty list counts as success.
    for (const auto& port : ports)
        connected = jack_connect (client, jack_port_name (outputs[channel]), port.c_str()) == 0 && connected;
    return connected;
}

int FakeJackInput::process (uint32_t frames, void* self)
{
    auto& input = *static_cast<FakeJackInput*> (self);
    float* channels[2];
    for (int channel = 0; channel < 2; ++channel)
        channels[channel] = static_cast<float*> (jack_port_get_buffer (input.outputs[channel], frames));
    input.render (frames, channels);
    return 0;
}

void FakeJackInput::render (uint32_t frames, float* const* channels) noexcept
{
    // Every change of state here is a compare-and-swap: a stop stored meanwhile
    // by the controlling thread must not be overwritten.
    auto current = state.load (std::memory_order_acquire);
    if (current == stopping && state.compare_exchange_strong (current, idle))
        current = idle;
    // If a stop lands just before this swap, the swap fails and loads stopping into current; the
    // cycle then stays silent and the next one goes idle.
    if (current == armed && state.compare_exchange_strong (current, playing))
    {
        position = 0;
        firstFrameTime.store (jack_last_frame_time (client));
        // Set after the time itself, with release, so a reader that sees the flag also sees the
        // time.
        firstFrameTimeKnown.store (true, std::memory_order_release);
        current = playing;
    }

    uint32_t written = 0;
    if (current == playing)
    {
        const auto length = scriptFrames.load();
        const auto forever = repeatForever.load();
        // A script of 100 frames in a cycle of 256 is copied as 100, 100 and 56 when repeating,
        // leaving position at 56; played once, it gives 100 frames and the fill below adds 156 of
        // silence. Play refuses an empty script, without which the repeating loop would never end.
        while (written < frames && (position < length || forever))
        {
            if (position == length)
                position = 0;
            const auto run = std::min<uint32_t> (frames - written, (uint32_t) (length - position));
            for (int channel = 0; channel < 2; ++channel)
                std::copy_n (script[channel].data() + position, run, channels[channel] + written);
            position += (int) run;
            written += run;
        }
        framesPlayed.fetch_add (written);
        // A stop that arrived during the copy makes this swap fail, so stopping survives for the
        // next cycle to answer.
        if (! forever && position == length)
            state.compare_exchange_strong (current, finished);
    }

    // JACK does not clear output buffers, so whatever the script did not fill is zeroed, the whole
    // cycle when nothing plays.
    for (int channel = 0; channel < 2; ++channel)
        std::fill (channels[channel] + written, channels[channel] + frames, 0.0f);
}

JackLoopback::JackLoopback (const std::string& name, int delayFrames) : clientName (name)
{
    // The extra slot lets a frame be written before the delayed one is read. For a delay of 3 the
    // ring has 4 slots: after writing slot 0, slot 1 holds the frame from 3 frames back. For 0 the
    // single slot returns the frame just written.
    for (auto& channel : line)
        channel.assign ((size_t) std::max (delayFrames, 0) + 1, 0.0f);

    client = openClient (clientName);
    if (client == nullptr)
        return;
    registerPair (client, "in", JackPortIsInput, inputs);
    registerPair (client, "out", JackPortIsOutput, outputs);
    jack_set_process_callback (client, &JackLoopback::process, this);
    jack_set_xrun_callback (client, &JackLoopback::xrun, this);
    jack_activate (client);
}

int JackLoopback::xrun (void* self)
{
    static_cast<JackLoopback*> (self)->xruns.fetch_add (1);
    return 0;
}

JackLoopback::~JackLoopback()
{
    closeClient (client);
}

int JackLoopback::process (uint32_t frames, void* self)
{
    auto& loop = *static_cast<JackLoopback*> (self);
    const size_t length = loop.line[0].size();
    size_t index = 0;
    for (int channel = 0; channel < 2; ++channel)
    {
        const auto* in = static_cast<const float*> (jack_port_get_buffer (loop.inputs[channel], frames));
        auto* out = static_cast<float*> (jack_port_get_buffer (loop.outputs[channel], frames));
        auto& ring = loop.line[channel];
        // Both channels start from the same index, so the member is updated only after the loop
        // over them.
        index = loop.writeIndex;
        for (uint32_t k = 0; k < frames; ++k)
        {
            ring[index] = in[k];
            // The oldest frame in the ring went in delayFrames frames ago.
            index = (index + 1) % length;
            out[k] = ring[index];
        }
    }
    loop.writeIndex = index;
    return 0;
}

PrivateJackServer::PrivateJackServer (const std::string& stem, int sampleRateHz)
    : serverName (FakeJackOutput::uniqueName (stem)), rateHz (sampleRateHz),
      stateFolder (juce::String(), juce::TemporaryFile::useHiddenFile)
{
}

PrivateJackServer::~PrivateJackServer()
{
    // The stop action is given the state folder's path, so the folder is deleted only afterwards.
    stop();
    stateFolder.getFile().deleteRecursively();
}

bool PrivateJackServer::runScript (const char* action)
{
    const auto script = findJackScript();
    if (! script.existsAsFile())
        return false;

    juce::ChildProcess process;
    juce::StringArray arguments { script.getFullPathName(), action, juce::String (serverName),
                                  stateFolder.getFile().getFullPathName(), juce::String (rateHz) };
    if (! process.start (arguments, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return false;

    // Read until the script exits: jackd itself writes to its own log file.
    scriptOutput = process.readAllProcessOutput();
    // The output is drained first, so a script with much to say cannot block on a full pipe; the
    // exit code is read once it has ended.
    process.waitForProcessToFinish (30000);
    return process.getExitCode() == 0;
}

bool PrivateJackServer::start()
{
    // Two private servers started in the same moment on a loaded machine have
    // failed to come up once; a second start is given, and what the script
    // said (the server's own log on a failure) goes to the test's output.
    for (int attempt = 0; attempt < 2 && ! running; ++attempt)
    {
        // A server already running skips the loop, and start returns true without calling the
        // script again.
        running = runScript ("start");
        if (! running)
            std::cerr << "JACK server " << serverName << " did not start:\n" << scriptOutput << std::endl;
    }
    return running;
}

void PrivateJackServer::stop()
{
    // Only a server that came up is stopped, so a repeated call, or the destructor after an
    // explicit stop, runs no script.
    if (running)
        runScript ("stop");
    running = false;
}

} // namespace quorvalen::test
