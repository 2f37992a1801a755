#include "engine/transport/Transport.h"

namespace quorvalen
{

Transport::Transport() = default;
Transport::~Transport() = default;

} // namespace quorvalen
