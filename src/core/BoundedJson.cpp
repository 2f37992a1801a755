#include "core/BoundedJson.h"

namespace quorvalen
{

juce::Result parseJsonBounded (const juce::String& text, juce::var& result, int maximumNesting)
{
    int depth = 0;
    bool inString = false;

    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (inString)
        {
            if (c == '\\')
            {
                ++p;  // the escaped character cannot end the string
                if (p.isEmpty())
                    break;
            }
            else if (c == '"')
            {
                inString = false;
            }
        }
        else if (c == '"')
        {
            inString = true;
        }
        else if (c == '{' || c == '[')
        {
            if (++depth > maximumNesting)
                return juce::Result::fail ("Nesting deeper than " + juce::String (maximumNesting) + " levels");
        }
        else if (c == '}' || c == ']')
        {
            --depth;
        }
    }

    return juce::JSON::parse (text, result);
}

} // namespace quorvalen
