/*
 * Takes raw MIDI from device threads through a lock-free ring per controller and handles it on the
 * message thread at each timer tick. A tick drains the ring, decodes each message through the
 * controller's profile, filters it by deck selection, then drives the scratch session and reports
 * to the bridge. Jog movement and crossfader positions are condensed before they are reported,
 * while the scratch session gets each of them as it is decoded. Light and meter updates go the
 * other way, to the paired output, and are skipped while unchanged. Inputs hold references to
 * loaded profiles, so the profile set must stay loaded while inputs are open.
 */
#include "midi/MidiInputMonitor.h"

#include "core/Logger.h"
#include "core/Replies.h"
#include "core/StringHash.h"
#include "midi/MidiScratchTarget.h"

#include <algorithm>
#include <unordered_map>

namespace quorvalen
{
namespace
{
constexpr const char* tag = "midi";
// The comparisons are strict, so a value of exactly 0.5 counts as released.
constexpr double pressedThreshold = 0.5;

bool isDeck (int deck) noexcept { return deck == 1 || deck == 2; }

// Gives the column a jog control uses in the per-deck sum and time arrays, or -1 for a control
// that is not summed. The numbering must match relativeJogControlAt, which turns a column back
// into its control when the sums are reported.
int relativeJogIndex (MidiControl control)
{
    switch (control)
    {
        case MidiControl::jogScratch: return 0;
        case MidiControl::jogPitchBend: return 1;
        case MidiControl::jogSearch: return 2;
        case MidiControl::wheelPitchBend: return 3;
        case MidiControl::wheelSearch: return 4;
        default: return -1;
    }
}

// Inverse of relativeJogIndex: entry 3 is wheelPitchBend because that control maps to 3.
// Reordering one without the other would report movement under the wrong control.
constexpr MidiControl relativeJogControlAt[ActiveMidiInput::relativeJogControls] = {
    MidiControl::jogScratch, MidiControl::jogPitchBend, MidiControl::jogSearch,
    MidiControl::wheelPitchBend, MidiControl::wheelSearch,
};

// Pads each byte to two digits, so a byte of 5 reads "05" and the columns stay aligned in the log.
juce::String hexBytes (const MidiFrame& frame)
{
    juce::StringArray bytes;
    for (auto byte : frame)
        bytes.add (juce::String::toHexString ((int) byte).paddedLeft ('0', 2));
    return bytes.joinIntoString (" ");
}

// Turns the -1 that marks an absent data byte into a void var, so a report can't confuse it with a
// real value.
juce::var dataByte (int value)
{
    return value < 0 ? juce::var() : juce::var (value);
}
} // namespace

juce::File defaultProfileFolder()
{
    const auto beside = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("midi-mappings");
    if (beside.isDirectory())
        return beside;
#ifdef QUORVALEN_SOURCE_MIDI_MAPPINGS
    return juce::File (QUORVALEN_SOURCE_MIDI_MAPPINGS);
#else
    // With no source folder compiled in, the path is returned even though no such directory
    // exists; the caller gets a location, not a promise that it is there.
    return beside;
#endif
}

//==============================================================================
ActiveMidiInput::ActiveMidiInput (MidiPortInfo portToUse, const MidiControllerProfile& profileToUse,
                                  const MonotonicClock& clockToUse)
    : port (std::move (portToUse)), profile (profileToUse), mapper (&profile), clock (clockToUse)
{
    // Copied once from the mapper so that jog routing reads plain fields for each movement instead
    // of asking the mapper again.
    route.hasJogTouchControl = mapper.hasJogTouchControl();
    route.scratchTicksPerTurn = mapper.scratchTicksPerTurn();
}

// Producer side of the ring. It only touches atomics and the one slot the reader can't see yet,
// which is why it needs no lock.
void ActiveMidiInput::midiReceived (const std::uint8_t* bytes, int numBytes) noexcept
{
    const auto nowMs = clock.nowUs() / 1000;
    // Stored before the full check, so a message that is dropped still counts as device activity.
    lastActivityMs.store (nowMs, std::memory_order_relaxed);
    const auto write = writeIndex.load (std::memory_order_relaxed);
    // Wraps from slot 511 back to 0. If the next index equals the reader's, the ring is full:
    // advancing would make it look empty and lose everything queued.
    const auto next = (write + 1) % queueSlots;
    if (next == readIndex.load (std::memory_order_acquire))
    {
        // The newest message is the one given up; those already queued stay intact. The count is
        // reported and reset by the next drain.
        dropped.fetch_add (1, std::memory_order_relaxed);
        return;
    }
    // A long message (system exclusive) keeps its first three bytes only.
    auto& slot = queue[(size_t) write];
    slot.timeMs = nowMs;
    slot.status = numBytes > 0 ? bytes[0] : 0;
    slot.data1 = numBytes > 1 ? bytes[1] : -1;
    slot.data2 = numBytes > 2 ? bytes[2] : -1;
    // Must come after the slot is filled: the release store makes the slot's contents visible to
    // the reader that acquires this index.
    writeIndex.store (next, std::memory_order_release);
}

bool ActiveMidiInput::takeQueued (QueuedMidiMessage& message)
{
    const auto read = readIndex.load (std::memory_order_relaxed);
    if (read == writeIndex.load (std::memory_order_acquire))
        return false;
    // The copy has to finish before readIndex moves on, because that store gives the slot back to
    // the device thread, which may overwrite it at once.
    message = queue[(size_t) read];
    readIndex.store ((read + 1) % queueSlots, std::memory_order_release);
    return true;
}

int ActiveMidiInput::queuedCount() const noexcept
{
    const auto read = readIndex.load (std::memory_order_relaxed);
    const auto write = writeIndex.load (std::memory_order_acquire);
    // Adding queueSlots keeps the difference positive after the write index has wrapped: write 3
    // and read 510 give (3 - 510 + 512) % 512 = 5.
    return (write - read + queueSlots) % queueSlots;
}

// A status of 0 marks an unused entry in a frame array and is skipped. The output must be open;
// both send overloads check that before calling.
void ActiveMidiInput::sendFrame (const MidiFeedbackFrame& frame)
{
    if (frame.status == 0)
        return;
    const std::uint8_t bytes[] = { (std::uint8_t) frame.status, (std::uint8_t) frame.data1, (std::uint8_t) frame.data2 };
    output->send (bytes, 3);
}

void ActiveMidiInput::send (const DeckFrames& frames)
{
    if (output != nullptr)
        for (const auto& frame : frames)
            sendFrame (frame);
}

void ActiveMidiInput::send (const PadFrames& frames)
{
    if (output != nullptr)
        for (const auto& frame : frames)
            sendFrame (frame);
}

void ActiveMidiInput::sendDeckSelectionLights()
{
    send (mapper.deckSelectionLightFrames (deckSelection.isEnabled (1), deckSelection.isEnabled (2)));
}

void ActiveMidiInput::sendInitFrames()
{
    // The frames are logged even without an output, so the log shows what the profile asked for
    // and that it could not be delivered.
    for (const auto& frame : profile.initFrames)
        logMessage (logInfo, tag, "init frame -> '" + port.name + "': " + hexBytes (frame)
                                      + (output == nullptr ? " (NO OUTPUT)" : ""));
    if (output == nullptr)
        return;
    for (const auto& frame : profile.initFrames)
        output->send (frame.data(), (int) frame.size());
}

//==============================================================================
MidiInputMonitor::MidiInputMonitor (std::unique_ptr<MidiDevices> devicesToUse, const MonotonicClock& clockToUse)
    : devices (std::move (devicesToUse)), clock (clockToUse),
      wallClockOffsetMs (juce::Time::currentTimeMillis() - clockToUse.nowUs() / 1000),
      profileFolder (defaultProfileFolder())
{
}

MidiInputMonitor::~MidiInputMonitor()
{
    // shutdown empties the input list, so running it again after an explicit call finds nothing
    // left to close.
    shutdown();
}

void MidiInputMonitor::useDevices (std::unique_ptr<MidiDevices> devicesToUse)
{
    // Open inputs hold ports obtained from the current devices object, so it may be replaced only
    // while there are none.
    jassert (inputs.empty());
    devices = std::move (devicesToUse);
}

void MidiInputMonitor::useProfileFolder (const juce::File& folder)
{
    // The folder is read once, so a change after the profiles are loaded would have no effect.
    jassert (! profiles.has_value());
    profileFolder = folder;
}

const MidiControllerProfile* MidiInputMonitor::findProfile (const juce::String& deviceName)
{
    // Loaded on the first lookup and then kept. Later lookups reuse the same set, which also keeps
    // valid the profile references held by open inputs.
    if (! profiles)
        profiles = MidiControllerProfiles::loadFrom (profileFolder);
    return profiles->find (deviceName);
}

void MidiInputMonitor::shutdown()
{
    stopTimer();
    // Cleared before the inputs close, so nothing that happens during closing can reach the reply
    // target any more.
    bridge = nullptr;
    for (auto& input : inputs)
        closeInput (*input);
    inputs.clear();
}

// Pairs an input with an output by name. An exact match ignoring case wins at once; otherwise one
// name must contain the other, and only a single such output is accepted. Null means the
// controller runs without lights.
std::unique_ptr<OpenMidiOutput> MidiInputMonitor::openControllerOutput (const juce::String& inputName)
{
    const auto outputs = devices->listOutputs();
    for (const auto& output : outputs)
        if (output.name.equalsIgnoreCase (inputName))
            return devices->openOutput (output.identifier);

    // Points into the local outputs list, which stays unchanged until the function returns.
    const MidiPortInfo* candidate = nullptr;
    for (const auto& output : outputs)
    {
        // Tested both ways because either side may carry the longer name: "Deck A" pairs with
        // "Deck A Out", and the reverse also holds.
        if (! output.name.containsIgnoreCase (inputName) && ! inputName.containsIgnoreCase (output.name))
            continue;
        if (candidate != nullptr)
            return nullptr;  // two partial matches: guessing could light another controller
        candidate = &output;
    }
    return candidate != nullptr ? devices->openOutput (candidate->identifier) : nullptr;
}

// Builds the input, opens its port, pairs an output if the profile lists any, sets the lights to
// their resting state and only then starts delivery. Returns null if the port can't be opened; a
// failed output is tolerated.
std::unique_ptr<ActiveMidiInput> MidiInputMonitor::openInput (const MidiPortInfo& port, const MidiControllerProfile& profile)
{
    auto input = std::make_unique<ActiveMidiInput> (port, profile, clock);
    // Restores the direction stored for this device earlier in the run, before any crossfader
    // message can arrive.
    input->route.crossfaderReversed = reversedCrossfaders.count (port.identifier) > 0;
    // The input passes itself as the receiver, so its address must not change while the port is
    // open. It lives on the heap, so moving the unique_ptr into the list leaves it in place.
    input->input = devices->openInput (port.identifier, *input);
    if (input->input == nullptr)
    {
        logMessage (logWarn, tag, "could not open MIDI input " + port.name);
        return nullptr;
    }
    if (! profile.outputs.empty())
        input->output = openControllerOutput (port.name);
    logMessage (logInfo, tag, "enabled '" + port.name + "' output=" + (input->output != nullptr ? "open" : "none")
                                  + " initFrames=" + juce::String ((int) profile.initFrames.size()));
    if (input->output != nullptr)
    {
        // These frames bypass the feedback cache, which stays at -1, so the first real update of
        // each kind is still sent.
        input->send (input->mapper.channelMeterFrames (0.0f, 0.0f));
        input->send (input->mapper.playLightFrames (false));
        input->send (input->mapper.cueLightFrames (false));
        input->send (input->mapper.hotCueLightFrames (0));
        input->sendDeckSelectionLights();
        // For the next 2000 ms, feedback updates are repeated even when unchanged, so a frame the
        // controller ignored just after opening is sent again.
        input->feedbackResendUntilMs = nowMs() + feedbackResendWindowMs;
    }
    input->input->start();
    input->sendInitFrames();
    return input;
}

void MidiInputMonitor::closeInput (ActiveMidiInput& input)
{
    if (input.output != nullptr)
    {
        // The off frames must go out before the output is released, because send does nothing once
        // it is null.
        input.send (input.mapper.channelMeterFrames (0.0f, 0.0f));
        input.send (input.mapper.playLightFrames (false));
        input.send (input.mapper.cueLightFrames (false));
        input.send (input.mapper.deckSelectionLightFrames (false, false));
        input.send (input.mapper.hotCueLightFrames (0));
        input.output.reset();
    }
    // The device thread delivers nothing once this returns, so the input may be freed after.
    input.input.reset();
}

void MidiInputMonitor::setEnabledInputs (const juce::StringArray& identifiers, Replies* replies)
{
    // Reports the jog movement still being summed while the old bridge and the old inputs exist;
    // both are replaced below and the sums would go with them.
    flushRelativeControls();
    bridge = replies;
    // Inputs that stay wanted are closed too and reopened from scratch, so their deck selection,
    // latches and jog state start afresh.
    for (auto& input : inputs)
        closeInput (*input);
    inputs.clear();

    // One pass over the client's list, however long, against the few ports present.
    const auto ports = devices->listInputs();
    std::unordered_map<juce::String, bool, StringHash> portWanted;
    for (const auto& port : ports)
        portWanted.emplace (port.identifier, false);
    // Identifiers that match no port are passed over, and a repeated one just sets the same flag
    // again, so a port is never opened twice on account of the list.
    for (const auto& identifier : identifiers)
        if (const auto port = portWanted.find (identifier); port != portWanted.end())
            port->second = true;

    // Opens in the order the system lists the ports, not in the order of the request. A port
    // without a profile, or one that fails to open, is skipped without stopping the rest.
    for (const auto& port : ports)
    {
        if (! portWanted[port.identifier])
            continue;
        const auto* profile = findProfile (port.name);
        if (profile == nullptr)
        {
            logMessage (logWarn, tag, "ignoring unsupported MIDI input enable request: " + port.name);
            continue;
        }
        if (auto input = openInput (port, *profile))
            inputs.push_back (std::move (input));
    }

    // The timer runs only while there is an input to drain.
    if (inputs.empty())
        stopTimer();
    else
        startTimer (tickIntervalMs);
}

void MidiInputMonitor::setDeckSelection (const juce::String& identifier, bool deck1Enabled, bool deck2Enabled)
{
    for (auto& input : inputs)
    {
        if (input->port.identifier != identifier)
            continue;
        input->deckSelection.setEnabled (1, deck1Enabled);
        input->deckSelection.setEnabled (2, deck2Enabled);
        // Forgets a button that was held, so the next press acts on the new selection even if its
        // release was never seen.
        input->deckToggleLatch = {};
        input->sendDeckSelectionLights();
        broadcastDeckSelection (*input);
        return;
    }
    // Reached only when no enabled input matched. An identifier that belongs to no present port is
    // ignored without a log line.
    if (isPresentInput (identifier))
        logMessage (logWarn, tag, "deck selection target is not an enabled input: " + identifier);
}

void MidiInputMonitor::storeCrossfaderDirection (const juce::String& identifier, bool reversed)
{
    // Kept only for devices there are: a client's made-up identifiers would
    // otherwise fill the set for the rest of the run.
    if (! reversed)
    {
        // Removing needs no presence check, as it can only shrink the set.
        reversedCrossfaders.erase (identifier);
        return;
    }
    // An enabled input is accepted even if the system no longer lists its port; the port list is
    // queried only when this test fails.
    const auto isEnabled = std::any_of (inputs.begin(), inputs.end(), [&identifier] (const auto& input)
                                        { return input->port.identifier == identifier; });
    if (isEnabled || isPresentInput (identifier))
        reversedCrossfaders.insert (identifier);
    else
        logMessage (logWarn, tag, "ignoring the crossfader direction of an absent MIDI input: " + clientText (identifier));
}

bool MidiInputMonitor::isPresentInput (const juce::String& identifier)
{
    const auto ports = devices->listInputs();
    return std::any_of (ports.begin(), ports.end(), [&identifier] (const MidiPortInfo& port)
                        { return port.identifier == identifier; });
}

void MidiInputMonitor::setCrossfaderReversed (const juce::String& identifier, bool reversed)
{
    storeCrossfaderDirection (identifier, reversed);
    for (auto& input : inputs)
        if (input->port.identifier == identifier)
        {
            // The stored set is read only when an input opens, so one already open has to be
            // updated here as well.
            input->route.crossfaderReversed = reversed;
            if (scratch != nullptr)
                scratch->setCrossfaderReversed (identifier, reversed);
        }
}

juce::var MidiInputMonitor::buildDevicesListPayload()
{
    juce::Array<juce::var> entries;
    for (const auto& port : devices->listInputs())
    {
        const auto* profile = findProfile (port.name);
        const ActiveMidiInput* active = nullptr;
        for (const auto& input : inputs)
            if (input->port.identifier == port.identifier)
            {
                active = input.get();
                break;
            }
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("name", port.name);
        entry->setProperty ("identifier", port.identifier);
        // The loop covers only ports the system lists now, so each entry is connected by
        // definition.
        entry->setProperty ("connected", true);
        entry->setProperty ("manufacturer", profile != nullptr ? juce::var (profile->label()) : juce::var());
        entry->setProperty ("controllerProfile", profile != nullptr ? juce::var ("MIDI deck") : juce::var());
        entry->setProperty ("enabled", active != nullptr && active->isOpen());
        const auto activityMs = active != nullptr ? active->getLastActivityMs() : 0;
        // An activity time of 0 means nothing has been received since the input was opened, and it
        // is reported as void instead of as a date.
        entry->setProperty ("lastActivityMs", activityMs > 0 ? juce::var (wallClockMs (activityMs)) : juce::var());
        entries.add (juce::var (entry));
    }
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("inputs", entries);
    return juce::var (payload);
}

//==============================================================================
void MidiInputMonitor::tick()
{
    const auto now = nowMs();
    bool anyActivity = false;
    // The call stands left of the || on purpose: the other way round, one active input would
    // short-circuit the expression and leave the later queues undrained.
    for (auto& input : inputs)
        anyActivity = drainInput (*input, now) || anyActivity;

    // The list goes out only after MIDI activity and at most once per 250 ms, which keeps the
    // activity times fresh without sending the whole list at every tick.
    if (anyActivity && bridge != nullptr && now - lastDevicesListMs >= devicesListIntervalMs)
    {
        lastDevicesListMs = now;
        broadcast ("MIDI_DEVICES_LIST", buildDevicesListPayload());
    }
}

// One tick for one controller: empties its queue, reports the condensed crossfader and jog values,
// and lets go of jogs whose time is up. Returns whether any message was taken, even one that
// decodes to no event.
bool MidiInputMonitor::drainInput (ActiveMidiInput& input, std::int64_t now)
{
    if (now < input.feedbackResendUntilMs)
        input.sendDeckSelectionLights();

    // Collects this tick's movement only; it is added to the input's longer-running sums after the
    // queue has been read.
    std::array<std::array<double, ActiveMidiInput::relativeJogControls>, deckCount> sums {};
    std::array<std::array<std::int64_t, ActiveMidiInput::relativeJogControls>, deckCount> times {};
    // Each new position replaces the one before, so a fast sweep yields one report per tick, sent
    // after the other controls of the batch but with its own time.
    std::optional<std::pair<MidiControlEvent, std::int64_t>> pendingCrossfader;

    if (const auto dropped = input.takeDroppedCount(); dropped > 0)
        logMessage (logWarn, tag, "dropped " + juce::String (dropped) + " queued message(s) from " + input.port.name);

    std::optional<QueuedMidiMessage> lastRaw;
    // Only what was queued when the tick began: a device sending faster than
    // the ticks drain would otherwise keep the message thread here for good.
    QueuedMidiMessage message;
    for (auto pending = input.queuedCount(); pending > 0 && input.takeQueued (message); --pending)
    {
        lastRaw = message;
        if (const auto event = input.mapper.decode (message.status, message.data1, message.data2))
            handleEvent (input, message, *event, pendingCrossfader, sums, times);
    }

    if (pendingCrossfader)
        sendControlMessage (input, pendingCrossfader->second, pendingCrossfader->first);

    for (size_t deck = 0; deck < (size_t) deckCount; ++deck)
        for (size_t control = 0; control < (size_t) ActiveMidiInput::relativeJogControls; ++control)
            if (sums[deck][control] != 0.0)
            {
                input.relativeSums[deck][control] += sums[deck][control];
                input.relativeTimesMs[deck][control] = times[deck][control];
            }
    // Checked once per tick, so the real interval is a whole number of ticks: at exactly 16 ms
    // apart, 32 ms is too early and the sums go out at 48 ms.
    if (now - input.lastRelativeFlushMs >= relativeFlushIntervalMs)
    {
        sendRelativeControls (input);
        input.lastRelativeFlushMs = now;
    }

    // Runs after the queue is handled, so movement drained in this tick first pushes its release
    // time back.
    expireJogTouches (input, now);

    if (! lastRaw)
        return false;
    // Measured on the message's own arrival time. Only the last message of a tick is a candidate,
    // so raw reports are a sample, not a full log.
    if (lastRaw->timeMs - input.lastRawReportMs >= rawReportIntervalMs)
    {
        input.lastRawReportMs = lastRaw->timeMs;
        sendRawMessage (input, *lastRaw);
    }
    return true;
}

// Sorts one decoded event: deck toggles first, then the deck selection filter, then the scratch
// routes, and last the report. Jog sums and the crossfader are handed back through the reference
// parameters for drainInput to report after the loop.
void MidiInputMonitor::handleEvent (ActiveMidiInput& input, const QueuedMidiMessage& message, const MidiControlEvent& event,
                                    std::optional<std::pair<MidiControlEvent, std::int64_t>>& pendingCrossfader,
                                    std::array<std::array<double, ActiveMidiInput::relativeJogControls>, deckCount>& sums,
                                    std::array<std::array<std::int64_t, ActiveMidiInput::relativeJogControls>, deckCount>& times)
{
    // Handled before the filter, so that the button of a deck that is switched off can still
    // switch it on.
    if (event.control == MidiControl::deckToggle)
    {
        toggleDeck (input, event);
        return;
    }
    if (! input.deckSelection.admits (event))
        return;

    // Sees each crossfader position as it comes, before the reports are thinned to the last one
    // per tick.
    routeControlToScratch (input, message.timeMs, event);

    const auto jogIndex = relativeJogIndex (event.control);
    if (event.kind == MidiControlKind::relative && jogIndex >= 0 && isDeck (event.deck))
    {
        sums[(size_t) event.deck - 1][(size_t) jogIndex] += event.value;
        times[(size_t) event.deck - 1][(size_t) jogIndex] = message.timeMs;
        // The scratch session gets the single movement with its own time, not the sum, so its
        // motion isn't held back by the report interval.
        routeJogToScratch (input, message.timeMs, event);
        return;
    }
    if (event.kind == MidiControlKind::absolute && event.control == MidiControl::crossfader)
    {
        pendingCrossfader = std::make_pair (event, message.timeMs);
        return;
    }
    sendControlMessage (input, message.timeMs, event);
}

// Acts on the press edge only. The latch stays set until a value of 0.5 or less arrives, so
// repeated messages from a held button don't flip the deck back and forth.
void MidiInputMonitor::toggleDeck (ActiveMidiInput& input, const MidiControlEvent& event)
{
    const auto deck = event.deck;
    if (! isDeck (deck))
    {
        logMessage (logWarn, tag, input.port.name + " produced an invalid deck-toggle index");
        return;
    }
    auto& latch = input.deckToggleLatch[(size_t) deck - 1];
    if (event.value <= pressedThreshold)
    {
        latch = false;
        return;
    }
    if (latch)
        return;
    latch = true;

    // During a scratch session the button chooses one deck and drops the other; without a session
    // each deck is switched on or off independently.
    if (scratch != nullptr && scratch->hasSession())
    {
        input.deckSelection.selectOnly (deck);
        scratch->selectDeck (input.port.identifier, deck, input.route.crossfaderReversed);
        // 3 - deck names the other deck: 1 gives 2 and 2 gives 1.
        scratch->releaseDeck (input.port.identifier, 3 - deck);
        if (bridge != nullptr)
            scratch->broadcastSessionState (*bridge);
    }
    else
    {
        input.deckSelection.toggle (deck);
    }
    input.sendDeckSelectionLights();
    broadcastDeckSelection (input);
    logMessage (logInfo, tag, input.port.name + " deck " + juce::String (deck)
                                  + (input.deckSelection.isEnabled (deck) ? " enabled" : " disabled"));
}

void MidiInputMonitor::routeControlToScratch (ActiveMidiInput& input, std::int64_t timeMs, const MidiControlEvent& event)
{
    juce::ignoreUnused (timeMs);
    if (scratch == nullptr)
        return;
    const auto& device = input.port.identifier;
    // Only the press acts; the release would otherwise toggle playback a second time.
    if (event.control == MidiControl::playPause && event.kind == MidiControlKind::button && event.value > pressedThreshold)
    {
        if (scratch->togglePlayPause() && bridge != nullptr)
            scratch->broadcastSessionState (*bridge);
    }
    else if (event.control == MidiControl::jogTouch && event.kind == MidiControlKind::button && isDeck (event.deck))
    {
        const bool touched = event.value > pressedThreshold;
        input.route.jogTouched[(size_t) event.deck - 1] = touched;
        // The sensor now decides when the hand is off, so a timed release still pending from
        // untouched movement is cancelled.
        input.route.jogReleaseAtMs[(size_t) event.deck - 1] = 0;
        if (scratch->applyJogTouch (device, event.deck, touched) && bridge != nullptr)
            scratch->broadcastSessionState (*bridge);
    }
    else if (event.control == MidiControl::crossfader && event.kind == MidiControlKind::absolute)
    {
        // Mirrors the range for a reversed crossfader: a raw 0.25 becomes 0.75. The session
        // receives both the mirrored and the raw value.
        const auto position = input.route.crossfaderReversed ? 1.0 - event.value : event.value;
        scratch->applyCrossfader (device, position, event.value, input.route.crossfaderReversed);
    }
}

// Turns jog ticks into a fraction of a platter turn for the scratch session. Search and wheel
// movement is left to the reports.
void MidiInputMonitor::routeJogToScratch (ActiveMidiInput& input, std::int64_t timeMs, const MidiControlEvent& event)
{
    if (scratch == nullptr || event.value == 0.0)
        return;
    if (event.control != MidiControl::jogScratch && event.control != MidiControl::jogPitchBend)
        return;
    const auto deckIndex = (size_t) event.deck - 1;
    // A controller with a touch sensor moves the session only while touched; one without it passes
    // on every movement.
    if (input.route.hasJogTouchControl && ! input.route.jogTouched[deckIndex])
        return;
    // Counts below 2 become 1, which avoids dividing by zero. With 512 ticks per turn, a movement
    // of 8 is 8 / 512 = 0.015625 of a turn.
    const auto ticks = input.route.scratchTicksPerTurn < 2 ? 1 : input.route.scratchTicksPerTurn;
    const bool applied = scratch->applyJog (input.port.identifier, event.deck, event.value / ticks, (double) timeMs);
    // Without a touch sensor nothing says the hand left: the deck is let go a while after the last move.
    if (applied && ! input.route.jogTouched[deckIndex])
        input.route.jogReleaseAtMs[deckIndex] = timeMs + jogReleaseDelayMs;
}

void MidiInputMonitor::expireJogTouches (ActiveMidiInput& input, std::int64_t now)
{
    for (int deck = 1; deck <= deckCount; ++deck)
    {
        auto& releaseAt = input.route.jogReleaseAtMs[(size_t) deck - 1];
        if (releaseAt <= 0 || now < releaseAt)
            continue;
        // Cleared before the scratch check, so a deadline fires once and doesn't linger when no
        // session target is set.
        releaseAt = 0;
        if (scratch == nullptr)
            continue;
        scratch->releaseDeck (input.port.identifier, deck);
        if (bridge != nullptr)
            scratch->broadcastSessionState (*bridge);
    }
}

void MidiInputMonitor::flushRelativeControls()
{
    for (auto& input : inputs)
        sendRelativeControls (*input);
}

// Reports the summed movement of each deck as one relative event per control, stamped with the
// time of the last movement in it.
void MidiInputMonitor::sendRelativeControls (ActiveMidiInput& input)
{
    for (int deck = 1; deck <= deckCount; ++deck)
        for (size_t control = 0; control < (size_t) ActiveMidiInput::relativeJogControls; ++control)
        {
            auto& sum = input.relativeSums[(size_t) deck - 1][control];
            if (sum != 0.0 && input.deckSelection.isEnabled (deck))
            {
                MidiControlEvent event;
                event.control = relativeJogControlAt[control];
                event.kind = MidiControlKind::relative;
                event.deck = deck;
                event.value = sum;
                sendControlMessage (input, input.relativeTimesMs[(size_t) deck - 1][control], event);
            }
            // Cleared even when nothing was sent. Movement on a deck that was switched off
            // meanwhile is discarded, not reported in a burst when the deck comes back.
            sum = 0.0;
        }
}

//==============================================================================
void MidiInputMonitor::broadcast (const juce::String& type, const juce::var& payload)
{
    if (bridge != nullptr)
        bridge->broadcast (type, payload);
}

void MidiInputMonitor::sendControlMessage (ActiveMidiInput& input, std::int64_t timeMs, const MidiControlEvent& event)
{
    // Checked here as well as in broadcast, so no payload is built when nobody listens.
    if (bridge == nullptr)
        return;
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("deviceIdentifier", input.port.identifier);
    payload->setProperty ("timestampMs", wallClockMs (timeMs));
    payload->setProperty ("kind", midiControlKindName (event.kind));
    payload->setProperty ("control", midiControlName (event.control));
    // Controls that belong to neither deck carry a void deck, and the pad property is left out
    // entirely unless it is above 0.
    payload->setProperty ("deck", isDeck (event.deck) ? juce::var (event.deck) : juce::var());
    if (event.pad > 0)
        payload->setProperty ("pad", event.pad);
    // Receivers find either "pressed" or "value", never both: buttons are reduced to a yes or no,
    // while other kinds keep their number.
    if (event.kind == MidiControlKind::button)
        payload->setProperty ("pressed", event.value > pressedThreshold);
    else
        payload->setProperty ("value", event.value);
    broadcast ("MIDI_CONTROL", juce::var (payload));
}

void MidiInputMonitor::sendRawMessage (ActiveMidiInput& input, const QueuedMidiMessage& message)
{
    if (bridge == nullptr)
        return;
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("deviceIdentifier", input.port.identifier);
    payload->setProperty ("timestampMs", wallClockMs (message.timeMs));
    payload->setProperty ("statusByte", message.status);
    payload->setProperty ("data1", dataByte (message.data1));
    payload->setProperty ("data2", dataByte (message.data2));
    broadcast ("MIDI_MESSAGE", juce::var (payload));
}

void MidiInputMonitor::broadcastDeckSelection (ActiveMidiInput& input)
{
    if (bridge == nullptr)
        return;
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("deviceIdentifier", input.port.identifier);
    payload->setProperty ("deck1Enabled", input.deckSelection.isEnabled (1));
    payload->setProperty ("deck2Enabled", input.deckSelection.isEnabled (2));
    broadcast ("MIDI_DECK_SELECTION", juce::var (payload));
}

//==============================================================================
void MidiInputMonitor::updatePlayLights (bool playing)
{
    const auto now = nowMs();
    for (auto& input : inputs)
    {
        if (input->output == nullptr)
            continue;
        // The cache starts at -1, which matches neither 0 nor 1, so the first call sends whichever
        // state is given.
        if (input->feedback.playLight != (int) playing || now < input->feedbackResendUntilMs)
        {
            input->feedback.playLight = (int) playing;
            input->send (input->mapper.playLightFrames (playing));
        }
    }
}

void MidiInputMonitor::updateMarkerLights (bool cueOn, int markerCount)
{
    const auto now = nowMs();
    // Clamped before the comparison, so counts beyond the number of pads look equal and don't
    // cause new frames.
    const auto count = juce::jlimit (0, maxPads, markerCount);
    for (auto& input : inputs)
    {
        if (input->output == nullptr)
            continue;
        // The cue light and the pad lights are cached separately, so a change in one doesn't
        // resend the other.
        const bool resend = now < input->feedbackResendUntilMs;
        if (input->feedback.cueLight != (int) cueOn || resend)
        {
            input->feedback.cueLight = (int) cueOn;
            input->send (input->mapper.cueLightFrames (cueOn));
        }
        if (input->feedback.hotCueCount != count || resend)
        {
            input->feedback.hotCueCount = count;
            input->send (input->mapper.hotCueLightFrames (count));
        }
    }
}

void MidiInputMonitor::updateChannelMeters (float peakLeft, float peakRight, bool active)
{
    const auto now = nowMs();
    for (auto& input : inputs)
    {
        if (input->output == nullptr)
            continue;
        // An inactive meter is driven to zero rather than left alone, as the controller would
        // otherwise keep showing the last level.
        const auto frames = active ? input->mapper.channelMeterFrames (peakLeft, peakRight)
                                   : input->mapper.channelMeterFrames (0.0f, 0.0f);
        // Compares the encoded level byte instead of the float peak, so small changes that encode
        // to the same byte cause no MIDI traffic.
        if (frames[0].data2 != input->feedback.meterLevel || now < input->feedbackResendUntilMs)
        {
            input->feedback.meterLevel = frames[0].data2;
            input->send (frames);
        }
    }
}

} // namespace quorvalen
