#include "recording/RecordRoutes.h"

namespace quorvalen
{
namespace
{
// Handlers join with the record sessions; until then each request is refused as unhandled.
constexpr Route routes[] = {
    { "RECORD_INPUTS_REQUEST", nullptr },
    { "RECORD_SESSION_OPEN", nullptr },
    { "RECORD_SESSION_CONTROL", nullptr },
    { "RECORD_SESSION_CLOSE", nullptr },
    { "RECORD_RECORDING_SET_STEREO", nullptr },
    { "RECORD_CALIBRATE_START", nullptr },
    { "RECORD_CALIBRATE_CANCEL", nullptr },
    { "RECORD_RECORDING_COMMIT", nullptr },
    { "RECORD_INPUT_LEVEL", nullptr, {}, {}, periodicTelemetry },
};
} // namespace

RouteFamily recordRoutes()
{
    return makeRouteFamily ("RECORD", routes);
}

} // namespace quorvalen
