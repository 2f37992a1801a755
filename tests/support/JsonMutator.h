#pragma once

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quorvalen::test
{

/** Seeded mutations of JSON documents for the readers' fuzz tests: bytes
    flipped, tokens and hostile pieces inserted, ranges cut, doubled or
    spliced in from another document. The same seed gives the same inputs. */
class JsonMutator
{
public:
    JsonMutator (std::vector<std::string> documentsToMutate, unsigned seed)
        : documents (std::move (documentsToMutate)), random (seed)
    {
    }

    /** One to four edits of a randomly chosen document. */
    std::string next()
    {
        auto text = documents[below (documents.size())];
        const auto edits = 1 + below (4);
        for (size_t i = 0; i < edits; ++i)
            edit (text);
        return text;
    }

private:
    size_t below (size_t bound) { return bound == 0 ? 0 : std::uniform_int_distribution<size_t> (0, bound - 1) (random); }

    void edit (std::string& text)
    {
        const auto at = below (text.size() + 1);
        switch (below (7))
        {
            case 0:
                if (! text.empty())
                    text[below (text.size())] = (char) below (256);
                break;
            case 1: text.insert (at, token()); break;
            case 2: text.erase (at, below (16)); break;
            case 3: text.insert (at, text.substr (below (text.size() + 1), below (32))); break;
            case 4: text.resize (at); break;
            case 5:
            {
                const auto& other = documents[below (documents.size())];
                text.insert (at, other.substr (below (other.size() + 1), below (64)));
                break;
            }
            default: text.insert (at, std::string (1 + below (400), "[{\"]}"[below (5)])); break;
        }
    }

    std::string_view token()
    {
        static constexpr std::string_view tokens[] = {
            "{", "}", "[", "]", "\"", "'", ",", ":", "\\", "\\u", "\\a", "\\ud800", "\\udc00", "\\ud83c\\udfb5",
            "-", "0", "-0", "1e999", "-1e-999", "1.", ".5", "01", "9223372036854775808", "18446744073709551616",
            "true", "null", "NaN", "Infinity", "\xFF", "\xC3", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x00", "\x07",
            "\"$type\"", "\"$children\"", "\"\":", "{\"a\":'\"',\"b\":", "['\"',", "[[-",
        };
        return tokens[below (std::size (tokens))];
    }

    std::vector<std::string> documents;
    std::mt19937 random;
};

} // namespace quorvalen::test
