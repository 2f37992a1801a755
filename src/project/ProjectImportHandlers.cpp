// "PROJECT_IMPORT_SOURCE_INSPECT" (what another saved project offers) and
// "PROJECT_IMPORT_ASSETS" (taking its items into this one): the fields read
// here, the steps in ProjectImport.cpp.
#include "core/PayloadReaders.h"
#include "core/Routes.h"
#include "project/ProjectImport.h"
#include "project/ProjectLifecycle.h"

#include <optional>
#include <set>

namespace quorvalen
{
namespace
{
/** The requested ids in request order, each once: the reader refuses a bad
    array (and warns); a repeated id is the same asset asked for again, and
    would only copy its files again. */
std::optional<juce::StringArray> readImportIds (const juce::var& payload)
{
    if (! readRequiredStringArray (payload, "libraryItemIds"))
        return std::nullopt;
    juce::StringArray ids;
    std::set<juce::String> seen;
    for (const auto& element : *payload.getProperty ("libraryItemIds", {}).getArray())
        if (const auto id = element.toString(); seen.insert (id).second)
            ids.add (id);
    return ids;
}

} // namespace

void handleProjectImportSourceInspect (const Request& request)
{
    if (const auto path = readRequiredNonEmptyString (request.payload, "sourceProjectPath"))
        inspectImportSource (*path, request.services, request.replies);
}

void handleProjectImportAssets (const Request& request)
{
    const auto path = readRequiredNonEmptyString (request.payload, "sourceProjectPath");
    const auto ids = path ? readImportIds (request.payload) : std::nullopt;
    if (path && ids)
        importProjectAssets (*path, *ids, request.services, request.replies);
}

} // namespace quorvalen
