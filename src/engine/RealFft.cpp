/*
 * Holds one KISSFFT real-transform plan per direction, both made for the same size in the
 * constructor and freed with the object. The transforms work directly on the caller's arrays,
 * reinterpreting the complex type instead of copying.
 */
#include "engine/RealFft.h"

#include <kiss_fftr.h>

#include <new>
#include <stdexcept>

namespace quorvalen
{

// std::complex<float> is specified to be laid out as float[2], as kiss_fft_cpx is.
static_assert (sizeof (kiss_fft_cpx) == sizeof (std::complex<float>));

RealFft::RealFft (int sizeToUse) : size (sizeToUse)
{
    if (size <= 0 || size % 2 != 0)
        throw std::invalid_argument ("a real FFT needs an even positive size");
    forwardConfig = kiss_fftr_alloc (size, 0, nullptr, nullptr);
    inverseConfig = kiss_fftr_alloc (size, 1, nullptr, nullptr);
    // Either allocation may have failed alone. A constructor that throws never gets its destructor
    // run, so whichever plan exists is released here.
    if (forwardConfig == nullptr || inverseConfig == nullptr)
    {
        kiss_fftr_free (forwardConfig);
        kiss_fftr_free (inverseConfig);
        throw std::bad_alloc();
    }
}

RealFft::~RealFft()
{
    kiss_fftr_free (forwardConfig);
    kiss_fftr_free (inverseConfig);
}

void RealFft::forward (const float* time, std::complex<float>* bins) noexcept
{
    kiss_fftr (static_cast<kiss_fftr_cfg> (forwardConfig), time, reinterpret_cast<kiss_fft_cpx*> (bins));
}

void RealFft::inverse (const std::complex<float>* bins, float* time) noexcept
{
    kiss_fftri (static_cast<kiss_fftr_cfg> (inverseConfig), reinterpret_cast<const kiss_fft_cpx*> (bins), time);
    // KISSFFT leaves its inverse unscaled: with size 512, a sample of 0.5 comes back as 256 before
    // this loop.
    const float scale = 1.0f / (float) size;
    for (int i = 0; i < size; ++i)
        time[i] *= scale;
}

} // namespace quorvalen
