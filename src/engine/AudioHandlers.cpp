#include "core/DispatchContext.h"
#include "core/RequestFamilies.h"

namespace quorvalen
{

bool dispatchAudioMessages (DispatchContext& context)
{
    // The AUDIO requests land with the device layer.
    return false;
}

} // namespace quorvalen
