#include "library/tempo/KissFft.h"

#include <kiss_fft.h>

#include <new>

namespace quorvalen
{

// std::complex<float> is specified to be laid out as float[2], as kiss_fft_cpx is.
static_assert (sizeof (kiss_fft_cpx) == sizeof (std::complex<float>));

KissFft::KissFft (int size, Direction direction)
    : config (kiss_fft_alloc (size, direction == Direction::inverse ? 1 : 0, nullptr, nullptr)),
      in ((size_t) size),
      out ((size_t) size)
{
    if (config == nullptr)
        throw std::bad_alloc();
}

KissFft::~KissFft()
{
    kiss_fft_free (config);
}

void KissFft::run()
{
    kiss_fft (static_cast<kiss_fft_cfg> (config), reinterpret_cast<const kiss_fft_cpx*> (in.data()), reinterpret_cast<kiss_fft_cpx*> (out.data()));
}

} // namespace quorvalen
