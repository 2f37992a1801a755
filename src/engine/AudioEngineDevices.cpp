// The output-device half of AudioEngine: opening at start-up, switching with
// rollback, following device-list changes, the callback watchdog and the
// Bluetooth latency allowance. Everything here runs on the message thread.
#include "engine/AudioEngine.h"
#include "engine/DeviceSessionLock.h"

#include "core/Logger.h"

#include <sstream>

namespace quorvalen
{
namespace
{
// Matched as substrings of a lower-cased name, so a new entry must be lower case. It must also
// hold each hands-free keyword below, because bluetoothAllowanceMsForName tests this list first
// and returns 0 for a name that fails it.
constexpr const char* bluetoothKeywords[] = { "bluetooth",      "airpods",         "hands-free", "hands free", "hfp",
                                              "a2dp",           "wireless head",   "wireless earbud",          "earbuds" };
constexpr const char* handsFreeKeywords[] = { "hands-free", "hands free", "hfp" };

/** The shortest text that reads back as the number (48000, 250, 44100.5). */
juce::String plainNumberText (double value)
{
    // Default stream formatting keeps six significant digits and drops trailing zeros: 48000.0
    // gives "48000", 44100.5 gives "44100.5".
    std::ostringstream stream;
    stream << value;
    return stream.str();
}
} // namespace

//==============================================================================
juce::String AudioEngine::openDefaultOutputDevice()
{
    JUCE_ASSERT_MESSAGE_THREAD
    juce::AudioDeviceManager::AudioDeviceSetup options;
    options.useDefaultInputChannels = false;
    options.useDefaultOutputChannels = true;

    // No inputs, up to two outputs and no saved state. The options name no device, so the manager
    // picks the default one itself.
    auto error = deviceManager.initialise (0, 2, nullptr, true, {}, &options);

    // With no device at all the manager reports success and opens nothing.
    if (error.isEmpty() && deviceManager.getCurrentAudioDevice() == nullptr)
        error = "no output device available";

    return error;
}

// Returns an error text, empty on success. A failure can leave the type already switched or the
// old device closed; undoing that is the job of setOutputDevice, which saves the earlier state
// before calling this.
juce::String AudioEngine::applyOutputDeviceChoice (const juce::String& typeName, const juce::String& deviceName)
{
    if (typeName != deviceManager.getCurrentAudioDeviceType())
    {
        bool typeExists = false;
        for (auto* type : deviceManager.getAvailableDeviceTypes())
            typeExists = typeExists || type->getTypeName() == typeName;

        // The manager ignores a type name it does not know, so without this check the setup below
        // would be applied to the type that was current before.
        if (! typeExists)
            return "Audio output device type '" + typeName + "' not found";

        // The false keeps this step from being recorded as an explicit choice; the setup applied
        // at the end, with true, is the one that counts.
        deviceManager.setCurrentAudioDeviceType (typeName, false);
    }

    // A JACK client or ALSA card that appeared since the last scan is not
    // listed yet; one scan of the type finds it.
    if (auto* type = deviceManager.getCurrentDeviceTypeObject(); type != nullptr && ! type->getDeviceNames (false).contains (deviceName))
        type->scanForDevices();

    // A device that stopped under us (its JACK server went away) still has the
    // requested setup; without closing it the manager would keep the dead object.
    if (auto* device = deviceManager.getCurrentAudioDevice(); device != nullptr && ! device->isOpen())
        deviceManager.closeAudioDevice();

    // Read only after the type switch, so that the fields not overwritten here come from the new
    // type's setup.
    auto setup = deviceManager.getAudioDeviceSetup();
    setup.outputDeviceName = deviceName;
    // Output only: no input name, no input channels, and the default flag off so that the manager
    // does not fill the channels in again.
    setup.inputDeviceName = {};
    setup.inputChannels.clear();
    setup.useDefaultInputChannels = false;
    setup.useDefaultOutputChannels = true;
    return deviceManager.setAudioDeviceSetup (setup, true);
}

// Switches the manager and, on success alone, remembers the pair as the preferred output that
// followDeviceList restores. It registers no callback: openOutputDevice and selectOutputDevice do
// that through onOutputDeviceOpened. Some callers, openOutputDevice among them, already hold the
// DeviceSessionLock, so it is taken nested here.
juce::String AudioEngine::setOutputDevice (const juce::String& typeName, const juce::String& deviceName)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const DeviceSessionLock deviceLock;
    // One name without the other is refused before anything is touched: a type with an empty
    // device name returns this text and the open device plays on.
    if (typeName.isEmpty() != deviceName.isEmpty())
        return "typeName and deviceName must both be supplied (or both empty)";

    if (typeName.isEmpty())
    {
        const auto error = openDefaultOutputDevice();
        // Choosing the system default forgets the preferred output even if the default failed to
        // open, so followDeviceList has nothing to restore afterwards.
        preferredTypeName = {};
        preferredDeviceName = {};
        refreshDeviceSnapshot (false);
        deviceSnapshot.fellBackToDefault = false;
        rebuildBeatRepeatSchedules();
        return error;
    }

    // Both are saved before applyOutputDeviceChoice, which may change the type or close the
    // device.
    const auto previousSetup = deviceManager.getAudioDeviceSetup();
    const auto previousTypeName = deviceManager.getCurrentAudioDeviceType();
    const auto error = applyOutputDeviceChoice (typeName, deviceName);

    if (error.isNotEmpty())
    {
        if (previousTypeName.isNotEmpty())
        {
            // The type goes back first, because a setup is applied to the current type and the
            // saved device name belongs to the previous one.
            if (deviceManager.getCurrentAudioDeviceType() != previousTypeName)
                deviceManager.setCurrentAudioDeviceType (previousTypeName, true);

            const auto rollbackError = deviceManager.setAudioDeviceSetup (previousSetup, true);
            if (rollbackError.isNotEmpty())
                logMessage (logWarn, "audio", "rollback to previous device failed: " + rollbackError);
        }

        // The snapshot shows whatever the rollback left open. The caller gets the error of the
        // requested switch; a rollback error is only logged.
        refreshDeviceSnapshot (false);
        return error;
    }

    refreshDeviceSnapshot (false);
    // Cleared after the refresh, which carries the old flag over into the new snapshot.
    deviceSnapshot.fellBackToDefault = false;
    preferredTypeName = typeName;
    preferredDeviceName = deviceName;
    // A successful switch lifts the block on automatic restores that an earlier failed one had
    // set.
    lastRestoreFailedName = {};
    return {};
}

juce::String AudioEngine::openPreferredOrDefaultDevice (const juce::String& typeName, const juce::String& deviceName,
                                                        bool& fellBack)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto startMs = juce::Time::getMillisecondCounterHiRes();
    fellBack = false;
    juce::String error;

    if (typeName.isNotEmpty() && deviceName.isNotEmpty())
    {
        error = setOutputDevice (typeName, deviceName);
        if (error.isNotEmpty())
        {
            logMessage (logWarn, "audio", "preferred device '" + deviceName + "' (" + typeName + ") not available: "
                                              + error + "; using system default");
            fellBack = true;
            // From here on the error is that of the default open. If this fails too, fellBack is
            // still true and the text returned is not empty.
            error = openDefaultOutputDevice();
        }
    }
    else
    {
        // Also reached when just one of the two names is given: that counts as no preference here,
        // whereas setOutputDevice would return an error.
        error = openDefaultOutputDevice();
    }

    auto line = "audio device open took " + juce::String (juce::Time::getMillisecondCounterHiRes() - startMs, 1) + " ms";
    if (error.isNotEmpty())
        line << " (error: " << error << ")";
    logMessage (logInfo, "audio", line);
    return error;
}

juce::String AudioEngine::openOutputDevice (const juce::String& typeName, const juce::String& deviceName, bool* fellBackOut)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const DeviceSessionLock deviceLock;
    bool fellBack = false;
    const auto error = openPreferredOrDefaultDevice (typeName, deviceName, fellBack);

    if (fellBackOut != nullptr)
        *fellBackOut = fellBack;

    // The callback, the listener and the watchdog are attached only after a successful open. After
    // a failure, a later selectOutputDevice can still attach them.
    if (error.isEmpty())
        onOutputDeviceOpened (fellBack);
    else
        refreshDeviceSnapshot (false);  // the list still shows what exists

    return error;
}

juce::String AudioEngine::selectOutputDevice (const juce::String& typeName, const juce::String& deviceName)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const bool openedBefore = callbackRegistered;
    // openedBefore is read ahead of this call so that only the first successful open runs
    // onOutputDeviceOpened; later switches keep the existing registrations.
    const auto error = setOutputDevice (typeName, deviceName);

    if (error.isEmpty() && ! openedBefore)
        onOutputDeviceOpened (false);

    // The caller reports the status with its reply.
    devicePresentAtLastChange = deviceManager.getCurrentAudioDevice() != nullptr;
    // Storing the status here keeps notifyAudioStatusIfChanged from announcing again what the
    // reply already tells.
    lastReportedReady = isDeviceReady();
    return error;
}

void AudioEngine::onOutputDeviceOpened (bool fellBack)
{
    // The manager ignores a second registration of the same object.
    deviceManager.addAudioCallback (&callbackGuard);
    deviceManager.addChangeListener (&deviceChangeListener);
    callbackRegistered = true;

    // The watchdog starts from the present count with a full set of restart attempts, so nothing
    // counted before this open is held against the new device.
    lastCallbackCount = masterClock.getCallbackCount();
    stalledTicks = 0;
    restartAttempts = 0;
    deviceWatchdog.startTimer (deviceWatchdogIntervalMs);

    rebuildBeatRepeatSchedules();
    // The refresh comes before the flag, which it would otherwise overwrite with the old one, and
    // before the two log calls, which read the snapshot.
    refreshDeviceSnapshot (false);
    deviceSnapshot.fellBackToDefault = fellBack;

    logDeviceTypes();
    logOpenEndpoint (fellBack);

    devicePresentAtLastChange = deviceManager.getCurrentAudioDevice() != nullptr;
    lastReportedReady = isDeviceReady();
}

void AudioEngine::logDeviceTypes() const
{
    for (const auto& type : deviceSnapshot.types)
    {
        auto line = "device type '" + type.name + "': " + juce::String (type.outputDevices.size()) + " output device(s)";
        if (! type.outputDevices.isEmpty())
            line << " [" << type.outputDevices.joinIntoString (", ") << "]";
        logMessage (logInfo, "audio", line);
    }
}

void AudioEngine::logOpenEndpoint (bool fellBack)
{
    // The raw figure of the device, without the Bluetooth allowance. 480 samples at 48000 Hz on a
    // Bluetooth output log as outLatencySamples=480 and outLatencyMs=260.0, with "(incl 250ms
    // heuristic)".
    int latencySamples = 0;
    if (auto* device = deviceManager.getCurrentAudioDevice(); device != nullptr && device->isOpen())
        latencySamples = juce::jmax (device->getOutputLatencyInSamples(), 0);

    auto line = "open endpoint: type='" + deviceSnapshot.currentTypeName + "' name='" + deviceSnapshot.currentDeviceName
                + "' sr=" + plainNumberText (deviceSnapshot.currentSampleRate)
                + " buffer=" + juce::String (deviceSnapshot.currentBufferSize)
                + " outCh=" + juce::String (deviceSnapshot.outputChannelCount)
                + " bits=" + juce::String (deviceSnapshot.bitDepth)
                + " outLatencySamples=" + juce::String (latencySamples)
                + " outLatencyMs=" + juce::String (deviceSnapshot.outputLatencyMs, 1);
    if (deviceSnapshot.heuristicExtraLatencyMs > 0.0)
        line << " (incl " << plainNumberText (deviceSnapshot.heuristicExtraLatencyMs) << "ms heuristic)";
    if (fellBack)
        line << " (fell back to default)";
    logMessage (logInfo, "audio", line);
}

//==============================================================================
void AudioEngine::refreshDeviceSnapshot (bool rescan)
{
    JUCE_ASSERT_MESSAGE_THREAD
    AudioDeviceSnapshot snapshot;

    for (auto* type : deviceManager.getAvailableDeviceTypes())
    {
        // Without a rescan, the names are those the type found at its last scan.
        if (rescan)
            type->scanForDevices();
        snapshot.types.push_back ({ type->getTypeName(), type->getDeviceNames (false) });
    }

    if (rescan)
        devicesScanned = true;

    snapshot.currentTypeName = deviceManager.getCurrentAudioDeviceType();
    // Taken from the setup, not from the device, so the name stays visible when a device has
    // stopped, while the rate, buffer size and channel count below stay 0.
    snapshot.currentDeviceName = deviceManager.getAudioDeviceSetup().outputDeviceName;

    if (auto* device = deviceManager.getCurrentAudioDevice(); device != nullptr && device->isOpen())
    {
        snapshot.currentSampleRate = device->getCurrentSampleRate();
        snapshot.currentBufferSize = device->getCurrentBufferSizeSamples();
        snapshot.outputChannelCount = device->getActiveOutputChannels().countNumberOfSetBits();
        snapshot.bitDepth = device->getCurrentBitDepth();
    }

    snapshot.outputLatencyMs = getOutputLatencyMs();
    snapshot.heuristicExtraLatencyMs = bluetoothExtraLatencyMs();
    // The snapshot is built anew, so the flag must be carried over; only the callers that know
    // better change it afterwards.
    snapshot.fellBackToDefault = deviceSnapshot.fellBackToDefault;
    deviceSnapshot = std::move (snapshot);
}

void AudioEngine::rescanDevices()
{
    JUCE_ASSERT_MESSAGE_THREAD
    const DeviceSessionLock deviceLock;
    // The scan comes first because followDeviceList judges by the snapshot's lists. Before the
    // first successful open there is no output to follow.
    refreshDeviceSnapshot (true);
    if (callbackRegistered)
        followDeviceList();
}

void AudioEngine::handleDeviceListChanged()
{
    JUCE_ASSERT_MESSAGE_THREAD
    const DeviceSessionLock deviceLock;
    // Shutdown sets this flag before it closes the device; a change handled after that must not
    // open one again.
    if (isShutDown)
        return;

    refreshDeviceSnapshot (false);
    followDeviceList();
    // Following the list may have opened a device with another rate, and the schedules are built
    // at the device rate.
    rebuildBeatRepeatSchedules();

    if (onDevicesChanged)
        onDevicesChanged();

    notifyAudioStatusIfChanged();
}

bool AudioEngine::isCurrentOutputListed() const
{
    // Compares names within the snapshot alone, so the caller must have refreshed it.
    for (const auto& type : deviceSnapshot.types)
        if (type.name == deviceSnapshot.currentTypeName)
            return type.outputDevices.contains (deviceSnapshot.currentDeviceName);

    return true;  // a type we cannot see is not evidence of a vanished device
}

// Needs a fresh snapshot and runs in two steps: replace a lost output with the default, then go
// back to the preferred one if it is listed. When a preferred USB output is unplugged, the first
// step opens the default and the second finds nothing listed; when it is plugged in again, only
// the second step acts.
void AudioEngine::followDeviceList()
{
    const bool devicePresent = deviceManager.getCurrentAudioDevice() != nullptr;

    // JUCE keeps a JACK device whose client has left, so a device missing from
    // the latest scan counts as vanished too. The fall-back runs only when a
    // device was there at the previous look: a failed default open broadcasts
    // another change, and retrying on it would loop for as long as no device exists.
    const bool outputVanished = devicePresent && ! isCurrentOutputListed();
    if ((! devicePresent && devicePresentAtLastChange) || outputVanished)
    {
        logMessage (logWarn, "audio", "current output device disappeared; falling back to default");
        if (outputVanished)
            deviceManager.closeAudioDevice();
        openDefaultOutputDevice();
        refreshDeviceSnapshot (false);
    }

    // A failed default open stores false here, so the next change does not try again.
    devicePresentAtLastChange = deviceManager.getCurrentAudioDevice() != nullptr;

    // No restore while one is running, when no output is preferred, when the last restore of this
    // name failed, or when it is already the current one.
    if (restoringPreferred || preferredDeviceName.isEmpty() || lastRestoreFailedName == preferredDeviceName
        || deviceSnapshot.currentDeviceName == preferredDeviceName)
        return;

    bool preferredListed = false;
    for (const auto& type : deviceSnapshot.types)
        if (type.name == preferredTypeName)
            preferredListed = type.outputDevices.contains (preferredDeviceName);

    if (! preferredListed)
        return;

    // Copied now because setOutputDevice replaces the snapshot, and the log line needs the name
    // the output had moved to.
    const auto movedTo = deviceSnapshot.currentDeviceName;
    const juce::ScopedValueSetter<bool> restoring (restoringPreferred, true);
    const auto error = setOutputDevice (preferredTypeName, preferredDeviceName);
    // Remembered so that further list changes do not repeat a failing open; a later successful
    // setOutputDevice clears it.
    if (error.isNotEmpty())
        lastRestoreFailedName = preferredDeviceName;

    auto line = "output moved to '" + movedTo + "'; restoring '" + preferredDeviceName + "'";
    if (error.isNotEmpty())
        line << " failed: " << error;
    logMessage (logWarn, "audio", line);

    refreshDeviceSnapshot (false);
    devicePresentAtLastChange = deviceManager.getCurrentAudioDevice() != nullptr;
}

void AudioEngine::notifyAudioStatusIfChanged()
{
    const bool ready = isDeviceReady();
    if (ready == lastReportedReady)
        return;

    // Stored before the callback, so a check made from inside it sees no change and does not
    // announce twice.
    lastReportedReady = ready;
    if (onAudioStatusChanged)
        onAudioStatusChanged();
}

//==============================================================================
void AudioEngine::checkAudioCallbackWatchdog()
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto callbackCount = masterClock.getCallbackCount();
    auto* device = deviceManager.getCurrentAudioDevice();

    // A device that stopped on its own (its JACK server went away) is held by
    // the manager but never calls back again: it counts as stalled, unlike
    // having no device at all.
    if (device == nullptr)
    {
        // Without a device there is nothing to restart, and the next one starts with no stalled
        // ticks.
        stalledTicks = 0;
        lastCallbackCount = callbackCount;
        return;
    }

    if (callbackCount != lastCallbackCount)
    {
        lastCallbackCount = callbackCount;
        stalledTicks = 0;
        // One new block restores all the attempts, so the limit applies to a single stall, not to
        // the whole run.
        restartAttempts = 0;
        return;
    }

    // At 500 ms a tick, frozen ticks one to three return here; the fourth makes the count 4, above
    // the limit of 3, and goes on to the restart about two seconds into the stall.
    if (++stalledTicks <= watchdogStalledTicksBeforeRestart)
        return;

    stalledTicks = 0;
    // With the attempts used up, the watchdog leaves the device alone until blocks arrive again or
    // onOutputDeviceOpened resets the count.
    if (restartAttempts >= watchdogMaxRestartAttempts)
        return;

    ++restartAttempts;
    // The name is read before the restart, since closing the device destroys the object behind
    // this pointer.
    logMessage (logError, "audio", "audio callback stalled on '" + device->getName() + "' (cb#" + juce::String (callbackCount)
                                       + " unchanged); restarting device, attempt " + juce::String (restartAttempts) + "/"
                                       + juce::String (watchdogMaxRestartAttempts));
    restartOutputDevice();

    if (restartAttempts == watchdogMaxRestartAttempts)
        logMessage (logError, "audio", "audio device did not recover after " + juce::String (watchdogMaxRestartAttempts)
                                           + " attempts; playback needs a device change or restart");
}

void AudioEngine::restartOutputDevice()
{
    const DeviceSessionLock deviceLock;
    // Close, then reopen the last setup; the registered callback and listener stay.
    const auto setup = deviceManager.getAudioDeviceSetup();
    // Closing first forces a real reopen: the manager returns early when it is given an unchanged
    // setup while it still holds a device.
    deviceManager.closeAudioDevice();
    const auto error = deviceManager.setAudioDeviceSetup (setup, false);
    if (error.isNotEmpty())
        logMessage (logWarn, "audio", "device restart failed: " + error);

    refreshDeviceSnapshot (false);
    devicePresentAtLastChange = deviceManager.getCurrentAudioDevice() != nullptr;

    if (onDevicesChanged)
        onDevicesChanged();

    notifyAudioStatusIfChanged();
}

bool AudioEngine::isDeviceReady() const
{
    auto* device = deviceManager.getCurrentAudioDevice();
    return device != nullptr && device->isOpen();
}

//==============================================================================
bool AudioEngine::isBluetoothOutputName (const juce::String& outputName)
{
    if (outputName.isEmpty())
        return false;

    const auto lower = outputName.toLowerCase();
    // "bt" counts only as a separate word, so "Speaker BT" matches and "Subtle Audio" does not.
    if (lower.contains (" bt ") || lower.endsWith (" bt") || lower.startsWith ("bt "))
        return true;

    for (const auto* keyword : bluetoothKeywords)
        if (lower.contains (keyword))
            return true;

    return false;
}

double AudioEngine::bluetoothExtraLatencyMs() const
{
    return bluetoothAllowanceMsForName (deviceManager.getAudioDeviceSetup().outputDeviceName);
}

double AudioEngine::bluetoothAllowanceMsForName (const juce::String& outputName)
{
    if (! isBluetoothOutputName (outputName))
        return 0.0;

    // A Bluetooth name gets the larger allowance only with a hands-free keyword: "Headset
    // Hands-Free" gives 400, "Headset A2DP" 250.
    const auto lower = outputName.toLowerCase();
    for (const auto* keyword : handsFreeKeywords)
        if (lower.contains (keyword))
            return handsFreeAllowanceMs;

    return bluetoothAllowanceMs;
}

double AudioEngine::getOutputLatencyMs() const
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr || ! device->isOpen())
        return 0.0;

    const double rateHz = device->getCurrentSampleRate();
    // Written as a negation so that a rate that is not a number is caught along with 0 and
    // negative ones, before the division.
    if (! (rateHz > 0.0))
        return 0.0;

    // A negative latency report counts as 0. 441 samples at 44100 Hz give 10 ms, or 260 ms with
    // the 250 ms allowance.
    return juce::jmax (device->getOutputLatencyInSamples(), 0) / rateHz * 1000.0 + bluetoothExtraLatencyMs();
}

void AudioEngine::setKeepAwake (bool shouldKeepAwake)
{
    JUCE_ASSERT_MESSAGE_THREAD
    activity.keepAwake.store (shouldKeepAwake, std::memory_order_relaxed);
    logMessage (logInfo, "audio", juce::String ("keep-awake ") + (shouldKeepAwake ? "on" : "off"));
}

} // namespace quorvalen
