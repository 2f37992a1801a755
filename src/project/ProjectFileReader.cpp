// The project file's text to a tree in one pass over the JSON reader's events.
// It gives what parsing into a var, resolving the stored paths and decoding
// the var with valueTreeFromJson gave, without building the var tree: a node's
// properties and children are gathered while its object is open and the node
// is made when the object closes, because "$type" may come anywhere in it and
// a key that comes twice keeps its first place and its last value.

#include "project/ProjectFileReader.h"

#include "core/BoundedJsonEvents.h"
#include "project/ProjectTreeUtils.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvalen
{
namespace
{
const juce::Identifier typeKey { "$type" };
const juce::Identifier childrenKey { "$children" };
const juce::Identifier schemaVersionKey { "schemaVersion" };
const juce::Identifier projectKey { "project" };

/** A property name as read, made once per distinct name in a file: making an
    Identifier looks the name up in JUCE's global string pool under a lock. */
struct Key
{
    juce::Identifier name;
    bool isPath = false;
};

class TreeBuilder
{
public:
    TreeBuilder (ProjectDocument& documentToFill, const juce::File& folderToUse)
        : document (documentToFill), folder (folderToUse)
    {
    }

    void value (juce::var v) { deliver (std::move (v), pendingKey); }

    void text (const char* bytes, size_t length)
    {
        if (! frames.empty() && top().kind == Kind::node && pendingKey->name == typeKey)
        {
            top().type = typeNamed (bytes, length);
            return;
        }
        deliver (validUtf8String (bytes, length), pendingKey);
    }

    void key (const char* bytes, size_t length) { pendingKey = &keyNamed (bytes, length); }

    void startObject()
    {
        if (frames.empty())
        {
            document.isObject = true;
            push (Kind::document, nullptr);
            return;
        }

        const auto parent = top().kind;
        if (parent == Kind::document && pendingKey->name == projectKey)
            push (Kind::node, pendingKey).depth = 0;
        else if (parent == Kind::children)
        {
            const auto depth = top().depth + 1;
            push (Kind::node, nullptr).depth = depth;
        }
        else
            push (Kind::value, keyInObject()).container = new juce::DynamicObject();
    }

    void startArray()
    {
        if (frames.empty())
        {
            push (Kind::value, nullptr).container = juce::Array<juce::var>();
            return;
        }

        if (top().kind == Kind::node && pendingKey->name == childrenKey)
        {
            const auto depth = top().depth;
            push (Kind::children, pendingKey).depth = depth;
        }
        else
            push (Kind::value, keyInObject()).container = juce::Array<juce::var>();
    }

    void endObject()
    {
        auto& frame = top();
        if (frame.kind == Kind::node)
            endNode (frame);
        else if (frame.kind == Kind::value)
            endValue (frame);
        else
            --used;
    }

    void endArray()
    {
        auto& frame = top();
        if (frame.kind == Kind::value)
        {
            endValue (frame);
            return;
        }

        // The "$children" array read last is the one the node keeps.
        --used;
        auto& node = top();
        node.children.swap (frame.children);
        node.hostileChild = frame.hostileChild;
    }

private:
    enum class Kind
    {
        document,  // the root object
        node,      // an object decoded as a tree node
        children,  // the "$children" array of a node
        value      // an array or object kept as a property value, or read and dropped
    };

    struct Frame
    {
        Kind kind = Kind::value;
        const Key* key = nullptr;  // its key in the enclosing object; null in an array
        int depth = 0;             // a node's depth, or that of the node a children array belongs to
        juce::var container;       // a value's array or object
        juce::Identifier type;     // a node's type; null while it has no valid one
        std::vector<std::pair<juce::Identifier, juce::var>> properties;
        std::vector<juce::ValueTree> children;
        bool hostileChild = false;  // a child the node keeps refuses the whole tree
    };

    enum class Outcome
    {
        node,
        skipped,  // no valid type: left out by its parent
        hostile   // fails the whole decode
    };

    Frame& top() noexcept { return frames[used - 1]; }

    /** Opens a frame, reusing one left above the stack with its storage. */
    Frame& push (Kind kind, const Key* keyInParent)
    {
        if (used == frames.size())
            frames.emplace_back();
        auto& frame = frames[used++];
        frame.kind = kind;
        frame.key = keyInParent;
        frame.depth = 0;
        frame.container = juce::var();
        frame.type = {};
        frame.properties.clear();
        frame.children.clear();
        frame.hostileChild = false;
        return frame;
    }

    const Key* keyInObject() noexcept
    {
        const auto parent = top().kind;
        return parent == Kind::value ? (top().container.getArray() != nullptr ? nullptr : pendingKey)
             : parent == Kind::children ? nullptr
                                        : pendingKey;
    }

    const Key& keyNamed (const char* bytes, size_t length)
    {
        scratch.assign (bytes, length);
        if (auto found = keys.find (scratch); found != keys.end())
            return found->second;

        Key made { juce::Identifier (validUtf8String (bytes, length)), false };
        made.isPath = project_tree::isPathProperty (made.name);
        return keys.emplace (scratch, std::move (made)).first->second;
    }

    juce::Identifier typeNamed (const char* bytes, size_t length)
    {
        scratch.assign (bytes, length);
        if (auto found = types.find (scratch); found != types.end())
            return found->second;
        return types.emplace (scratch, typeFromText (validUtf8String (bytes, length))).first->second;
    }

    static juce::Identifier typeFromText (const juce::String& type)
    {
        if (type.isEmpty() || ! juce::Identifier::isValidIdentifier (type))
            return {};
        return juce::Identifier (type);
    }

    /** A path value with the same change rebaseProjectPaths makes. */
    juce::var resolved (const juce::var& stored) const
    {
        const auto text = stored.toString();
        const auto moved = project_tree::resolvedStoredPath (text, folder);
        return moved == text ? stored : juce::var (moved);
    }

    /** Hands a complete value to the container open around it. */
    void deliver (juce::var v, const Key* key)
    {
        if (used == 0)
            return;  // the root array, which is no document

        auto& frame = top();
        switch (frame.kind)
        {
            case Kind::document:
                if (key->name == projectKey)
                {
                    document.hasProjectObject = false;
                    document.project = {};
                }
                else if (key->name == schemaVersionKey)
                    document.schemaVersion = std::move (v);
                return;

            case Kind::node:
                if (key->name == typeKey)
                    frame.type = typeFromText (v.toString());
                else if (key->name == childrenKey)
                {
                    frame.children.clear();  // not an array: no children
                    frame.hostileChild = false;
                }
                else
                    setProperty (frame, key, key->isPath ? resolved (v) : std::move (v));
                return;

            case Kind::children:
                return;  // an element that is no object is no node

            case Kind::value:
                if (auto* array = frame.container.getArray())
                    array->add (std::move (v));
                else
                    frame.container.getDynamicObject()->setProperty (key->name, key->isPath ? resolved (v) : std::move (v));
                return;
        }
    }

    static void setProperty (Frame& node, const Key* key, juce::var v)
    {
        for (auto& property : node.properties)
            if (property.first == key->name)
            {
                property.second = std::move (v);
                return;
            }
        node.properties.emplace_back (key->name, std::move (v));
    }

    void endValue (Frame& frame)
    {
        auto v = std::move (frame.container);
        const auto* key = frame.key;
        --used;
        deliver (std::move (v), key);
    }

    Outcome decode (const Frame& frame) const
    {
        if (frame.depth > project_tree::maximumJsonNesting)
            return Outcome::hostile;
        if (frame.type.isNull())
            return Outcome::skipped;
        for (const auto& property : frame.properties)
            if (! project_tree::valueNestsWithin (property.second, project_tree::maximumJsonNesting - frame.depth))
                return Outcome::hostile;
        return frame.hostileChild ? Outcome::hostile : Outcome::node;
    }

    void endNode (Frame& frame)
    {
        const auto outcome = decode (frame);
        juce::ValueTree node;
        if (outcome == Outcome::node)
        {
            node = juce::ValueTree (frame.type);
            for (const auto& property : frame.properties)
                node.setProperty (property.first, property.second, nullptr);
            for (auto& child : frame.children)
                node.appendChild (child, nullptr);
        }
        frame.properties.clear();
        frame.children.clear();
        --used;

        auto& parent = top();
        if (parent.kind == Kind::document)
        {
            document.hasProjectObject = true;
            document.project = node;  // invalid when skipped or hostile
        }
        else if (outcome == Outcome::hostile)
            parent.hostileChild = true;
        else if (outcome == Outcome::node)
            parent.children.push_back (std::move (node));
    }

    ProjectDocument& document;
    const juce::File& folder;
    std::vector<Frame> frames;
    size_t used = 0;
    const Key* pendingKey = nullptr;
    std::unordered_map<std::string, Key> keys;
    std::unordered_map<std::string, juce::Identifier> types;
    std::string scratch;
};
} // namespace

ProjectDocument readProjectDocument (std::string_view utf8, const juce::File& folder)
{
    ProjectDocument document;
    TreeBuilder builder (document, folder);
    document.parsed = readJsonEventsBounded (utf8, builder, project_tree::maximumJsonNesting);
    return document;
}

} // namespace quorvalen
