#include "project/ProjectRoutes.h"

namespace quorvalen
{
namespace
{
// Handlers join as the settings requests are built; until then each is refused
// as unhandled and keeps its undo traits. Project-wide settings have one
// coalescing target, "_".
constexpr Route routes[] = {
    { "PROJECT_SET_REVERB", nullptr, "Change reverb", "_" },
    { "PROJECT_SET_DELAY", nullptr, "Change delay", "_" },
    { "PROJECT_SET_MIX_GLUE", nullptr, "Change Glue Compressor", "_" },
    { "PROJECT_SET_VIEW", nullptr },
    { "PROJECT_SET_BPM", nullptr, "Change tempo", "_", affectsTransitions },
    { "PROJECT_SET_LENGTH", nullptr, "Change project length", "_" },
    { "PROJECT_SET_AUDIO_OUTPUT", nullptr, "Change audio output" },
    { "PROJECT_SET_TARGET_SAMPLE_RATE", nullptr, "Change project sample rate" },
    { "PROJECT_SET_EXPORT_SETTINGS", nullptr },
    { "PROJECT_SET_MASTER_VOLUME", nullptr, "Change master volume", "_" },
    { "PROJECT_SET_SAFETY_LIMITER", nullptr, "Toggle safety limiter", "_" },
    { "PROJECT_SET_BAR_COUNTER_START", nullptr, "Change bar counter start", "_" },
    { "PROJECT_SET_MIXDOWN_START_BAR", nullptr, "Change mixdown start bar", "_" },
    { "PROJECT_SET_METRONOME", nullptr },
    { "PROJECT_SET_SEED_TEMPO_PREF", nullptr },
};
} // namespace

RouteFamily projectSettingsRoutes()
{
    return makeRouteFamily ("PROJECT_SETTINGS", routes);
}

} // namespace quorvalen
