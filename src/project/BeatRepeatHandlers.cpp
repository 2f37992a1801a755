// The beat-repeat region requests. Neither answers on its own: every request,
// accepted or refused, is followed by the engine sync and the whole project
// state, which is how the frontend learns what the document kept.
#include "core/PayloadReaders.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "project/BeatRepeatSync.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectRoutes.h"
#include "project/ProjectState.h"

#include <cmath>

namespace quorvalen
{
namespace
{
constexpr const char* defaultDivision = "1/8";

bool addRegion (const juce::var& payload, ProjectState& project)
{
    const auto trackId = readRequiredNonEmptyString (payload, "trackId");
    const auto startBeat = readRequiredNumber (payload, "startBeat");
    const auto lengthBeats = readRequiredNumber (payload, "lengthBeats");
    // Absent is the common case: no warning, the eighth note.
    const auto division = readOptionalString (payload, "division").value_or (defaultDivision);

    // A number like 1e999 parses as infinity; the document refuses it too,
    // but a region id made for a request that cannot succeed is never used.
    if (! trackId || ! startBeat || ! lengthBeats || ! std::isfinite (*startBeat) || ! std::isfinite (*lengthBeats))
        return false;

    return project.addBeatRepeat (*trackId, juce::Uuid().toDashedString(), *startBeat, *lengthBeats, division);
}

bool deleteRegion (const juce::var& payload, ProjectState& project)
{
    const auto trackId = readRequiredNonEmptyString (payload, "trackId");
    const auto regionId = readRequiredNonEmptyString (payload, "regionId");
    return trackId && regionId && project.removeBeatRepeat (*trackId, *regionId);
}

// Runs whatever the handler decided, so a refused request still tells the
// frontend what the track holds.
void finishBeatRepeatEdit (const Request& request)
{
    auto& services = request.services;
    syncBeatRepeatsToEngine (services.engine, services.project);
    request.replies.broadcast ("PROJECT_STATE", buildProjectStatePayload (services.currentProjectPath, services.project,
                                                                          ProjectStateKind::update));
}

void handleTrackBeatRepeatAdd (const Request& request)
{
    addRegion (request.payload, request.services.project);
    finishBeatRepeatEdit (request);
}

void handleTrackBeatRepeatDelete (const Request& request)
{
    deleteRegion (request.payload, request.services.project);
    finishBeatRepeatEdit (request);
}

constexpr Route routes[] = {
    Route { "TRACK_BEAT_REPEAT_ADD", handleTrackBeatRepeatAdd, "Add beat repeat" }
        .logging (logInfo, "recv TRACK_BEAT_REPEAT_ADD trackId={trackId} startBeat={startBeat} lengthBeats={lengthBeats}"),
    Route { "TRACK_BEAT_REPEAT_DELETE", handleTrackBeatRepeatDelete, "Remove beat repeat" }
        .logging (logInfo, "recv TRACK_BEAT_REPEAT_DELETE trackId={trackId} regionId={regionId}"),
};
} // namespace

// Part of the TRACK family, exported beside its handlers like the rest.
RouteFamily beatRepeatRoutes()
{
    return makeRouteFamily ("TRACK", routes);
}

} // namespace quorvalen
