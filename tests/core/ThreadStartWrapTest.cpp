// Threads that the statically linked code starts and names go through the
// wrapper: a name longer than the kernel holds (15 characters) is cut there,
// instead of refused and the thread left under the process's name.
#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
/** The names the kernel shows for this process's threads. */
juce::StringArray kernelThreadNames()
{
    juce::StringArray names;
    for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        names.add (task.getChildFile ("comm").loadFileAsString().trim());
    return names;
}

class IdleThread : public juce::Thread
{
public:
    using juce::Thread::Thread;
    void run() override
    {
        while (! threadShouldExit())
            wait (-1);
    }
};

TEST (ThreadStartWrap, ALongThreadNameKeepsWhatTheKernelHolds)
{
    IdleThread thread ("quorvalen-a-long-thread-name");
    ASSERT_TRUE (thread.startThread());
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    while (! kernelThreadNames().contains ("quorvalen-a-lon") && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (5);
    EXPECT_TRUE (kernelThreadNames().contains ("quorvalen-a-lon")) << kernelThreadNames().joinIntoString (", ");
    thread.signalThreadShouldExit();
    thread.notify();
    EXPECT_TRUE (thread.stopThread (5000));
}

} // namespace
} // namespace quorvalen
