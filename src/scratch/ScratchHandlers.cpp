#include "scratch/ScratchRoutes.h"

namespace quorvalen
{
namespace
{
// Handlers join with the scratch sessions; until then each request is refused as unhandled.
constexpr Route routes[] = {
    { "SCRATCH_SESSION_OPEN", nullptr },
    { "SCRATCH_SESSION_CLOSE", nullptr },
    { "SCRATCH_SESSION_CONTROL", nullptr },
    { "SCRATCH_BACKING_PREPARE", nullptr },
    { "SCRATCH_BACKING_CLEAR", nullptr },
    { "SCRATCH_PATTERN_SAVE", nullptr },
    { "SCRATCH_SAVE_AS_SAMPLE", nullptr },
    { "SCRATCH_PATTERN_DELETE", nullptr },
    { "SCRATCH_PATTERN_RENAME", nullptr },
    { "SCRATCH_PATTERN_APPLY", nullptr },
    { "SCRATCH_PATTERN_REMOVE", nullptr },
    { "SCRATCH_PATTERN_REPLAY_START", nullptr },
    { "SCRATCH_PATTERN_REPLAY_STOP", nullptr },
    { "SCRATCH_SESSION_STATE", nullptr, {}, {}, periodicTelemetry },
};
} // namespace

RouteFamily scratchRoutes()
{
    return makeRouteFamily ("SCRATCH", routes);
}

} // namespace quorvalen
