#pragma once

namespace quorvalen::test
{

/** A TCP port on 127.0.0.1 that was free a moment ago (the system picked it). */
int findFreeLoopbackPort();

} // namespace quorvalen::test
