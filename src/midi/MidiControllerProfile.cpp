/*
 * Reads controller profiles from JSON files, checks them strictly and finds the one that fits a
 * device name. loadFrom walks a folder; each file goes through readProfileJson and
 * parseControllerProfile, then into the collection through add, and a file that fails is logged
 * and left out. Inside the parser a fault throws a Refusal, which parseControllerProfile turns
 * into an error text, so it does not escape to callers. Bad init frames are the exception: they
 * are skipped one by one and the profile stays usable. MidiControlMapper relies on the ranges and
 * list lengths checked here when it indexes its arrays.
 */
#include "midi/MidiControllerProfile.h"

#include "core/BoundedJson.h"
#include "core/Logger.h"
#include "core/RealPaths.h"
#include "core/RegularFileInput.h"

#include <algorithm>
#include <clocale>
#include <limits>
#include <locale.h>
#include <wctype.h>

namespace quorvalen
{
namespace
{
// Indexed by the integer value of MidiControl in both directions, so the names must stand in the
// enumeration's order. The size is fixed: one name too many does not compile, but one too few
// leaves a null pointer at the end.
constexpr const char* controlNames[midiControlCount] = {
    "playPause", "previousMarker", "nextMarker", "deckToggle", "shift", "syncModifier",
    "jogScratch", "jogPitchBend", "jogSearch", "jogTouch", "wheelPitchBend", "wheelSearch",
    "browseTracks", "browsePress", "timelineZoom", "markerJump", "markerToggle", "trackGain",
    "toneBass", "toneMid", "toneTreble", "filter", "masterVolume", "crossfader",
};

// The position found here is cast straight to MidiInputEncoding, so the order must be that of the
// enumeration.
constexpr const char* encodingNames[] = {
    "button", "relative", "relativeTwosComplement", "absolute7", "absolute14", "absolute14Relative", "padRange",
};

// Cast by position to MidiOutputPurpose, under the same rule of order.
constexpr const char* purposeNames[] = {
    "channelMeter", "playLight", "cueLight", "deckSelectionLight", "hotCueLights",
};

constexpr int maxDataByte = 127;
constexpr int maxChannel = 15;
constexpr int maxHighPartController = 31;  // 14-bit pairs are controllers 0..31 with their low part elsewhere
constexpr int defaultTicksPerTurn = 512;
constexpr int defaultAbsoluteJogTicksPerTurn = 16384;  // one turn of a 14-bit absolute jog
/** Far above any controller's mappings (a few KB), far below what could stall a read. */
constexpr juce::int64 maxProfileFileBytes = 1 << 20;
/** A profile nests four deep (the object, its lists of mappings, a mapping, its channels). */
constexpr int maxProfileNesting = 16;

/** Thrown inside the parser only, with the reason a profile is refused. */
struct Refusal
{
    juce::String reason;
};

// Never returns, which lets functions such as statusBaseOf end in a call to it without a return
// value.
[[noreturn]] void refuse (const juce::String& reason)
{
    throw Refusal { reason };
}

template <size_t n>
int indexOfName (const char* const (&names)[n], const juce::String& text)
{
    for (size_t i = 0; i < n; ++i)
        if (text == names[i])
            return (int) i;
    return -1;
}

// The var must hold an object, since the pointer is not tested here; the parse functions check
// that before their first call. A key whose value is null counts as present.
bool isPresent (const juce::var& object, const char* key)
{
    return object.getDynamicObject()->hasProperty (key);
}

bool isInteger (const juce::var& value)
{
    return value.isInt() || value.isInt64();
}

// Refuses doubles, booleans and strings rather than converting them. The range is tested on the
// 64-bit value, before the narrowing, so 4294967296 is refused instead of turning into 0.
int readInteger (const juce::var& value, const juce::String& what, int minimum, int maximum)
{
    if (! isInteger (value))
        refuse (what + " is not an integer");
    const auto number = (juce::int64) value;
    if (number < minimum || number > maximum)
        refuse (what + " " + juce::String (number) + " is outside " + juce::String (minimum) + ".." + juce::String (maximum));
    return (int) number;
}

int requiredInteger (const juce::var& object, const char* key, const juce::String& where, int minimum, int maximum)
{
    if (! isPresent (object, key))
        refuse (where + " has no " + key);
    return readInteger (object[key], where + " " + key, minimum, maximum);
}

// The fallback stands in for an absent key only; a key with a wrong type or range is still
// refused. The fallback itself is not checked against the range, so callers must pass a fitting
// one.
int optionalInteger (const juce::var& object, const char* key, const juce::String& where, int fallback, int minimum, int maximum)
{
    if (! isPresent (object, key))
        return fallback;
    return readInteger (object[key], where + " " + key, minimum, maximum);
}

// A missing key reads as a void value, has no array and is refused like an empty one, so the
// result holds at least one element.
std::vector<int> integerList (const juce::var& object, const char* key, const juce::String& where, int minimum, int maximum)
{
    const auto* array = object[key].getArray();
    if (array == nullptr || array->isEmpty())
        refuse (where + " " + key + " is not a non-empty array");
    std::vector<int> values;
    for (const auto& element : *array)
        values.push_back (readInteger (element, where + " " + key + " element", minimum, maximum));
    return values;
}

int statusBaseOf (const juce::var& object, const juce::String& where)
{
    const auto message = object["message"];
    if (message.isString() && message.toString() == "note")
        return noteStatusBase;
    if (message.isString() && message.toString() == "cc")
        return controlChangeStatusBase;
    refuse (where + " message is neither \"note\" nor \"cc\"");
}

MidiControl controlOf (const juce::var& value, const juce::String& what)
{
    const auto control = midiControlFromName (value.toString());
    if (! control || value.isVoid() || value.isObject() || value.isArray())
        refuse (what + " '" + value.toString() + "' is not a control");
    return *control;
}

// Trims and lowercases each model, because find compares them with a lowercased device name. The
// value must already be known to be an array. Without stringsOnly a number is taken as its text,
// so 400 becomes "400".
juce::StringArray modelList (const juce::var& value, const char* key, bool stringsOnly)
{
    juce::StringArray models;
    for (const auto& element : *value.getArray())
    {
        if (stringsOnly && ! element.isString())
            refuse (juce::String (key) + " holds a value that is not a string");
        const auto model = element.toString().trim().toLowerCase();
        if (model.isEmpty())
            refuse (juce::String (key) + " holds an empty model");
        models.add (model);
    }
    return models;
}

bool isFourteenBit (MidiInputEncoding encoding)
{
    return encoding == MidiInputEncoding::absolute14 || encoding == MidiInputEncoding::absolute14Relative;
}

bool isRelative (MidiInputEncoding encoding)
{
    return encoding == MidiInputEncoding::relative || encoding == MidiInputEncoding::relativeTwosComplement;
}

// Reads the fields first and then checks the rules that tie them together. `index` only serves the
// messages, and counts from 0 in file order.
MidiInputMapping parseInput (const juce::var& object, int index)
{
    const auto where = "input " + juce::String (index);
    if (object.getDynamicObject() == nullptr)
        refuse (where + " is not an object");
    if (! isPresent (object, "action"))
        refuse (where + " has no action");

    MidiInputMapping mapping;
    mapping.action = controlOf (object["action"], where + " action");
    const auto encoding = indexOfName (encodingNames, object["encoding"].toString());
    if (encoding < 0 || ! object["encoding"].isString())
        refuse (where + " encoding '" + object["encoding"].toString() + "' is unknown");
    mapping.encoding = (MidiInputEncoding) encoding;
    mapping.statusBase = statusBaseOf (object, where);
    mapping.data1 = requiredInteger (object, "data1", where, 0, maxDataByte);
    mapping.count = optionalInteger (object, "count", where, 1, 1, maxDataByte + 1);
    // A mapping claims data1..data1 + count - 1. With data1 120 a count of 8 ends at 127 and
    // passes; with 121 it would reach 128, which no data byte can hold.
    if (mapping.data1 + mapping.count > maxDataByte + 1)
        refuse (where + " numbers data1 + count run past 127");
    // -1 means no low part. checkConflicts and the 14-bit check below depend on it lying outside
    // the data bytes.
    mapping.lsbData1 = optionalInteger (object, "lsbData1", where, -1, -1, maxDataByte);
    mapping.center = optionalInteger (object, "center", where, 64, 0, maxDataByte);
    mapping.direction = optionalInteger (object, "direction", where, 1, -1, 1);
    // The range -1..1 lets 0 through, and 0 would cancel every movement when decode multiplies by
    // it.
    if (mapping.direction == 0)
        refuse (where + " direction is neither 1 nor -1");
    // Any integer: only a "padRange" mapping numbers pads, and only its offset is bounded (below).
    mapping.padOffset = optionalInteger (object, "padOffset", where, 0, std::numeric_limits<int>::min(),
                                         std::numeric_limits<int>::max());
    mapping.channels = integerList (object, "channels", where, 0, maxChannel);
    mapping.decks = integerList (object, "decks", where, 0, deckCount);
    // The mapper uses a channel's position in one list as an index into the other, so the lengths
    // must agree.
    if (mapping.decks.size() != mapping.channels.size())
        refuse (where + " has not one deck per channel");
    if (isPresent (object, "shiftedAction"))
        mapping.shiftedAction = controlOf (object["shiftedAction"], where + " shiftedAction");
    if (isPresent (object, "touchedAction"))
        mapping.touchedAction = controlOf (object["touchedAction"], where + " touchedAction");

    // The limit of 31 keeps the mapper's slot index, channel × 32 + data1, inside the channel's
    // own 32 slots. The low part must differ from data1 because the number alone tells the halves
    // apart.
    if (isFourteenBit (mapping.encoding)
        && (mapping.data1 > maxHighPartController || mapping.lsbData1 < 0 || mapping.lsbData1 == mapping.data1))
        refuse (where + " is a 14-bit control without a high part in 0..31 and a distinct lsbData1");
    // Tested both ways: marker actions need a pad number, which decode fills in for padRange only,
    // and a padRange mapping has no use for any other action.
    const bool isPadAction = mapping.action == MidiControl::markerJump || mapping.action == MidiControl::markerToggle;
    if (isPadAction != (mapping.encoding == MidiInputEncoding::padRange))
        refuse (where + " pairs padRange with a control other than markerJump or markerToggle");
    // padOffset is the number of the first pad: 5 with a count of 4 covers pads 5..8, while a
    // count of 5 would reach 9 and is refused. The sum is made in 64 bits because padOffset may be
    // as large as an int allows.
    if (mapping.encoding == MidiInputEncoding::padRange
        && (mapping.padOffset < 1 || (juce::int64) mapping.padOffset + mapping.count - 1 > maxPads))
        refuse (where + " pads run outside 1..8");
    if (mapping.action == MidiControl::deckToggle
        && std::any_of (mapping.decks.begin(), mapping.decks.end(), [] (int deck) { return deck == 0; }))
        refuse (where + " toggles no deck");
    const bool buttonLike = mapping.encoding == MidiInputEncoding::button || mapping.encoding == MidiInputEncoding::padRange;
    // decode looks at shiftedAction for buttons, pads and relative controls, not for absolute
    // ones, so a profile that sets it elsewhere is refused rather than having it ignored.
    if (mapping.shiftedAction && ! (buttonLike || isRelative (mapping.encoding)))
        refuse (where + " has a shiftedAction its encoding cannot take");
    // touchedAction is read only in decode's relative branch.
    if (mapping.touchedAction && ! isRelative (mapping.encoding))
        refuse (where + " has a touchedAction its encoding cannot take");
    return mapping;
}

bool sharesChannel (const MidiInputMapping& a, const MidiInputMapping& b)
{
    return std::any_of (a.channels.begin(), a.channels.end(), [&b] (int channel)
                        { return std::find (b.channels.begin(), b.channels.end(), channel) != b.channels.end(); });
}

bool inRange (const MidiInputMapping& mapping, int number)
{
    return number >= mapping.data1 && number < mapping.data1 + mapping.count;
}

// Compares each pair of inputs once. findMapping stops at the first mapping that fits, so a second
// claim on the same message would never be reached; refusing it here makes the order of inputs
// irrelevant. Notes and controllers with the same number do not clash, nor do mappings without a
// common channel.
void checkConflicts (const std::vector<MidiInputMapping>& inputs)
{
    for (size_t i = 0; i < inputs.size(); ++i)
        for (size_t j = i + 1; j < inputs.size(); ++j)
        {
            const auto& a = inputs[i];
            const auto& b = inputs[j];
            if (a.statusBase != b.statusBase || ! sharesChannel (a, b))
                continue;
            // The ranges are half open: data1 36 with count 4 covers 36..39, so it overlaps a
            // mapping that starts at 39 but not one that starts at 40.
            const bool overlap = a.data1 < b.data1 + b.count && b.data1 < a.data1 + a.count;
            // An absent low part is -1, below every data1, and so falls in no range.
            const bool lsbInside = inRange (a, b.lsbData1) || inRange (b, a.lsbData1);
            const bool sameLsb = a.lsbData1 >= 0 && a.lsbData1 == b.lsbData1;
            if (overlap || lsbInside || sameLsb)
                refuse ("inputs " + juce::String ((int) i) + " and " + juce::String ((int) j) + " claim the same message");
        }
}

// data1 is required even when data1Values is given; the mapper turns to it only when the list is
// absent.
MidiOutputMapping parseOutput (const juce::var& object, int index)
{
    const auto where = "output " + juce::String (index);
    if (object.getDynamicObject() == nullptr)
        refuse (where + " is not an object");
    MidiOutputMapping mapping;
    const auto purpose = indexOfName (purposeNames, object["purpose"].toString());
    if (purpose < 0 || ! object["purpose"].isString())
        refuse (where + " purpose '" + object["purpose"].toString() + "' is unknown");
    mapping.purpose = (MidiOutputPurpose) purpose;
    mapping.statusBase = statusBaseOf (object, where);
    mapping.data1 = requiredInteger (object, "data1", where, 0, maxDataByte);
    mapping.onValue = optionalInteger (object, "onValue", where, 127, 0, maxDataByte);
    mapping.offValue = optionalInteger (object, "offValue", where, 0, 0, maxDataByte);
    mapping.count = optionalInteger (object, "count", where, maxPads, 1, maxPads);
    if (isPresent (object, "data1Values"))
        mapping.data1Values = integerList (object, "data1Values", where, 0, maxDataByte);
    mapping.channels = integerList (object, "channels", where, 0, maxChannel);

    // channels is never empty here, so an empty data1Values cannot pass as one entry per channel.
    // One entry per pad is allowed for hot cue lights alone, as the other purposes have a single
    // light or meter for a deck.
    const bool perChannel = mapping.data1Values.size() == mapping.channels.size();
    const bool perPad = mapping.purpose == MidiOutputPurpose::hotCueLights
                        && mapping.data1Values.size() == (size_t) mapping.count;
    if (! mapping.data1Values.empty() && ! perChannel && ! perPad)
        refuse (where + " data1Values has neither one entry per channel nor one per pad");
    // Pads without their own numbers are data1, data1 + 1, ...: every one must be a data byte.
    if (mapping.purpose == MidiOutputPurpose::hotCueLights && mapping.data1Values.empty()
        && mapping.data1 + mapping.count > maxDataByte + 1)
        refuse (where + " pad numbers data1 + count run past 127");
    return mapping;
}

/** The message length a status byte asks for; 0 for system exclusive
    (delimited by its end byte), -1 for one that starts no message. */
int lengthForStatus (int status)
{
    if (status < 0xF0)
    {
        const auto kind = status & 0xF0;
        return kind == 0xC0 || kind == 0xD0 ? 2 : 3;
    }
    // System messages take their length from the whole byte, since their low four bits are no
    // channel.
    switch (status)
    {
        case 0xF0: return 0;
        case 0xF1: case 0xF3: return 2;
        case 0xF2: return 3;
        case 0xF6: case 0xF8: case 0xFA: case 0xFB: case 0xFC: case 0xFE: case 0xFF: return 1;
        default: return -1;  // undefined, or an end of exclusive without its start
    }
}

// An absent init gives no frames, and an init that is not an array refuses the whole profile. A
// bad frame inside the array only adds a line to `skipped`, and the good ones keep their order.
std::vector<MidiFrame> parseInitFrames (const juce::var& init, juce::StringArray& skipped)
{
    std::vector<MidiFrame> frames;
    if (init.isVoid())
        return frames;
    const auto* array = init.getArray();
    if (array == nullptr)
        refuse ("init is not an array");
    for (int index = 0; index < array->size(); ++index)
    {
        const auto where = "init frame " + juce::String (index);
        const auto* bytes = array->getReference (index).getArray();
        if (bytes == nullptr)
        {
            skipped.add (where + " is not an array");
            continue;
        }
        MidiFrame frame;
        bool wellTyped = true;
        for (const auto& byte : *bytes)
        {
            // Out-of-range values are left out of the frame and the flag is set, so the shortened
            // frame is never judged by its length or sent on.
            if (! isInteger (byte) || (juce::int64) byte < 0 || (juce::int64) byte > 255)
                wellTyped = false;
            else
                frame.push_back ((std::uint8_t) (int) byte);
        }
        const auto problem = wellTyped ? initFrameProblem (frame) : juce::String ("holds a value that is not a byte");
        if (problem.isNotEmpty())
            skipped.add (where + " " + problem);
        else
            frames.push_back (std::move (frame));
    }
    return frames;
}

// Looks at the unshifted action only, and picks the default number of ticks when the profile names
// none.
bool usesAbsoluteJog (const std::vector<MidiInputMapping>& inputs)
{
    return std::any_of (inputs.begin(), inputs.end(), [] (const MidiInputMapping& mapping)
                        { return isRelativeJogControl (mapping.action)
                                 && mapping.encoding == MidiInputEncoding::absolute14Relative; });
}

// Checks the outer shape of the file before any list is read, which is what lets the loops below
// dereference getArray() without a test.
MidiControllerProfile parseProfile (const juce::var& json, juce::StringArray& skippedInit)
{
    if (json.getDynamicObject() == nullptr)
        refuse ("the file is not a JSON object");
    for (const auto* key : { "name", "models", "inputs", "outputs" })
        if (! isPresent (json, key))
            refuse (juce::String ("no ") + key);

    MidiControllerProfile profile;
    profile.name = json["name"].toString().trim();
    if (profile.name.isEmpty())
        refuse ("the name is empty");
    if (json["models"].getArray() == nullptr || json["models"].getArray()->isEmpty())
        refuse ("models is not a non-empty array");
    const auto excluded = json["excludedModels"];
    if (! excluded.isVoid() && excluded.getArray() == nullptr)
        refuse ("excludedModels is not an array");
    if (json["inputs"].getArray() == nullptr || json["inputs"].getArray()->isEmpty())
        refuse ("inputs is not a non-empty array");
    if (json["outputs"].getArray() == nullptr)
        refuse ("outputs is not an array");

    profile.models = modelList (json["models"], "models", false);
    if (! excluded.isVoid())
        profile.excludedModels = modelList (excluded, "excludedModels", true);
    int index = 0;
    for (const auto& input : *json["inputs"].getArray())
        profile.inputs.push_back (parseInput (input, index++));
    // Needs the complete list, so it runs once after all inputs are parsed, and its messages use
    // the same numbering from 0.
    checkConflicts (profile.inputs);
    index = 0;
    for (const auto& output : *json["outputs"].getArray())
        profile.outputs.push_back (parseOutput (output, index++));
    profile.initFrames = parseInitFrames (json["init"], skippedInit);
    const auto ticks = optionalInteger (json, "scratchTicksPerTurn", "the profile", 0, 0, std::numeric_limits<int>::max());
    // Zero, given or by default, means not stated. The profile then gets 16384 if a jog sends
    // 14-bit absolute positions, otherwise 512, so a parsed profile has a positive number here.
    profile.scratchTicksPerTurn = ticks > 0 ? ticks : usesAbsoluteJog (profile.inputs) ? defaultAbsoluteJogTicksPerTurn
                                                                                      : defaultTicksPerTurn;
    return profile;
}

/** Letters and digits of any script. The process runs in the "C" locale,
    where the wide classification knows ASCII only, so it asks a UTF-8
    locale's tables; without one, any character beyond ASCII counts, which
    errs towards not matching a model inside a foreign word. */
bool isWordCharacter (juce::juce_wchar character)
{
    if (character < 0x80)
        return juce::CharacterFunctions::isLetterOrDigit ((char) character);
    // Created once, at the first character beyond ASCII, and kept for the rest of the process.
    static const locale_t unicode = newlocale (LC_CTYPE_MASK, "C.UTF-8", (locale_t) nullptr);
    return unicode == (locale_t) nullptr || iswalnum_l ((wint_t) character, unicode) != 0;
}

/** Whether `model` occurs in `name` with no letter or digit on either side. */
bool occursAsWord (const juce::String& name, const juce::String& model)
{
    // Goes on one character after each failed hit, since a later one may stand free. In "remix
    // mix" the model "mix" is first found at 2, after a letter, and then at 6, between a space and
    // the end, which counts. Case matters here, so both texts must already be lowercase.
    for (int start = name.indexOf (model); start >= 0; start = name.indexOf (start + 1, model))
    {
        const auto end = start + model.length();
        const bool clearBefore = start == 0 || ! isWordCharacter (name[start - 1]);
        const bool clearAfter = end >= name.length() || ! isWordCharacter (name[end]);
        if (clearBefore && clearAfter)
            return true;
    }
    return false;
}
/** The file's JSON, read only when it is a regular file of at most
    maxProfileFileBytes, parsed with a bounded depth: whatever lies in the
    folder, neither a FIFO, a device nor a deeply nested text holds or
    crashes the message thread. */
juce::Result readProfileJson (const juce::File& file, juce::var& json)
{
    const auto input = RegularFileInput::open (file, {}, RegularFileInput::FinalLink::refuse);
    if (input == nullptr)
        return juce::Result::fail ("not a readable regular file");
    const auto length = input->getTotalLength();
    // Tested before the buffer is allocated; it also keeps the length small enough for the cast to
    // int below.
    if (length > maxProfileFileBytes)
        return juce::Result::fail ("larger than " + juce::String (maxProfileFileBytes >> 10) + " KB");
    std::string text ((size_t) length, '\0');
    // A short read is a failure, so a partly read file is never parsed with the zero bytes left in
    // the buffer. An empty file skips the read and goes to the parser as empty text.
    if (length > 0 && input->read (text.data(), (int) length) != (int) length)
        return juce::Result::fail ("could not be read whole");
    if (const auto parsed = parseJsonBounded (std::string_view (text), json, maxProfileNesting); parsed.failed())
        return juce::Result::fail ("the file is not valid JSON (" + parsed.getErrorMessage() + ")");
    return juce::Result::ok();
}
} // namespace

juce::String midiControlName (MidiControl control)
{
    // The bounds check covers values cast from arbitrary integers; they give an empty string.
    const auto index = (int) control;
    return index >= 0 && index < midiControlCount ? juce::String (controlNames[index]) : juce::String();
}

// The match is exact, including case: "playpause" is no control.
std::optional<MidiControl> midiControlFromName (const juce::String& name)
{
    const auto index = indexOfName (controlNames, name);
    if (index < 0)
        return std::nullopt;
    return (MidiControl) index;
}

bool isRelativeJogControl (MidiControl control) noexcept
{
    return control == MidiControl::jogScratch || control == MidiControl::jogPitchBend || control == MidiControl::jogSearch
           || control == MidiControl::wheelPitchBend || control == MidiControl::wheelSearch;
}

// If several outputs share a purpose, the first in file order is used. The pointer refers into
// this profile, so it must not outlive it.
const MidiOutputMapping* MidiControllerProfile::findOutput (MidiOutputPurpose purpose) const
{
    for (const auto& output : outputs)
        if (output.purpose == purpose)
            return &output;
    return nullptr;
}

// An optional action that is not set compares unequal to jogTouch, so it needs no test of its own.
bool MidiControllerProfile::hasJogTouchControl() const
{
    return std::any_of (inputs.begin(), inputs.end(), [] (const MidiInputMapping& mapping)
                        { return mapping.action == MidiControl::jogTouch || mapping.shiftedAction == MidiControl::jogTouch
                                 || mapping.touchedAction == MidiControl::jogTouch; });
}

// The first word of the name, or the whole name if it has no space. parseProfile trims the name
// and refuses an empty one, so a parsed profile has a label that is not empty.
juce::String MidiControllerProfile::label() const
{
    return name.upToFirstOccurrenceOf (" ", false, false);
}

// Empty means the frame is well formed; otherwise the text completes a sentence that starts with
// the frame's number. The frame must hold exactly one message: 0x90 with one data byte is refused
// as 2 bytes where 3 are needed.
juce::String initFrameProblem (const MidiFrame& frame)
{
    if (frame.empty())
        return "is empty";
    const int status = frame.front();
    // Must come before lengthForStatus, which would give any byte below 0x80 a length of 3.
    if (status < 0x80)
        return "does not start with a status byte";
    const auto length = lengthForStatus (status);
    if (length < 0)
        return "starts with a status byte that begins no message";
    // The closing 0xF7 of a system-exclusive message is above 127 and must stay out of the data
    // check. The frame is not empty at this point, so the subtraction cannot wrap.
    const auto dataEnd = length == 0 ? frame.size() - 1 : frame.size();
    if (length == 0 && (frame.size() < 2 || frame.back() != 0xF7))
        return "is a system-exclusive message without its end byte";
    if (length > 0 && (int) frame.size() != length)
        return "has " + juce::String ((int) frame.size()) + " bytes where its status needs " + juce::String (length);
    for (size_t i = 1; i < dataEnd; ++i)
        if (frame[i] > maxDataByte)
            return "has a data byte above 127";
    return {};
}

ProfileParse parseControllerProfile (const juce::var& json)
{
    ProfileParse result;
    try
    {
        // Assigned only once parseProfile has returned, so after a refusal the profile stays
        // empty.
        result.profile = parseProfile (json, result.skippedInit);
    }
    catch (const Refusal& refusal)
    {
        result.error = refusal.reason;
        // Frames may have been skipped before the refusal, for instance when scratchTicksPerTurn
        // is wrong, as it is read last. A refused profile reports its error alone.
        result.skippedInit.clear();
    }
    return result;
}

// One model in common with a held profile is enough to turn the new one away whole, and the
// collection stays as it was. The comparison is exact, which works for parsed profiles because
// their models are lowercase.
bool MidiControllerProfiles::add (MidiControllerProfile profile)
{
    for (const auto& held : profiles)
        for (const auto& model : profile.models)
            if (held.models.contains (model))
                return false;
    profiles.push_back (std::move (profile));
    return true;
}

// A missing folder gives an empty collection and logs nothing. A bad file does not stop the
// others. When two files share a model, the one the iterator reaches first stays.
MidiControllerProfiles MidiControllerProfiles::loadFrom (const juce::File& folder)
{
    MidiControllerProfiles loaded;
    if (! folder.isDirectory())
        return loaded;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*.json", juce::File::findFiles,
                                                              juce::File::FollowSymlinks::no))
    {
        const auto file = entry.getFile();
        if (isSymlink (file))
            continue;  // profiles are the folder's own files
        const auto fileName = file.getFileName();
        juce::var json;
        const auto read = readProfileJson (file, json);
        // A failed read is put into the same form as a failed parse, so a single branch below logs
        // both.
        auto result = read.wasOk() ? parseControllerProfile (json) : ProfileParse { {}, read.getErrorMessage(), {} };
        if (! result.profile)
        {
            logMessage (logError, "midi", "invalid MIDI controller profile: " + fileName + " (" + result.error + ")");
            continue;
        }
        // Logged before the profile is added, so these warnings appear even for one then refused
        // as a duplicate.
        for (const auto& skipped : result.skippedInit)
            logMessage (logWarn, "midi", "skipping MIDI controller profile " + fileName + " " + skipped);
        if (! loaded.add (std::move (*result.profile)))
            logMessage (logError, "midi", "duplicate model in MIDI controller profile: " + fileName);
    }
    return loaded;
}

// Picks the profile with the longest matching model, so the most specific one wins: for "Mix Pro
// 2", "mix pro" with 7 characters beats "mix" with 3. Returns null if none fits. The pointer
// refers to a profile held in this collection and must not outlive it.
const MidiControllerProfile* MidiControllerProfiles::find (const juce::String& deviceName) const
{
    const auto name = deviceName.toLowerCase();
    const MidiControllerProfile* best = nullptr;
    int bestLength = 0;
    for (const auto& profile : profiles)
    {
        // One excluded model in the name rules the profile out, however well its own models match.
        if (std::any_of (profile.excludedModels.begin(), profile.excludedModels.end(),
                         [&name] (const juce::String& model) { return occursAsWord (name, model); }))
            continue;
        for (const auto& model : profile.models)
        {
            if (! occursAsWord (name, model))
                continue;
            const auto length = model.length();
            // Equal lengths are settled by the profile's name, so the choice between differently
            // named profiles does not depend on the order in which they were loaded.
            if (length > bestLength || (length == bestLength && best != nullptr && profile.name < best->name))
            {
                best = &profile;
                bestLength = length;
            }
        }
    }
    return best;
}

} // namespace quorvalen
