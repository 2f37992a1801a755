#pragma once

namespace quorvalen::test
{

/** A TCP port on 127.0.0.1 that was free a moment ago, outside the ephemeral range. */
int findFreeLoopbackPort();

} // namespace quorvalen::test
