#include "scratch/ScratchEngine.h"

namespace quorvalen
{

void ScratchEngine::setScratchRealism (int level)
{
    if (level >= realismOff && level <= realismHigh)
        realism.store (level, std::memory_order_relaxed);
}

} // namespace quorvalen
