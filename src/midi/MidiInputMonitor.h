#pragma once

#include "core/MonotonicClock.h"
#include "midi/MidiControlMapper.h"
#include "midi/MidiDevices.h"

#include <juce_events/juce_events.h>
#include <array>
#include <atomic>
#include <set>
#include <memory>
#include <optional>
#include <vector>

namespace quorvalen
{
class MidiScratchTarget;
class Replies;

/** One message as the device thread queued it; absent data bytes are -1. */
struct QueuedMidiMessage
{
    std::int64_t timeMs = 0;
    int status = 0;
    int data1 = -1;
    int data2 = -1;
};

/** What the scratch routes keep per input. */
struct MidiScratchRouteState
{
    std::array<bool, deckCount> jogTouched {};
    /** When a deck claimed by jog movement alone is let go; 0 for none. */
    std::array<std::int64_t, deckCount> jogReleaseAtMs {};
    bool crossfaderReversed = false;
    bool hasJogTouchControl = false;
    int scratchTicksPerTurn = 512;
};

/** One enabled controller: its port, its queue from the device thread, its
    decoder and its paired output for lights and meters. Owned by the monitor. */
class ActiveMidiInput final : public MidiInputReceiver
{
public:
    /** Slots of the ring from the device thread; it holds one fewer message. */
    static constexpr int queueSlots = 512;
    static constexpr int relativeJogControls = 5;

    ActiveMidiInput (MidiPortInfo port, const MidiControllerProfile& profile, const MonotonicClock& clock);

    //==============================================================================
    // Thread: the device's. No lock, no allocation.
    void midiReceived (const std::uint8_t* bytes, int numBytes) noexcept override;

    //==============================================================================
    // Thread: message.
    /** Moves the oldest queued message into `message`; false when none is left. */
    bool takeQueued (QueuedMidiMessage& message);
    /** Messages waiting now; the device thread may add more meanwhile. */
    int queuedCount() const noexcept;
    int takeDroppedCount() noexcept { return dropped.exchange (0); }
    std::int64_t getLastActivityMs() const noexcept { return lastActivityMs.load (std::memory_order_relaxed); }
    bool isOpen() const noexcept { return input != nullptr; }

    /** Sends each frame that is one, in order; nothing without an output. */
    void send (const DeckFrames& frames);
    void send (const PadFrames& frames);
    void sendDeckSelectionLights();
    /** Logs each init frame and sends them when the output is open. */
    void sendInitFrames();

    const MidiPortInfo port;
    const MidiControllerProfile& profile;
    MidiControlMapper mapper;
    MidiDeckSelection deckSelection;
    MidiScratchRouteState route;
    std::array<bool, deckCount> deckToggleLatch {};

    std::unique_ptr<OpenMidiInput> input;
    std::unique_ptr<OpenMidiOutput> output;

    std::int64_t lastRawReportMs = 0;
    /** Jog movement summed per deck and control until it is reported. */
    std::array<std::array<double, relativeJogControls>, deckCount> relativeSums {};
    std::array<std::array<std::int64_t, relativeJogControls>, deckCount> relativeTimesMs {};
    std::int64_t lastRelativeFlushMs = 0;

    /** The last sent feedback; -1 for never, so the first update always sends. */
    struct FeedbackCache
    {
        int meterLevel = -1, playLight = -1, cueLight = -1, hotCueCount = -1;
    } feedback;
    /** Until then every feedback update is sent, changed or not. */
    std::int64_t feedbackResendUntilMs = 0;

private:
    void sendFrame (const MidiFeedbackFrame& frame);

    const MonotonicClock& clock;
    std::atomic<std::int64_t> lastActivityMs { 0 };
    std::atomic<int> dropped { 0 };
    // The ring: the device thread fills the slot at writeIndex, then
    // publishes the next index with release; the message thread reads the
    // slots before the index it acquires and hands each back the same way
    // through readIndex. One slot always stays empty, so a full ring holds
    // queueSlots - 1 messages. Plain atomics of our own (not a JUCE fifo,
    // built without the sanitizers) so a ThreadSanitizer build sees the hand-over.
    std::atomic<int> writeIndex { 0 }, readIndex { 0 };
    std::array<QueuedMidiMessage, queueSlots> queue {};

    JUCE_DECLARE_NON_COPYABLE (ActiveMidiInput)
};

/** Follows the enabled MIDI controllers: drains their queues 60 times a
    second, decodes through their profiles, routes deck toggles and the scratch
    controls (play/pause, jog touch, jog movement, crossfader) into the scratch
    session, and reports controls, raw messages, deck selections and the device
    list. Every other control (gains, markers, browsing, ...) is only reported:
    the frontend acts on it, so acting here too would apply it twice. Sends the
    controllers' lights and meters. Profiles are read on first use, so a run
    that never sees MIDI never reads them. Thread: message, except where noted. */
class MidiInputMonitor : private juce::Timer
{
public:
    static constexpr int tickIntervalMs = 16;
    static constexpr std::int64_t relativeFlushIntervalMs = 33;
    static constexpr std::int64_t rawReportIntervalMs = 250;
    static constexpr std::int64_t devicesListIntervalMs = 250;
    static constexpr std::int64_t feedbackResendWindowMs = 2000;
    static constexpr std::int64_t jogReleaseDelayMs = 120;

    /** `clock` must outlive the monitor. Every time the monitor keeps is in
        milliseconds on that clock; the times it reports are those moved to
        the wall clock (milliseconds since 1970) by the offset between the two
        taken at construction, so a wall clock set back never reorders them. */
    explicit MidiInputMonitor (std::unique_ptr<MidiDevices> devices, const MonotonicClock& clock = steadyClock());
    ~MidiInputMonitor() override;

    /** Other ports than the system's (a test's). While no input is enabled only. */
    void useDevices (std::unique_ptr<MidiDevices> devicesToUse);
    /** Where the profiles are read from on first use. Before that use only. */
    void useProfileFolder (const juce::File& folder);
    /** The session the scratch routes drive; null: the routes do nothing. It must outlive its use. */
    void setScratchTarget (MidiScratchTarget* target) noexcept { scratch = target; }
    /** Where the reports go, from now on; null: nowhere. */
    void setBridge (Replies* replies) noexcept { bridge = replies; }
    Replies* getBridge() const noexcept { return bridge; }

    /** The profile for a device name, reading the profiles the first time. */
    const MidiControllerProfile* findProfile (const juce::String& deviceName);

    /** Closes every input and opens those listed that are present and have a
        profile; the reports go to `replies` from now on. */
    void setEnabledInputs (const juce::StringArray& identifiers, Replies* replies);
    void setDeckSelection (const juce::String& identifier, bool deck1Enabled, bool deck2Enabled);
    /** Applied to the enabled input, and kept for the run for a device
        present or enabled, so it also holds when the device is enabled later;
        right to left for an absent device is dropped with a warning. */
    void setCrossfaderReversed (const juce::String& identifier, bool reversed);
    juce::var buildDevicesListPayload();
    /** Lights off and ports closed, before JUCE ends; nothing is reported. */
    void shutdown();

    /** One pass over the inputs, as the timer runs it. */
    void tick();

    // Feedback, from the playhead emitter's ticks.
    void updatePlayLights (bool playing);
    void updateMarkerLights (bool cueOn, int markerCount);
    void updateChannelMeters (float peakLeft, float peakRight, bool active);

    const std::vector<std::unique_ptr<ActiveMidiInput>>& getInputs() const noexcept { return inputs; }

    /** A time of the monitor's clock as the reports give it: milliseconds since 1970. */
    double wallClockMs (std::int64_t clockMs) const noexcept { return (double) (clockMs + wallClockOffsetMs); }

private:
    void timerCallback() override { tick(); }
    std::int64_t nowMs() const { return clock.nowUs() / 1000; }
    std::unique_ptr<ActiveMidiInput> openInput (const MidiPortInfo& port, const MidiControllerProfile& profile);
    std::unique_ptr<OpenMidiOutput> openControllerOutput (const juce::String& inputName);
    void closeInput (ActiveMidiInput& input);
    void storeCrossfaderDirection (const juce::String& identifier, bool reversed);
    bool isPresentInput (const juce::String& identifier);
    bool drainInput (ActiveMidiInput& input, std::int64_t now);
    void handleEvent (ActiveMidiInput& input, const QueuedMidiMessage& message, const MidiControlEvent& event,
                      std::optional<std::pair<MidiControlEvent, std::int64_t>>& pendingCrossfader,
                      std::array<std::array<double, ActiveMidiInput::relativeJogControls>, deckCount>& sums,
                      std::array<std::array<std::int64_t, ActiveMidiInput::relativeJogControls>, deckCount>& times);
    void toggleDeck (ActiveMidiInput& input, const MidiControlEvent& event);
    void routeControlToScratch (ActiveMidiInput& input, std::int64_t timeMs, const MidiControlEvent& event);
    void routeJogToScratch (ActiveMidiInput& input, std::int64_t timeMs, const MidiControlEvent& event);
    void expireJogTouches (ActiveMidiInput& input, std::int64_t now);
    void flushRelativeControls();
    void sendRelativeControls (ActiveMidiInput& input);

    void broadcast (const juce::String& type, const juce::var& payload);
    void sendControlMessage (ActiveMidiInput& input, std::int64_t timeMs, const MidiControlEvent& event);
    void sendRawMessage (ActiveMidiInput& input, const QueuedMidiMessage& message);
    void broadcastDeckSelection (ActiveMidiInput& input);

    std::unique_ptr<MidiDevices> devices;
    const MonotonicClock& clock;
    /** Wall-clock milliseconds minus the clock's at construction. */
    const std::int64_t wallClockOffsetMs;
    juce::File profileFolder;
    std::optional<MidiControllerProfiles> profiles;
    MidiScratchTarget* scratch = nullptr;
    Replies* bridge = nullptr;
    /** The devices whose crossfader runs right to left. */
    std::set<juce::String> reversedCrossfaders;
    std::vector<std::unique_ptr<ActiveMidiInput>> inputs;
    std::int64_t lastDevicesListMs = 0;

    JUCE_DECLARE_NON_COPYABLE (MidiInputMonitor)
};

/** The "midi-mappings" folder beside the executable, or the source tree's
    when the build put none there. */
juce::File defaultProfileFolder();

} // namespace quorvalen
