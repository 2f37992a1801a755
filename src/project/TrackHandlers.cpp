// The TRACK requests. The view requests (height, automation lane view, order)
// change only the document and answer nothing: the dispatcher's
// "EDIT_UNDO_STATE" follows them. The others join as the track requests are
// built; until then each is refused as unhandled and keeps its undo traits.
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Services.h"
#include "project/ProjectRoutes.h"
#include "project/ProjectState.h"

#include <limits>

namespace quorvalen
{
namespace
{
/** The track id, or empty when it is missing (the reader has warned). */
juce::String readTrackId (const juce::var& payload)
{
    return readRequiredNonEmptyString (payload, "trackId").value_or (juce::String());
}

void handleTrackSetHeight (const Request& request)
{
    const auto trackId = readTrackId (request.payload);
    const auto heightPx = readRequiredNumber (request.payload, "heightPx");
    logMessage (logDebug, "bridge", "recv TRACK_SET_HEIGHT trackId=" + clientText (trackId)
                                        + " heightPx=" + payloadFieldText (request.payload, "heightPx"));

    if (trackId.isNotEmpty() && heightPx)
        request.services.project.setTrackHeight (trackId, *heightPx);  // the model clamps
}

void handleTrackSetAutomationLaneView (const Request& request)
{
    const auto trackId = readTrackId (request.payload);

    // A missing or non-array "lanes" is no view at all: ignored without a word.
    const auto lanes = request.payload.getProperty ("lanes", juce::var());
    if (trackId.isNotEmpty() && lanes.isArray())
        request.services.project.setTrackAutomationLaneView (trackId, *lanes.getArray());
}

void handleTrackReorder (const Request& request)
{
    const auto trackId = readTrackId (request.payload);
    const auto newIndex = readRequiredNumber (request.payload, "newIndex");
    logMessage (logInfo, "bridge", "recv TRACK_REORDER trackId=" + clientText (trackId)
                                       + " newIndex=" + payloadFieldText (request.payload, "newIndex"));

    // Truncated toward zero; the clamp keeps a huge or non-finite index defined.
    if (trackId.isNotEmpty() && newIndex)
        request.services.project.reorderTrack (trackId, clampToInt (*newIndex, std::numeric_limits<int>::min(),
                                                                    std::numeric_limits<int>::max()));
}

constexpr Route routes[] = {
    { "TRACK_ADD", nullptr, "Add track" },
    { "TRACK_REMOVE", nullptr, "Remove track", {}, affectsTransitions },
    { "TRACK_RENAME", nullptr, "Rename track" },
    { "TRACK_GAIN", nullptr, "Change track gain", "trackId" },
    { "TRACK_MUTE", nullptr, "Mute track" },
    { "TRACK_SOLO", nullptr, "Solo track" },
    { "TRACK_SET_HEIGHT", handleTrackSetHeight, "Resize track" },
    { "TRACK_SET_AUTOMATION_LANE_VIEW", handleTrackSetAutomationLaneView, "Change automation lane view", "trackId" },
    { "TRACK_REORDER", handleTrackReorder, "Reorder track" },
    { "TRACK_SET_SENDS", nullptr, "Change track reverb/delay", "trackId" },
    { "TRACK_SET_TONE", nullptr, "Change track tone", "trackId" },
    { "TRACK_SET_LEVELER", nullptr, "Change track leveler", "trackId" },
    { "TRACK_SET_PUNCH", nullptr, "Change track punch", "trackId" },
    { "TRACK_SET_SATURATION", nullptr, "Change track saturation", "trackId" },
    { "TRACK_SET_BIT_CRUSHER", nullptr, "Change track bit crusher", "trackId" },
    { "TRACK_SET_PAN", nullptr, "Change track pan", "trackId" },
    // One automation lane per parameter: gain and pan lanes of a track are
    // separate undo steps.
    { "TRACK_SET_AUTOMATION", nullptr, "Edit track automation", "trackId/paramId" },
};
} // namespace

RouteFamily trackRoutes()
{
    return makeRouteFamily ("TRACK", routes);
}

} // namespace quorvalen
