#include "JackTestSupport.h"

#include <jack/jack.h>
#include <atomic>
#include <unistd.h>

namespace quorvalen::test
{
namespace
{
/** tests/support/jack-dummy-server, found by walking up from the backend
    executable's build tree to the source tree that holds it. */
juce::File findJackScript()
{
    for (auto folder = juce::File (QUORVALEN_BACKEND_EXE).getParentDirectory(); folder != folder.getParentDirectory();
         folder = folder.getParentDirectory())
    {
        const auto script = folder.getChildFile ("tests/support/jack-dummy-server");
        if (script.existsAsFile())
            return script;
    }

    return {};
}
} // namespace

FakeJackOutput::FakeJackOutput (const std::string& name)
    : clientName (name)
{
    jack_status_t status {};
    client = jack_client_open (clientName.c_str(), JackNoStartServer, &status);
    if (client == nullptr)
        return;

    jack_port_register (client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_port_register (client, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_activate (client);
}

FakeJackOutput::~FakeJackOutput()
{
    close();
}

void FakeJackOutput::close()
{
    if (client == nullptr)
        return;

    jack_deactivate (client);
    jack_client_close (client);
    client = nullptr;
}

std::string FakeJackOutput::uniqueName (const std::string& stem)
{
    static std::atomic<int> counter { 0 };
    return stem + "-" + std::to_string (getpid()) + "-" + std::to_string (++counter);
}

PrivateJackServer::PrivateJackServer (const std::string& stem)
    : serverName (FakeJackOutput::uniqueName (stem)),
      stateFolder (juce::String(), juce::TemporaryFile::useHiddenFile)
{
}

PrivateJackServer::~PrivateJackServer()
{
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
                                  stateFolder.getFile().getFullPathName() };
    if (! process.start (arguments, 0))
        return false;

    process.waitForProcessToFinish (30000);
    return process.getExitCode() == 0;
}

bool PrivateJackServer::start()
{
    running = runScript ("start");
    return running;
}

void PrivateJackServer::stop()
{
    if (running)
        runScript ("stop");
    running = false;
}

} // namespace quorvalen::test
