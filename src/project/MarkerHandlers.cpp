#include "core/DispatchContext.h"
#include "core/PayloadReaders.h"
#include "core/RequestFamilies.h"
#include "project/ProjectState.h"

namespace quorvalen
{
namespace
{
/** The position only when it is a JSON number and not negative; anything else
    makes the request do nothing, without a warning. */
std::optional<double> readMarkerPosition (const juce::var& payload)
{
    const auto value = payload.getProperty ("positionMs", juce::var());
    if (! (value.isInt() || value.isInt64() || value.isDouble()))
        return std::nullopt;

    const auto positionMs = static_cast<double> (value);
    if (! (positionMs >= 0.0))
        return std::nullopt;
    return positionMs;
}
} // namespace

bool dispatchMarkerMessages (DispatchContext& context)
{
    const auto& type = context.type;
    const bool isAdd = type == "PROJECT_MARKER_ADD";
    const bool isMove = type == "PROJECT_MARKER_MOVE";

    if (isAdd || isMove)
    {
        const auto markerId = readRequiredNonEmptyString (context.payload, "markerId");
        const auto positionMs = readMarkerPosition (context.payload);
        if (markerId && positionMs)
        {
            if (isAdd)
                context.project.addMarker (*markerId, *positionMs);
            else
                context.project.moveMarker (*markerId, *positionMs);
        }
        return true;
    }

    if (type == "PROJECT_MARKER_REMOVE")
    {
        if (const auto markerId = readRequiredNonEmptyString (context.payload, "markerId"))
            context.project.removeMarker (*markerId);
        return true;
    }

    return false;
}

} // namespace quorvalen
