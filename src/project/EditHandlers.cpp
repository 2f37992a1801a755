#include "core/DispatchContext.h"
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/RequestFamilies.h"
#include "project/EditHistory.h"

namespace quorvalen
{

bool dispatchEditMessages (DispatchContext& context)
{
    const auto& type = context.type;

    // EDIT_UNDO and EDIT_REDO need the engine resync and are not taken here yet.
    if (type == "EDIT_GROUP_BEGIN")
    {
        const auto label = readOptionalString (context.payload, "label");
        logMessage (logInfo, "bridge", "recv EDIT_GROUP_BEGIN label=" + label.value_or (juce::String()));
        handleEditGroupBegin (label, context.project);
        return true;
    }

    if (type == "EDIT_GROUP_END")
    {
        logMessage (logInfo, "bridge", "recv EDIT_GROUP_END");
        handleEditGroupEnd();
        return true;
    }

    return false;
}

} // namespace quorvalen
