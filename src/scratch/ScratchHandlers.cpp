// The SCRATCH requests. The realism level is set here; each other group has
// its handlers in a file of its own (ScratchSessionHandlers.cpp, ...), and a
// type whose handler is not built yet is refused as unhandled.
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Services.h"
#include "scratch/ScratchBackingHandlers.h"
#include "scratch/ScratchBakeHandlers.h"
#include "scratch/ScratchEngine.h"
#include "scratch/ScratchPatternHandlers.h"
#include "scratch/ScratchRoutes.h"
#include "scratch/ScratchSessionHandlers.h"

namespace quorvalen
{
namespace
{
void handleScratchRealismSet (const Request& request)
{
    const auto levelName = readLenientString (request.payload, "level");
    if (! levelName)
        return;

    const juce::StringArray levelNames { "off", "medium", "high" };
    const int level = levelNames.indexOf (*levelName);  // case-sensitive
    if (level < 0)
        return;

    request.services.scratch.setScratchRealism (level);
    logMessage (logInfo, "bridge", "recv SCRATCH_REALISM_SET level=" + *levelName);
}

constexpr Route routes[] = {
    { "SCRATCH_SESSION_OPEN", handleScratchSessionOpen },
    { "SCRATCH_SESSION_CLOSE", handleScratchSessionClose },
    { "SCRATCH_SESSION_CONTROL", handleScratchSessionControl },
    { "SCRATCH_BACKING_PREPARE", handleScratchBackingPrepare },
    { "SCRATCH_BACKING_CLEAR", handleScratchBackingClear },
    { "SCRATCH_PATTERN_SAVE", handleScratchPatternSave },
    { "SCRATCH_SAVE_AS_SAMPLE", handleScratchSaveAsSample },
    { "SCRATCH_PATTERN_DELETE", handleScratchPatternDelete },
    { "SCRATCH_PATTERN_RENAME", handleScratchPatternRename },
    { "SCRATCH_PATTERN_APPLY", handleScratchPatternApply },
    { "SCRATCH_PATTERN_REMOVE", handleScratchPatternRemove },
    { "SCRATCH_PATTERN_REPLAY_START", handleScratchPatternReplayStart },
    { "SCRATCH_PATTERN_REPLAY_STOP", handleScratchPatternReplayStop },
    { "SCRATCH_REALISM_SET", handleScratchRealismSet },
    { "SCRATCH_SESSION_STATE", nullptr, {}, {}, periodicTelemetry },
};
} // namespace

RouteFamily scratchRoutes()
{
    return makeRouteFamily ("SCRATCH", routes);
}

} // namespace quorvalen
