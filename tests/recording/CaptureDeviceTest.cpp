// The capture input on the test run's JACK dummy server: listing, choosing
// with its fall-backs, opening, what a started device hands its callback, and
// closing. ALSA reads a configuration of the test's own (none, or one input
// that cannot open), so the choice is the same on a machine with a sound card.
#include "engine/JackTestSupport.h"
#include "recording/CaptureDevice.h"
#include "support/BackendProcess.h"
#include "support/MessageLoopWait.h"
#include "support/ParamNames.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <juce_audio_devices/juce_audio_devices.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace quorvalen
{
namespace
{
using test::FakeJackInput;
using test::FakeJackOutput;
using OpenResult = CaptureDevice::OpenResult;

// Serves as the unit for the margins below, which are counted in whole periods so that a block
// still under way cannot decide a check.
constexpr int jackBlockSamples = 256;  // the dummy server's period
// Must match the description in the hint below, as that text is the device name the list is
// searched for.
const juce::String brokenAlsaInput = "Quorvalen broken input";

enum class AlsaInputs
{
    none,
    oneThatCannotOpen
};

/** Listed by its hint without being opened, so ALSA names it; it asks for a
    card that does not exist, so opening it fails. */
constexpr const char* brokenAlsaConfig = R"(pcm.quorvalenbroken {
    type hw
    card 31
    hint { show on
           description "Quorvalen broken input" }
})";

// Type and name have to match within one entry; the same device name listed under another type
// does not count.
bool listHas (const std::vector<AudioDeviceTypeEntry>& list, const juce::String& typeName, const juce::String& deviceName)
{
    return std::any_of (list.begin(), list.end(), [&] (const AudioDeviceTypeEntry& entry)
                        { return entry.typeName == typeName && entry.deviceNames.contains (deviceName); });
}

/** Keeps what reaches its first two input channels, in storage sized before
    the device starts; the device thread only copies and counts. */
class CapturingCallback : public juce::AudioIODeviceCallback
{
public:
    // The capacity is per channel. Filling with zeros here lets the callback write in place
    // without allocating on the device thread.
    explicit CapturingCallback (int capacityFrames)
    {
        for (auto& channel : captured)
            channel.assign ((size_t) capacityFrames, 0.0f);
    }

    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        inputChannelsSeen.store (numInputs);
        const auto start = (size_t) framesSeen.load();
        // Clips the copy to the space left. With 96000 frames of storage and 95900 seen, a block
        // of 256 copies 100; once more than 96000 were seen, the inner min holds the difference at
        // 0, where an unsigned subtraction would otherwise wrap round to a huge count.
        const auto room = std::min (captured[0].size() - std::min (start, captured[0].size()), (size_t) numSamples);
        for (int channel = 0; channel < std::min (numInputs, 2); ++channel)
            std::copy_n (inputs[channel], room, captured[channel].begin() + (std::ptrdiff_t) start);
        // Output buffers may hold leftovers on entry, so they are silenced explicitly.
        for (int channel = 0; channel < numOutputs; ++channel)
            std::fill_n (outputs[channel], numSamples, 0.0f);
        // Advanced after the copy, so a thread that sees the new count finds the samples behind it
        // written. The whole block is added even when the storage is full, so the count keeps
        // showing whether calls still arrive.
        framesSeen.fetch_add (numSamples);
    }

    void audioDeviceAboutToStart (juce::AudioIODevice*) override { starts.fetch_add (1); }
    void audioDeviceStopped() override { stops.fetch_add (1); }

    // Plain floats, unlike the counters: read them after the device has stopped, when the device
    // thread no longer writes.
    std::vector<float> captured[2];
    std::atomic<int64_t> framesSeen { 0 };
    std::atomic<int> inputChannelsSeen { 0 };
    std::atomic<int> starts { 0 }, stops { 0 };
};

class JackCaptureDevices : public testing::Test
{
protected:
    void SetUp() override
    {
        // The skip leaves the input and the ALSA variable null; the test body does not run then,
        // so nothing uses them.
        if (test::BackendProcess::jackServerName().empty())
            GTEST_SKIP() << "no JACK server configured for this run";
        // Comes before any device scan, so that the sound cards of the machine do not enter the
        // lists.
        useAlsaInputs (AlsaInputs::none);
        input = std::make_unique<FakeJackInput> (FakeJackOutput::uniqueName ("qv-capture"), 48000, inputLatencySamples);
        ASSERT_TRUE (input->isOpen());
    }

    ~JackCaptureDevices() override { folder.deleteRecursively(); }

    /** ALSA reads its configuration again whenever its path changes. */
    void useAlsaInputs (AlsaInputs inputs)
    {
        // One file per choice, since rewriting a single file would leave the path, and so what
        // ALSA has read, unchanged.
        const auto config = folder.getChildFile (inputs == AlsaInputs::none ? "none.conf" : "broken.conf");
        ASSERT_TRUE (config.replaceWithText (inputs == AlsaInputs::none ? "" : brokenAlsaConfig));
        // The scoped variable is created once and later calls set the value directly. Assigning a
        // second scoped object would construct it before the first is destroyed, so the first
        // one's clean-up would run last, over the new value.
        if (alsaConfig == nullptr)
            alsaConfig = std::make_unique<test::ScopedEnvironmentVariable> ("ALSA_CONFIG_PATH", config.getFullPathName());
        else
            ::setenv ("ALSA_CONFIG_PATH", config.getFullPathName().toRawUTF8(), 1);
    }

    juce::String inputName() const { return input->name(); }

    // At 48000 Hz this is 480 * 1000 / 48000 = 10 ms, the latency the opened device has to report.
    static constexpr int inputLatencySamples = 480;
    // Declared before the other members, so it is destroyed after them and JUCE is still up while
    // the fake input goes.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const juce::File folder = test::makeTemporaryFolder ("quorvalen-capture-device-");
    std::unique_ptr<test::ScopedEnvironmentVariable> alsaConfig;
    std::unique_ptr<FakeJackInput> input;
};

TEST_F (JackCaptureDevices, ListsJackInputsAndScansAgainOnlyWhenAskedTo)
{
    const auto first = listCaptureDevices (true);
    EXPECT_TRUE (listHas (first, "JACK", inputName()));
    EXPECT_TRUE (listHas (first, "JACK", "system"));
    // JUCE's own JACK client has this name by default; it must not be offered as something to
    // record from.
    EXPECT_FALSE (listHas (first, "JACK", "JUCEJack"));

    FakeJackInput late (FakeJackOutput::uniqueName ("qv-capture-late"), 0);
    ASSERT_TRUE (late.isOpen());
    // The late input is already open here, so an unchanged list shows that the stored result was
    // returned and no scan was made.
    const auto stored = listCaptureDevices (false);
    ASSERT_EQ (stored.size(), first.size());
    for (size_t i = 0; i < stored.size(); ++i)
    {
        EXPECT_EQ (stored[i].typeName, first[i].typeName);
        EXPECT_EQ (stored[i].deviceNames, first[i].deviceNames);
    }
    EXPECT_TRUE (listHas (listCaptureDevices (true), "JACK", late.name()));
}

TEST_F (JackCaptureDevices, OpensTheNamedInputAndDescribesIt)
{
    CaptureDevice device;
    // Starts out non-empty, so the check below proves that a successful open clears it.
    juce::String error = "left from before";
    ASSERT_EQ (device.openCaptureDeviceByName ("JACK", inputName(), error), OpenResult::open) << error;
    EXPECT_EQ (error, "");
    EXPECT_TRUE (device.isOpen());
    EXPECT_FALSE (device.isStarted());

    const auto info = device.getInfo();
    EXPECT_EQ (info.typeName, "JACK");
    EXPECT_EQ (info.deviceName, inputName());
    // The channels are named after the output ports of the other client, because those are what a
    // capture reads from.
    EXPECT_EQ (info.channelNames, juce::StringArray ({ "out_1", "out_2" }));
    EXPECT_EQ (info.sampleRate, 48000.0);
    EXPECT_NEAR (info.inputLatencyMs, inputLatencySamples * 1000.0 / 48000.0, 1.0e-9);
    EXPECT_TRUE (test::runMessageLoopUntil ([&] { return device.getActiveInputChannelCount() == 2; }));
}

TEST_F (JackCaptureDevices, HandsItsCallbackTheSamplesTheInputPlaysAndStopsAndClosesOnce)
{
    constexpr int scriptFrames = 4800;
    // A different period per channel, so a swapped, shifted or mixed channel
    // cannot match; every value is exact in float and none is 0.
    std::vector<float> left (scriptFrames), right (scriptFrames);
    for (int i = 0; i < scriptFrames; ++i)
    {
        // Left repeats every 97 frames and right every 89. Both are prime, so a pair of values
        // recurs only after 97 * 89 = 8633 frames, beyond the 4800 of the script. At frame 97 left
        // is back at 1/128 while right is at -9/128.
        left[(size_t) i] = (float) (i % 97 + 1) / 128.0f;
        right[(size_t) i] = -(float) (i % 89 + 1) / 128.0f;
    }
    ASSERT_TRUE (input->load (left, right));

    CaptureDevice device;
    juce::String error;
    ASSERT_EQ (device.openCaptureDeviceByName ("JACK", inputName(), error), OpenResult::open) << error;
    // Room for two seconds per channel, against a script of 100 ms, which leaves space for the
    // waiting before and after it.
    CapturingCallback callback (2 * 48000);
    device.start (&callback);
    // The repeated start must be ignored: the callback still counts a single start.
    device.start (&callback);
    EXPECT_TRUE (device.isStarted());
    EXPECT_EQ (callback.starts.load(), 1);
    // Both channels have to be arriving before the script plays, or its first frames could be
    // lost.
    ASSERT_TRUE (test::runMessageLoopUntil ([&] { return callback.inputChannelsSeen.load() == 2 && callback.framesSeen.load() > 0; }));

    ASSERT_TRUE (input->play (FakeJackInput::Repeat::once));
    const auto framesBefore = callback.framesSeen.load();
    // The source finishing does not mean the callback has had the tail, so 4800 + 4 * 256 = 5824
    // further frames are awaited as well.
    ASSERT_TRUE (test::runMessageLoopUntil ([&] { return input->hasFinished() && callback.framesSeen.load() > framesBefore + scriptFrames + 4 * jackBlockSamples; }));
    EXPECT_TRUE (input->getFirstScriptFrameTime().has_value());

    device.stop();
    const auto framesAtStop = callback.framesSeen.load();
    EXPECT_EQ (callback.stops.load(), 1);
    EXPECT_FALSE (device.isStarted());
    EXPECT_TRUE (device.isOpen());

    const auto& capturedLeft = callback.captured[0];
    // The delay from the source to the callback is not known, so the script is located by its
    // first non-zero sample; this works because no script value is zero.
    const auto first = std::find_if (capturedLeft.begin(), capturedLeft.end(), [] (float sample) { return sample != 0.0f; });
    ASSERT_NE (first, capturedLeft.end()) << "the script never arrived";
    const auto start = (size_t) (first - capturedLeft.begin());
    // Guarantees that the comparisons below, up to one period past the script, look at frames that
    // were delivered and not at the initial zeros of the storage.
    ASSERT_LE (start + scriptFrames + jackBlockSamples, (size_t) framesAtStop);
    for (size_t i = 0; i < (size_t) scriptFrames; ++i)
    {
        ASSERT_EQ (capturedLeft[start + i], left[i]) << "left, frame " << i;
        // Read at the offset found on the left channel, so a shift of even one frame between the
        // channels fails.
        ASSERT_EQ (callback.captured[1][start + i], right[i]) << "right, frame " << i;
    }
    for (size_t i = start + scriptFrames; i < start + scriptFrames + jackBlockSamples; ++i)
        ASSERT_EQ (capturedLeft[i], 0.0f) << "played once, then silence";

    // Stopped means no more calls, however long the server runs on.
    const auto frameTime = input->getFrameTimeNow();
    // Time is taken from the server's clock, since the callback's own count is expected to stand
    // still. Eight periods are 2048 frames.
    ASSERT_TRUE (test::runMessageLoopUntil ([&] { return input->getFrameTimeNow() - frameTime > 8 * jackBlockSamples; }));
    EXPECT_EQ (callback.framesSeen.load(), framesAtStop);

    // Repeated stops and closes must not reach the callback again, and a start after the close
    // must leave the device not started.
    device.stop();
    device.close();
    device.close();
    EXPECT_EQ (callback.stops.load(), 1);
    EXPECT_FALSE (device.isOpen());
    EXPECT_EQ (device.getInfo().deviceName, "");
    EXPECT_EQ (device.getInputLatencyMs(), 0.0);
    device.start (&callback);
    EXPECT_FALSE (device.isStarted());
}

TEST_F (JackCaptureDevices, ReportsAnInputThatRefusesToOpenApartFromNoInput)
{
    useAlsaInputs (AlsaInputs::oneThatCannotOpen);
    // Makes sure the input is listed first; otherwise the open below could fail for want of a
    // device instead of for a refusal.
    ASSERT_TRUE (listHas (listCaptureDevices (true), "ALSA", brokenAlsaInput));

    CaptureDevice device;
    juce::String error;
    EXPECT_EQ (device.openCaptureDeviceByName ("ALSA", brokenAlsaInput, error), OpenResult::openFailed);
    EXPECT_TRUE (error.isNotEmpty());
    EXPECT_NE (error, "No audio input device is available");
    EXPECT_FALSE (device.isOpen());
}

TEST_F (JackCaptureDevices, FindsNoInputWhenNoTypeListsOne)
{
    // Sends JACK to a server that does not exist, while the empty ALSA configuration from the
    // set-up still applies, so neither type has an input to offer.
    const test::ScopedEnvironmentVariable noJack ("JACK_DEFAULT_SERVER", "quorvalen-no-such-server");
    CaptureDevice device;
    juce::String error;
    EXPECT_EQ (device.openCaptureDeviceByName ("JACK", inputName(), error), OpenResult::noDevice);
    EXPECT_EQ (error, "No audio input device is available");
    EXPECT_FALSE (device.isOpen());
    EXPECT_EQ (device.getInfo().typeName, "");
}

//==============================================================================
/** "<input>" stands for the fake input's name. */
struct ChoiceCase
{
    const char* name;
    AlsaInputs alsa;
    const char* typeName;
    const char* deviceName;
    OpenResult result;
    // This and the device name are empty in the row where the open fails, as a device that did not
    // open reports no names.
    const char* chosenType;
    const char* chosenDevice;
};

class JackCaptureDeviceChoice : public JackCaptureDevices, public testing::WithParamInterface<ChoiceCase>
{
protected:
    // The fake input's name is made unique at run time, after the table of cases was built, so the
    // rows carry a placeholder that is replaced here.
    juce::String resolve (const char* text) const { return juce::String (text).replace ("<input>", inputName()); }
};

TEST_P (JackCaptureDeviceChoice, OpensTheInputTheRulesChoose)
{
    const auto& row = GetParam();
    useAlsaInputs (row.alsa);
    CaptureDevice device;
    juce::String error;
    // The rows show two different fall-backs. An unknown name takes the first input of any type,
    // even when "JACK" was asked for, so a listed broken ALSA input ends in openFailed. With no
    // name and no type the shorter buffer wins, and the same broken input is passed over for
    // "system".
    ASSERT_EQ (device.openCaptureDeviceByName (resolve (row.typeName), resolve (row.deviceName), error), row.result) << error;
    EXPECT_EQ (device.getTypeName(), resolve (row.chosenType));
    EXPECT_EQ (device.getDeviceName(), resolve (row.chosenDevice));
}

// The dummy server's "system" input holds 256 samples (5.3 ms); ALSA's
// inputs report 512 at no rate, scored at 48 kHz (10.7 ms). The server lists
// "system" before any client's input.
INSTANTIATE_TEST_SUITE_P (
    Rules, JackCaptureDeviceChoice,
    testing::Values (
        ChoiceCase { "NamedInputOfTheNamedType", AlsaInputs::none, "JACK", "<input>", OpenResult::open, "JACK", "<input>" },
        ChoiceCase { "NamedInputWithoutAType", AlsaInputs::none, "", "<input>", OpenResult::open, "JACK", "<input>" },
        ChoiceCase { "NamedInputUnderAnUnknownTypeFoundUnderAnyType", AlsaInputs::none, "NoSuchType", "<input>",
                     OpenResult::open, "JACK", "<input>" },
        ChoiceCase { "UnknownNameFallsBackToTheFirstInputOfAnyType", AlsaInputs::none, "JACK", "qv-no-such-input",
                     OpenResult::open, "JACK", "system" },
        ChoiceCase { "UnknownNameWhoseFallBackRefusesIsAnOpenFailure", AlsaInputs::oneThatCannotOpen, "JACK",
                     "qv-no-such-input", OpenResult::openFailed, "", "" },
        ChoiceCase { "NoNamePrefersTheShorterBufferOfALaterType", AlsaInputs::oneThatCannotOpen, "", "", OpenResult::open,
                     "JACK", "system" },
        ChoiceCase { "NoNameUnderATypeTakesItsFirstInput", AlsaInputs::none, "JACK", "", OpenResult::open, "JACK",
                     "system" }),
    test::rowName);

//==============================================================================
TEST (CaptureDevices, AnswerNeutrallyBeforeAnyOpen)
{
    // There is no fixture here to set JUCE up, and no JACK server is needed, so this test also
    // runs where the others are skipped.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    CaptureDevice device;
    device.stop();
    device.close();
    EXPECT_FALSE (device.isOpen());
    EXPECT_FALSE (device.isStarted());
    EXPECT_EQ (device.getActiveInputChannelCount(), 0);
    EXPECT_EQ (device.getCurrentSampleRate(), 0.0);
    EXPECT_EQ (device.getInputLatencyMs(), 0.0);
    const auto info = device.getInfo();
    EXPECT_EQ (info.typeName, "");
    EXPECT_EQ (info.deviceName, "");
    EXPECT_TRUE (info.channelNames.isEmpty());
}

} // namespace
} // namespace quorvalen
