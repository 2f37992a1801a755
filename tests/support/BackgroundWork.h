#pragma once

namespace quorvalen::test
{

/** How long a test waits for the engine's background work (read-ahead
    priming, warp builds, a preview's first blocks) before calling it stalled.
    Each wait ends as soon as the work is done, so the bound matters only on
    a machine busy enough to miss a few seconds: a stall is still caught. */
constexpr int backgroundWorkWaitMs = 60000;

} // namespace quorvalen::test
