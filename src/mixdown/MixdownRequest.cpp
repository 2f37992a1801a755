#include "mixdown/MixdownRequest.h"

namespace quorvalen
{

const char* mixdownFailureCodeName (MixdownFailureCode code) noexcept
{
    switch (code)
    {
        case MixdownFailureCode::cancelled: return "cancelled";
        case MixdownFailureCode::io: return "io";
        case MixdownFailureCode::decode: return "decode";
        case MixdownFailureCode::encode: return "encode";
        case MixdownFailureCode::invalid: break;
    }
    // A value cast from a number outside the enumerators lands here too.
    return "invalid";
}

bool ExportMetadata::isEmpty() const noexcept
{
    for (const auto* field : fields())
        if (field->isNotEmpty())
            return false;
    return true;
}

} // namespace quorvalen
