#include "core/JsonText.h"

#include <juce_core/juce_core.h>

namespace quorvalen
{
namespace
{
constexpr std::string_view bellEscape = "\\u0007";
constexpr std::string_view replacementEscape = "\\uFFFD";

bool isHighSurrogate (int unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate (int unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

/** The code unit of a "\uXXXX" escape starting at `json[at]`, or -1. */
int escapedCodeUnit (std::string_view json, std::size_t at) noexcept
{
    if (at + 6 > json.size() || json[at] != '\\' || json[at + 1] != 'u')
        return -1;

    int unit = 0;
    for (auto i = at + 2; i < at + 6; ++i)
    {
        const auto digit = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) json[i]);
        if (digit < 0)
            return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

enum class EscapeKind
{
    standard,
    bell,           // "\a", JUCE's own
    loneSurrogate,  // "\uD800" without its other half
};

struct Escape
{
    std::size_t length;
    EscapeKind kind;
};

/** The escape that starts with the backslash at `json[at]`. A backslash
    only ever starts an escape in JSON text, and "\\" is one escape, so
    walking escape by escape keeps an escaped backslash apart from what
    follows it. */
Escape readEscape (std::string_view json, std::size_t at) noexcept
{
    if (at + 1 >= json.size())
        return { 1, EscapeKind::standard };
    if (json[at + 1] == 'a')
        return { 2, EscapeKind::bell };

    const auto unit = escapedCodeUnit (json, at);
    if (unit < 0)
        return { 2, EscapeKind::standard };
    if (isHighSurrogate (unit))
        return isLowSurrogate (escapedCodeUnit (json, at + 6)) ? Escape { 12, EscapeKind::standard }
                                                               : Escape { 6, EscapeKind::loneSurrogate };
    return { 6, isLowSurrogate (unit) ? EscapeKind::loneSurrogate : EscapeKind::standard };
}

/** Calls `visit (at, escape)` for every escape of the text. */
template <typename Visit>
void forEachEscape (std::string_view json, Visit&& visit)
{
    for (auto at = json.find ('\\'); at != std::string_view::npos; )
    {
        const auto escape = readEscape (json, at);
        if (! visit (at, escape))
            return;
        at = json.find ('\\', at + escape.length);
    }
}

} // namespace

bool hasNonStandardJsonEscape (std::string_view json) noexcept
{
    bool found = false;
    forEachEscape (json, [&] (std::size_t, Escape escape)
    {
        found = escape.kind != EscapeKind::standard;
        return ! found;
    });
    return found;
}

std::string withStandardJsonEscapes (std::string_view json)
{
    std::string standard;
    standard.reserve (json.size() + 16);
    std::size_t copied = 0;

    forEachEscape (json, [&] (std::size_t at, Escape escape)
    {
        if (escape.kind == EscapeKind::standard)
            return true;

        standard.append (json.substr (copied, at - copied));
        standard.append (escape.kind == EscapeKind::bell ? bellEscape : replacementEscape);
        copied = at + escape.length;
        return true;
    });

    standard.append (json.substr (copied));
    return standard;
}

} // namespace quorvalen
