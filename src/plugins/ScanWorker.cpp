#include "plugins/ScanWorker.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>
#include <deque>
#include <mutex>
#include <unistd.h>

#if JUCE_WINDOWS
 #include <windows.h>
#endif

namespace quorvalen
{
namespace
{
/** Examines the plugin files the backend sends over the child-process link
    and answers each with a "LIST" of the descriptions found. */
class ScanWorker final : public juce::ChildProcessWorker, private juce::AsyncUpdater
{
public:
    ScanWorker() { formatManager.addFormat (new juce::VST3PluginFormat()); }
    ~ScanWorker() override { cancelPendingUpdate(); }

    void handleMessageFromCoordinator (const juce::MemoryBlock& request) override
    {
        if (request.isEmpty())
            return;

        std::lock_guard<std::mutex> lock (mutex);
        auto found = scanNow (request);
        if (! found.isEmpty())
        {
            sendResults (found);
            return;
        }
        pending.push_back (request);
        triggerAsyncUpdate();
    }

    void handleConnectionLost() override
    {
        juce::MessageManager::getInstance()->stopDispatchLoop();
    }

    /** The coordinator kills and reaps its worker itself (JUCE's link can do
        neither), for which it needs the id; sent before any answer. */
    bool sendProcessId()
    {
        const auto text = juce::String (scanWorkerPidMessage) + juce::String ((juce::int64) getpid());
        return sendMessageToCoordinator (juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()));
    }

private:
    // Request: the format name and the plugin file, as a UTF-8 text each,
    // written with MemoryOutputStream::writeString.
    juce::OwnedArray<juce::PluginDescription> scanNow (const juce::MemoryBlock& request)
    {
        juce::OwnedArray<juce::PluginDescription> results;
        juce::MemoryInputStream input (request, false);
        const auto formatName = input.readString();
        const auto identifier = input.readString();

        for (auto* format : formatManager.getFormats())
        {
            if (format->getName() != formatName)
                continue;

            juce::PluginDescription description;
            description.fileOrIdentifier = identifier;
            // VST3 modules must be created on the message thread; requests that
            // arrive on the link thread are queued for it.
            if (juce::MessageManager::getInstance()->isThisTheMessageThread()
                || format->requiresUnblockedMessageThreadDuringCreation (description))
                format->findAllTypesForFile (results, identifier);
            break;
        }
        return results;
    }

    void sendResults (const juce::OwnedArray<juce::PluginDescription>& results)
    {
        juce::XmlElement list ("LIST");
        for (auto* description : results)
            list.addChildElement (description->createXml().release());

        const auto text = list.toString();
        sendMessageToCoordinator (juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()));
    }

    void handleAsyncUpdate() override
    {
        for (;;)
        {
            std::lock_guard<std::mutex> lock (mutex);
            if (pending.empty())
                return;
            sendResults (scanNow (pending.front()));
            pending.pop_front();
        }
    }

    std::mutex mutex;
    std::deque<juce::MemoryBlock> pending;
    juce::AudioPluginFormatManager formatManager;
};
} // namespace

bool isPluginScanWorkerCommandLine (const juce::String& commandLine)
{
    return commandLine.trim().startsWith ("--" + juce::String (scanWorkerId) + ":");
}

int runPluginScanWorker (const juce::String& commandLine)
{
#if JUCE_WINDOWS
    // A crashing plugin ends the process without an error dialog nobody would answer.
    SetErrorMode (SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOALIGNMENTFAULTEXCEPT | SEM_NOOPENFILEERRORBOX);
#endif
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    auto worker = std::make_unique<ScanWorker>();

    int exitCode = 1;
    if (worker->initialiseFromCommandLine (commandLine, scanWorkerId, 0) && worker->sendProcessId())
    {
        juce::MessageManager::getInstance()->runDispatchLoop();
        exitCode = 0;
    }

    worker.reset();
    return exitCode;
}

} // namespace quorvalen
