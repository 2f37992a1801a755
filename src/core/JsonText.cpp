#include "core/JsonText.h"

namespace quorvalen
{

bool hasNonStandardJsonEscape (std::string_view json) noexcept
{
    // Inside JUCE's output a backslash only ever starts an escape, and "\\"
    // is one escape: walking pairs keeps the two apart.
    for (std::size_t i = 0; i + 1 < json.size(); ++i)
    {
        if (json[i] != '\\')
            continue;
        if (json[i + 1] == 'a')
            return true;
        ++i;
    }
    return false;
}

std::string withStandardJsonEscapes (std::string_view json)
{
    std::string standard;
    standard.reserve (json.size() + 16);
    for (std::size_t i = 0; i < json.size(); ++i)
    {
        if (json[i] != '\\' || i + 1 >= json.size())
        {
            standard += json[i];
            continue;
        }

        if (json[i + 1] == 'a')
            standard += "\\u0007";
        else
            standard.append (json.data() + i, 2);
        ++i;
    }
    return standard;
}

juce::String toStandardJson (const juce::var& value, bool allOnOneLine, int maximumDecimalPlaces)
{
    auto text = juce::JSON::toString (value, allOnOneLine, maximumDecimalPlaces);
    const std::string_view bytes (text.toRawUTF8(), text.getNumBytesAsUTF8());
    if (! hasNonStandardJsonEscape (bytes))
        return text;
    const auto standard = withStandardJsonEscapes (bytes);
    return juce::String::fromUTF8 (standard.data(), (int) standard.size());
}

} // namespace quorvalen
