#include "library/LibraryRoutes.h"

#include "library/ManualTempo.h"

namespace quorvalen
{
namespace
{
// Handlers join as the library requests are built; until then each is refused
// as unhandled and keeps its undo traits.
constexpr Route routes[] = {
    { "LIBRARY_ITEM_RELINK", nullptr, "Relink library item" },
    { "LIBRARY_ITEM_SAVE_AS_SAMPLE", nullptr },
    { "LIBRARY_ADD", nullptr, "Update library item" },
    { "LIBRARY_REMOVE", nullptr, "Remove library item" },
    { "LIBRARY_DELETE_ARTIFACTS", nullptr },
    { "LIBRARY_REANALYSE", nullptr, "Reanalyse library item" },
    { "LIBRARY_ITEM_SET_AUDIO_TYPE", nullptr, "Change library item classification" },
    { "LIBRARY_ITEM_SET_COVER_HIDDEN", nullptr },
    { "LIBRARY_ITEM_SET_COVER_OVERRIDE", nullptr },
    { "LIBRARY_ITEM_SET_MANUAL_TEMPO", handleLibraryItemSetManualTempo, "Set manual tempo", "itemId" },
    { "LIBRARY_ITEM_CORRECT_TEMPO", handleLibraryItemCorrectTempo, "Correct tempo", {}, affectsTransitions },
    { "CLIP_SAVE_AS_SAMPLE", nullptr },
    { "CLIP_SLICE_TO_SAMPLES", nullptr },
    { "CLIP_SPLIT_CHANNELS", nullptr },
};
} // namespace

RouteFamily libraryRoutes()
{
    return makeRouteFamily ("LIBRARY", routes);
}

} // namespace quorvalen
