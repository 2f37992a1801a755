#pragma once

#include <juce_core/juce_core.h>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvalen
{

/** The controls a profile maps messages to; the names are the profile's and
    the wire's ("MIDI_CONTROL"'s `control`). */
enum class MidiControl : int
{
    playPause, previousMarker, nextMarker, deckToggle, shift, syncModifier,
    jogScratch, jogPitchBend, jogSearch, jogTouch, wheelPitchBend, wheelSearch,
    browseTracks, browsePress, timelineZoom, markerJump, markerToggle, trackGain,
    toneBass, toneMid, toneTreble, filter, masterVolume, crossfader,
};
constexpr int midiControlCount = 24;

/** Empty for a value outside the enumeration. */
juce::String midiControlName (MidiControl control);
std::optional<MidiControl> midiControlFromName (const juce::String& name);
/** The five controls whose movement is summed before it is reported. */
bool isRelativeJogControl (MidiControl control) noexcept;

/** How a message's value is read. */
enum class MidiInputEncoding : int
{
    button, relative, relativeTwosComplement, absolute7, absolute14, absolute14Relative, padRange,
};

/** What an output's frames show. */
enum class MidiOutputPurpose : int
{
    channelMeter, playLight, cueLight, deckSelectionLight, hotCueLights,
};

/** Status bytes with channel 0. */
constexpr int noteStatusBase = 0x90;
constexpr int controlChangeStatusBase = 0xB0;
constexpr int deckCount = 2;
constexpr int maxPads = 8;

/** Which messages are one control, and how to read them. */
struct MidiInputMapping
{
    MidiControl action = MidiControl::playPause;
    std::optional<MidiControl> shiftedAction;
    std::optional<MidiControl> touchedAction;
    MidiInputEncoding encoding = MidiInputEncoding::button;
    int statusBase = noteStatusBase;
    int data1 = 0;
    int count = 1;       // numbers data1 .. data1 + count - 1
    int lsbData1 = -1;   // low 7 bits of a 14-bit value; -1 for none
    int center = 64;     // "relative": the value of no movement
    int direction = 1;   // 1 or -1
    int padOffset = 0;   // "padRange": the number of its first pad
    std::vector<int> channels;  // 0..15
    std::vector<int> decks;     // per channel: 0 (no deck), 1 or 2
};

/** Which message lights or moves something on the controller. */
struct MidiOutputMapping
{
    MidiOutputPurpose purpose = MidiOutputPurpose::playLight;
    int statusBase = noteStatusBase;
    int data1 = 0;
    int onValue = 127;
    int offValue = 0;
    int count = maxPads;  // pads of "hotCueLights"
    std::vector<int> data1Values;  // per channel, or per pad of "hotCueLights"
    std::vector<int> channels;     // deck 1's, then deck 2's
};

using MidiFrame = std::vector<std::uint8_t>;

/** One family of controllers, read from a JSON file; immutable once loaded. */
struct MidiControllerProfile
{
    juce::String name;
    juce::StringArray models;          // trimmed, lower case
    juce::StringArray excludedModels;  // trimmed, lower case
    std::vector<MidiInputMapping> inputs;
    std::vector<MidiOutputMapping> outputs;
    std::vector<MidiFrame> initFrames;  // each a complete, well-formed message
    int scratchTicksPerTurn = 512;

    /** The first output of that purpose; only that one is ever used. */
    const MidiOutputMapping* findOutput (MidiOutputPurpose purpose) const;
    /** Whether an input's action, shifted or touched action is "jogTouch". */
    bool hasJogTouchControl() const;
    /** The name up to its first space ("manufacturer" in the device list). */
    juce::String label() const;
};

/** A profile read from JSON, or why it is refused. */
struct ProfileParse
{
    std::optional<MidiControllerProfile> profile;
    juce::String error;            // set when refused
    juce::StringArray skippedInit; // init frames left out, each with its reason
};

/** Reads and checks one profile object. Every data byte must be 0..127 and
    every number range (data1 + count) must stay inside it; a malformed init
    frame is left out (listed in skippedInit) rather than refusing the profile. */
ProfileParse parseControllerProfile (const juce::var& json);

/** Why the bytes are not one well-formed MIDI message, or empty when they are:
    a status byte first, data bytes 0..127, and the length the status asks for. */
juce::String initFrameProblem (const MidiFrame& frame);

/** The profiles of one folder, read once; a pointer to one stays valid as long
    as this lives. Thread: message (loading); any reader afterwards. */
class MidiControllerProfiles
{
public:
    MidiControllerProfiles() = default;

    /** Every "*.json" file of the folder (not its subfolders). Invalid files
        and files repeating an accepted profile's model are logged and skipped;
        a missing folder gives no profiles. */
    static MidiControllerProfiles loadFrom (const juce::File& folder);

    /** The profile whose model occurs in the name as a whole word, the
        longest such model winning across profiles (equal lengths: the name
        sorting first); a profile whose excluded model occurs is passed over.
        Null when none matches. */
    const MidiControllerProfile* find (const juce::String& deviceName) const;

    const std::vector<MidiControllerProfile>& all() const noexcept { return profiles; }

    /** Appends a parsed profile unless it repeats a model of one already
        held; false then. */
    bool add (MidiControllerProfile profile);

private:
    std::vector<MidiControllerProfile> profiles;
};

} // namespace quorvalen
