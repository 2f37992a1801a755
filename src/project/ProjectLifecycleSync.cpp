#include "project/ProjectLifecycleSync.h"

#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "engine/clips/ClipPlayer.h"
#include "engine/transport/Transport.h"
#include "project/ProjectEngineSync.h"
#include "project/ProjectState.h"
#include "project/TrackSync.h"

namespace quorvalen
{

OpenProjectInEngine noteOpenProjectInEngine (const ProjectState& project)
{
    return { collectClipIds (project), project.getTrackIds() };
}

void unloadProjectFromEngine (Services& services, const OpenProjectInEngine& before)
{
    cancelEngineRebuild();
    services.transport.stop();
    // The scratch source plays on one of the tracks about to go, and a replay
    // or backing must not outlive the document it came from.
    services.engine.resetScratch();
    // At once: one clip at a time would change the render once per clip. A
    // rebuild cut short never added the rest, which are skipped.
    services.clips.removeClips (before.clipIds);
    for (const auto& trackId : before.trackIds)
        removeTrackFromEngine (services, trackId, {});
}

double enginePositionMs (const Services& services)
{
    return services.transport.getPositionMs();
}

void seekEngineTo (Services& services, double ms)
{
    services.transport.setPositionMs (ms, true);
}

} // namespace quorvalen
