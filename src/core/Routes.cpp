/*
 * Checks and fills in the templates from which a route's arrival line is logged. One walker splits
 * a template into plain text and placeholders, and the three public functions differ only in what
 * they do with the pieces. Only arrivalLineProblem looks at the walker's verdict, so the other two
 * count on a template that passes it.
 */
#include "core/Routes.h"

#include "core/PayloadReaders.h"

namespace quorvalen
{
namespace
{
constexpr std::string_view idPlaceholder = "id";

/** Calls `literal` for each run of plain text and `placeholder` for the
    inside of each {…}, in order. False at the first malformed placeholder
    (unclosed, nested or empty) or stray '}'. */
template <typename Literal, typename Placeholder>
bool walkArrivalLine (std::string_view line, Literal&& literal, Placeholder&& placeholder)
{
    // "recv X {id} at {pos|0}" gives literal "recv X ", placeholder "id", literal " at " and
    // placeholder "pos|0", after which nothing is left. The literal is empty when a placeholder
    // opens the line or follows another directly.
    while (! line.empty())
    {
        const auto open = line.find_first_of ("{}");
        literal (line.substr (0, open));
        if (open == std::string_view::npos)
            return true;
        if (line[open] == '}')
            return false;

        // Looks for either brace, so that in "{a{b}" the second '{' is found first and reported as
        // nesting.
        const auto close = line.find_first_of ("{}", open + 1);
        if (close == std::string_view::npos || line[close] == '{' || close == open + 1)
            return false;

        placeholder (line.substr (open + 1, close - open - 1));
        line.remove_prefix (close + 1);
    }
    return true;
}

/** "field|text" as its field and its text for an empty value. */
std::pair<std::string_view, std::string_view> splitPlaceholder (std::string_view inside)
{
    // Only the first bar separates: "name|a|b" falls back to "a|b".
    const auto bar = inside.find ('|');
    if (bar == std::string_view::npos)
        return { inside, {} };
    return { inside.substr (0, bar), inside.substr (bar + 1) };
}
} // namespace

std::string arrivalLineProblem (const Route& route)
{
    const auto line = route.arrivalLine;
    if (line.empty())
        return {};

    const auto start = "recv " + std::string (route.type);
    // The type must be followed by a space or the end of the line, or "recv CLIP_MOVED" would pass
    // for "CLIP_MOVE".
    if (line.compare (0, start.size(), start) != 0 || (line.size() > start.size() && line[start.size()] != ' '))
        return "arrival line does not start with \"" + start + "\"";

    std::string problem;
    const bool wellFormed = walkArrivalLine (line, [] (std::string_view) {}, [&] (std::string_view inside)
    {
        // "{|none}" gets past the walker, which refuses only "{}", so a missing field name is
        // caught here.
        const auto field = splitPlaceholder (inside).first;
        if (field.empty())
            problem = "arrival line has a placeholder without a field";
        else if (inside == idPlaceholder && route.idField.empty())
            problem = "arrival line shows {id} but the route names no id field";
    });

    // A malformed template is reported ahead of a problem noted on the way, since the walk stopped
    // before seeing the whole line.
    if (! wellFormed)
        return "arrival line has an unclosed, nested or empty placeholder";
    return problem;
}

bool arrivalLineShowsId (const Route& route)
{
    bool shows = false;
    walkArrivalLine (route.arrivalLine, [] (std::string_view) {},
                     [&] (std::string_view inside) { shows = shows || inside == idPlaceholder; });
    return shows;
}

juce::String formatArrivalLine (const Route& route, const juce::var& payload, const juce::String& idAsRead)
{
    juce::String line;
    walkArrivalLine (route.arrivalLine, [&] (std::string_view text) { line << toJuceString (text); },
                     [&] (std::string_view inside)
    {
        // The whole inside is compared, as in arrivalLineShowsId: "{id|none}" is an ordinary
        // payload field called "id" with a fallback, not the id as read.
        if (inside == idPlaceholder)
        {
            line << clientText (idAsRead);
            return;
        }

        const auto [field, whenEmpty] = splitPlaceholder (inside);
        // The std::string copy supplies the terminating null that a view into the template lacks.
        const auto value = payloadFieldText (payload, std::string (field).c_str());
        line << (value.isEmpty() ? toJuceString (whenEmpty) : value);
    });
    return line;
}

} // namespace quorvalen
