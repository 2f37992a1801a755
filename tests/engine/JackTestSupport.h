#pragma once

#include <juce_core/juce_core.h>
#include <string>

typedef struct _jack_client jack_client_t;

namespace quorvalen::test
{

/** A JACK client with two input ports on the test run's server: to the
    backend's JACK device type it is one more output device, named after the
    client. Closing it makes the device vanish. */
class FakeJackOutput
{
public:
    explicit FakeJackOutput (const std::string& clientName);
    ~FakeJackOutput();

    bool isOpen() const noexcept { return client != nullptr; }
    const std::string& name() const noexcept { return clientName; }
    void close();

    /** A client name no other test of this run uses. */
    static std::string uniqueName (const std::string& stem);

private:
    std::string clientName;
    jack_client_t* client = nullptr;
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
    juce::TemporaryFile stateFolder;
    bool running = false;
};

} // namespace quorvalen::test
