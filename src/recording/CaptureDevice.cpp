/*
 * Chooses, opens and runs one audio input device, and lists the inputs there are to choose from.
 * Opening closes the previous device, scans fresh device types, picks a device by falling
 * preference and opens it; start and stop then attach and detach the callback, and close stops the
 * device before releasing it. The device is held beside the types and the manager it came from and
 * has to be released before them. The list is separate: it is kept in a static and scanned again
 * only on request.
 */
#include "recording/CaptureDevice.h"

#include "core/Logger.h"
#include "engine/DeviceSessionLock.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <algorithm>
#include <cmath>

namespace quorvalen
{
namespace
{
using DeviceTypes = juce::OwnedArray<juce::AudioIODeviceType>;
using OwnedDevice = std::unique_ptr<juce::AudioIODevice>;

constexpr double fallbackSampleRateHz = 48000.0;
const juce::String noInputDeviceText = "No audio input device is available";

/** Never the first choice: an exclusive-mode device shuts every other
    program out of it, and DirectSound adds tens of ms of latency. */
bool isAvoidedAtFirst (const juce::String& typeName)
{
    return typeName == "Windows Audio (Exclusive Mode)" || typeName == "DirectSound";
}

/** Fresh device types: a type object that has scanned once (ALSA's) never
    scans again, so only a new one sees a device plugged in since. */
DeviceTypes makeDeviceTypes (juce::AudioDeviceManager& manager)
{
    DeviceTypes types;
    manager.createAudioDeviceTypes (types);
    return types;
}

juce::StringArray scanInputNames (juce::AudioIODeviceType& type)
{
    // JUCE wants a scan before a type is asked for names or devices, so createInput relies on this
    // having run on the same type object.
    type.scanForDevices();
    return type.getDeviceNames (true);
}

OwnedDevice createInput (juce::AudioIODeviceType& type, const juce::String& deviceName)
{
    // The first argument is the output name, left empty for an input-only device. The caller owns
    // what createDevice returns, which may be null.
    return OwnedDevice (type.createDevice ({}, deviceName));
}

/** The rate to open at: the device's own, else 48 kHz, unless the device
    lists rates without it (an ALSA hardware device reports no current rate
    before it opens and refuses one it cannot run): then its nearest. */
double openingSampleRate (juce::AudioIODevice& device)
{
    if (device.getCurrentSampleRate() > 0.0)
        return device.getCurrentSampleRate();

    const auto ratesHz = device.getAvailableSampleRates();
    if (ratesHz.isEmpty() || ratesHz.contains (fallbackSampleRateHz))
        return fallbackSampleRateHz;
    // Listed rates of 44100 and 96000 lie 3900 and 48000 away, so 44100 is taken; on a tie the
    // rate listed first wins.
    return *std::min_element (ratesHz.begin(), ratesHz.end(), [] (double a, double b)
                              { return std::abs (a - fallbackSampleRateHz) < std::abs (b - fallbackSampleRateHz); });
}

/** The default buffer's length; a device without a current rate is taken
    to run at 48 kHz. */
double latencyScoreMs (juce::AudioIODevice& device)
{
    // Compares time, not samples: 960 samples at 96 kHz score the same 10 ms as 480 at 48 kHz.
    const auto rateHz = device.getCurrentSampleRate();
    return device.getDefaultBufferSize() * 1000.0 / (rateHz > 0.0 ? rateHz : fallbackSampleRateHz);
}

/** The first input of the type named `deviceName` (any, when empty) that the
    type can create. */
OwnedDevice createFirstMatching (juce::AudioIODeviceType& type, const juce::String& deviceName)
{
    // With an empty name, an input that cannot be created is passed over and the next one is
    // tried.
    for (const auto& name : scanInputNames (type))
        if (deviceName.isEmpty() || name == deviceName)
            if (auto device = createInput (type, name))
                return device;
    return {};
}

OwnedDevice chooseUnderType (DeviceTypes& types, const juce::String& typeName, const juce::String& deviceName)
{
    // The first type of that name settles the search, even when it yields no device; chooseDevice
    // then widens it.
    for (auto* type : types)
        if (type->getTypeName() == typeName)
            return createFirstMatching (*type, deviceName);
    return {};
}

/** Among the shared-mode types, the candidate with the shortest default
    buffer; the earlier type keeps a tie. */
OwnedDevice chooseLowestLatency (DeviceTypes& types, const juce::String& deviceName)
{
    OwnedDevice best;
    double bestScoreMs = 0.0;
    for (auto* type : types)
    {
        if (isAvoidedAtFirst (type->getTypeName()))
            continue;

        const auto names = scanInputNames (*type);
        // Without a wished name only the type's first input competes. For a type without inputs,
        // names[0] is an empty string in JUCE, not an error, and the next test skips the type.
        const auto candidate = deviceName.isNotEmpty() ? deviceName : names[0];
        if (candidate.isEmpty() || ! names.contains (candidate))
            continue;

        if (auto device = createInput (*type, candidate))
        {
            const auto scoreMs = latencyScoreMs (*device);
            if (best == nullptr || scoreMs < bestScoreMs)
            {
                best = std::move (device);
                bestScoreMs = scoreMs;
            }
        }
    }
    return best;
}

// Takes the first device that can be created, in type order and without a score. The types avoided
// at first are included here, so a machine with no other input still gets one.
OwnedDevice chooseUnderAnyType (DeviceTypes& types, const juce::String& deviceName)
{
    for (auto* type : types)
        if (auto device = createFirstMatching (*type, deviceName))
            return device;
    return {};
}

// The names are a wish, not a condition. Asked for a device under a type, it tries that pair, then
// the device under any type, then any input at all. The result can thus be another device than the
// one named, and is null only when no type could create an input.
OwnedDevice chooseDevice (DeviceTypes& types, const juce::String& typeName, const juce::String& deviceName)
{
    auto device = typeName.isNotEmpty() ? chooseUnderType (types, typeName, deviceName)
                                        : chooseLowestLatency (types, deviceName);
    if (device == nullptr)
        device = chooseUnderAnyType (types, deviceName);
    if (device == nullptr && deviceName.isNotEmpty())
        device = chooseUnderAnyType (types, {});
    return device;
}

/** Every input channel the device names, and at least one. */
juce::BigInteger allInputChannels (juce::AudioIODevice& device)
{
    // Two channel names set bits 0 and 1. A device that names none is still asked for its first
    // channel, as an empty mask would request no input.
    juce::BigInteger channels;
    channels.setRange (0, juce::jmax (1, device.getInputChannelNames().size()), true);
    return channels;
}

std::vector<AudioDeviceTypeEntry>& storedCaptureList()
{
    static std::vector<AudioDeviceTypeEntry> list;
    return list;
}
} // namespace

//==============================================================================
std::vector<AudioDeviceTypeEntry> listCaptureDevices (bool refresh)
{
    JUCE_ASSERT_MESSAGE_THREAD
    static bool listed = false;
    auto& list = storedCaptureList();
    // A flag rather than a test for an empty list: a scan that found nothing counts too, and is
    // not repeated until a refresh is asked for.
    if (listed && ! refresh)
        return list;

    const DeviceSessionLock deviceLock;
    juce::AudioDeviceManager manager;
    std::vector<AudioDeviceTypeEntry> scanned;
    // The temporary array of types lives until the loop ends; only names are copied out of it, so
    // nothing in the list refers to a type.
    for (auto* type : makeDeviceTypes (manager))
        scanned.push_back ({ type->getTypeName(), scanInputNames (*type) });

    list = std::move (scanned);
    listed = true;
    return list;
}

//==============================================================================
CaptureDevice::CaptureDevice() : deviceManager (std::make_unique<juce::AudioDeviceManager>()) {}

CaptureDevice::~CaptureDevice()
{
    // From the dependent to what it depends on: the device was made by a type, and the types by
    // the manager.
    close();
    deviceTypes.clear();
    deviceManager.reset();
}

CaptureDevice::OpenResult CaptureDevice::openCaptureDeviceByName (const juce::String& typeName,
                                                                  const juce::String& deviceName,
                                                                  juce::String& errorOut)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const DeviceSessionLock deviceLock;
    // With a device open, close() takes a DeviceSessionLock while this one is held, so the lock
    // has to allow nesting on one thread.
    close();
    errorOut.clear();

    // The device closed above was the last user of the old types.
    deviceTypes = makeDeviceTypes (*deviceManager);
    auto chosen = chooseDevice (deviceTypes, typeName, deviceName);
    if (chosen == nullptr)
    {
        errorOut = noInputDeviceText;
        return OpenResult::noDevice;
    }

    const auto error = chosen->open (allInputChannels (*chosen), {}, openingSampleRate (*chosen),
                                     chosen->getDefaultBufferSize());
    // No other device is tried when opening fails; the fallbacks cover only devices that cannot be
    // found or created. The chosen one is destroyed on return and the one closed above does not
    // come back, so isOpen() is false.
    if (error.isNotEmpty())
    {
        errorOut = error;
        return OpenResult::openFailed;
    }

    // Stored before the log line, which reads its values through the member.
    device = std::move (chosen);
    logMessage (logInfo, "recording",
                "capture device open type=" + getTypeName() + " device=" + getDeviceName()
                    + " rate=" + juce::String (getCurrentSampleRate(), 1)
                    + " buffer=" + juce::String (device->getCurrentBufferSizeSamples())
                    + " channels=" + juce::String (getActiveInputChannelCount())
                    + " inLatencyMs=" + juce::String (getInputLatencyMs(), 1));
    return OpenResult::open;
}

// Does nothing without an open device, with a null callback or when already started, so a second
// callback does not replace the first. The device calls the callback on its own thread, so it has
// to live until stop() or close().
void CaptureDevice::start (juce::AudioIODeviceCallback* callback)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (! isOpen() || started || callback == nullptr)
        return;

    device->start (callback);
    started = true;
}

void CaptureDevice::stop()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (! started)
        return;

    device->stop();
    // The flag follows the calls made here, not the device: one that stops by itself still reads
    // as started until this runs.
    started = false;
}

void CaptureDevice::close()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (device == nullptr)
        return;

    const DeviceSessionLock deviceLock;
    // Has to precede the reset, as stop() uses the device. The test above is for a held device,
    // not for isOpen(), so one that has closed by itself is still stopped and released.
    stop();
    device->close();
    device.reset();
}

//==============================================================================
bool CaptureDevice::isOpen() const noexcept
{
    return device != nullptr && device->isOpen();
}

bool CaptureDevice::isStarted() const noexcept
{
    return started;
}

juce::String CaptureDevice::getTypeName() const
{
    return device != nullptr ? device->getTypeName() : juce::String();
}

juce::String CaptureDevice::getDeviceName() const
{
    return device != nullptr ? device->getName() : juce::String();
}

juce::StringArray CaptureDevice::getInputChannelNames() const
{
    return device != nullptr ? device->getInputChannelNames() : juce::StringArray();
}

int CaptureDevice::getActiveInputChannelCount() const
{
    return device != nullptr ? device->getActiveInputChannels().countNumberOfSetBits() : 0;
}

double CaptureDevice::getCurrentSampleRate() const
{
    return device != nullptr ? device->getCurrentSampleRate() : 0.0;
}

double CaptureDevice::getInputLatencyMs() const
{
    const auto rateHz = getCurrentSampleRate();
    // Also covers the case of no device, whose rate reads as 0, so the pointer below is not null;
    // written as a negation, it catches NaN too. 480 samples at 48 kHz give 10 ms.
    if (! (rateHz > 0.0))
        return 0.0;
    return device->getInputLatencyInSamples() * 1000.0 / rateHz;
}

CaptureDeviceInfo CaptureDevice::getInfo() const
{
    // A snapshot by value: it does not follow later changes, and without a device holds empty
    // names and zeros.
    return { getTypeName(), getDeviceName(), getInputChannelNames(), getCurrentSampleRate(), getInputLatencyMs() };
}

} // namespace quorvalen
