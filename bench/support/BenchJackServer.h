#pragma once

// A JACK dummy server of the benchmark's own, and a bare client on it that
// counts the cycles the server misses.

#include <juce_core/juce_core.h>

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace quorvalen::bench
{

/** Started with the test suite's script (dummy driver, 48 kHz, 256-frame
    periods), found by walking up from this executable; named in
    JACK_DEFAULT_SERVER while it runs, so a backend started then plays on it. */
class BenchJackServer
{
public:
    BenchJackServer()
        : name ("qv-bench-" + std::to_string (getpid())),
          state (juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (juce::String (name)))
    {
        for (auto folder = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();
             folder != folder.getParentDirectory(); folder = folder.getParentDirectory())
            if (folder.getChildFile ("tests/support/jack-dummy-server").existsAsFile())
                script = folder.getChildFile ("tests/support/jack-dummy-server");

        running = run ("start");
        if (running)
            setenv ("JACK_DEFAULT_SERVER", name.c_str(), 1);
    }

    ~BenchJackServer()
    {
        if (running)
            run ("stop");
        state.deleteRecursively();
    }

    bool isRunning() const noexcept { return running; }

private:
    bool run (const char* action)
    {
        juce::ChildProcess process;
        if (! script.existsAsFile()
            || ! process.start (juce::StringArray { script.getFullPathName(), action, juce::String (name), state.getFullPathName() }, 0))
            return false;
        process.waitForProcessToFinish (30000);
        return process.getExitCode() == 0;
    }

    std::string name;
    juce::File state, script;
    bool running = false;
};

/** The run's one server, started at first use. */
inline BenchJackServer& jackServer()
{
    static BenchJackServer server;
    return server;
}

/** A client that does nothing in its cycles but count the server's xruns:
    alone on the server it is the bare reference, beside a backend it counts
    the cycles the server missed while the backend played. */
class XrunCounter
{
public:
    explicit XrunCounter (const char* clientName)
    {
        jack_status_t status {};
        client = jack_client_open (clientName, JackNoStartServer, &status);
        if (client == nullptr)
            return;
        jack_set_process_callback (client, [] (jack_nframes_t, void*) { return 0; }, nullptr);
        jack_set_xrun_callback (client, [] (void* self) { ++static_cast<XrunCounter*> (self)->xruns; return 0; }, this);
        jack_activate (client);
    }

    ~XrunCounter()
    {
        if (client != nullptr)
            jack_client_close (client);
    }

    bool isOpen() const noexcept { return client != nullptr; }
    uint64_t count() const noexcept { return xruns.load(); }

private:
    jack_client_t* client = nullptr;
    std::atomic<uint64_t> xruns { 0 };
};

} // namespace quorvalen::bench
