#pragma once

#include <juce_core/juce_core.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvalen
{

/** How written JSON is laid out: frames and trace lines on one line
    ({"a": 1, "b": [2, 3]}), project files indented by two spaces with CR LF
    line ends. */
enum class JsonLayout
{
    oneLine,
    indented,
};

/** Writes a var as JSON in the layout JUCE's writer gives, with only the
    escapes JSON defines: every character outside printable ASCII as a
    lowercase "\uXXXX" (pairs above U+FFFF), ill-formed UTF-8 and lone
    surrogates as "\uFFFD". Integers are written as integers; a finite double
    in the fewest digits that read back to the same value, with ".0" after
    an integral one so it reads back as a double; non-finite doubles,
    undefined and anything JSON cannot hold as null. Properties keep their
    order. Thread: any. */
void appendJson (std::string& out, const juce::var& value, JsonLayout layout);

std::string toJson (const juce::var& value, JsonLayout layout);

/** A value already written as JSON text (one line), carried in a var so it
    can be sent like any payload: the writer copies the text as it stands.
    For large payloads written with a JsonStream rather than built as a var. */
class PreparedJson : public juce::ReferenceCountedObject
{
public:
    explicit PreparedJson (std::string textToUse);
    /** A payload written inside the envelope it goes out in: `envelope` is
        {"type": <type>, "payload": <payload>} as the bridge writes it, the
        payload being envelope[payloadStart, payloadEnd). */
    PreparedJson (juce::String type, std::string envelope, size_t payloadStart, size_t payloadEnd);

    /** The value's text. */
    std::string_view text() const noexcept { return std::string_view (*storage).substr (begin, end - begin); }

    /** The whole envelope when the value was written inside one of `type`,
        shared as it is; null otherwise. */
    std::shared_ptr<const std::string> envelopeOf (const juce::String& type) const;

private:
    std::shared_ptr<const std::string> storage;
    juce::String envelopeType;
    size_t begin = 0, end = 0;
};

juce::var preparedJson (std::string text);

/** Writes JSON as it goes, with the layout, escapes and number forms of
    appendJson, for documents too large to build as a var first. Inside an
    object every value follows its key(); the caller keeps the nesting
    balanced. Thread: the one that owns it. */
class JsonStream
{
public:
    JsonStream (std::string& out, JsonLayout layout);

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();

    /** Key names are UTF-8, escaped as strings are. */
    JsonStream& key (const char* name);
    JsonStream& key (const juce::Identifier& name);

    void value (const juce::String& text);
    void value (const char* text);
    void value (double number);
    void value (int number);
    void value (juce::int64 number);
    void value (bool flag);
    void value (const juce::var& any);
    void null();

    template <typename Key, typename Value>
    void property (const Key& name, const Value& v)
    {
        key (name);
        value (v);
    }

private:
    void beforeValue();
    void open (char bracket, bool isObject);
    void close (char bracket);

    struct Level
    {
        bool isObject = false;
        int count = 0;
    };

    std::string& out;
    const JsonLayout layout;
    std::vector<Level> levels;
    bool afterKey = false;
};

} // namespace quorvalen
