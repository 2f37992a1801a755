#pragma once

#include <complex>
#include <vector>

namespace quorvalen
{

/** A KISSFFT transform of real signals of one even size, in single precision.
    The forward transform is unscaled; the inverse includes 1/size, so the
    pair is an identity. Only bins 0 … size/2 are held: the rest of a real
    signal's spectrum is their mirror image. Thread: one at a time (the
    object keeps KISSFFT's scratch). */
class RealFft
{
public:
    /** Throws std::invalid_argument for an odd or non-positive size,
        std::bad_alloc when KISSFFT cannot allocate. */
    explicit RealFft (int size);
    ~RealFft();
    RealFft (const RealFft&) = delete;
    RealFft& operator= (const RealFft&) = delete;

    int getSize() const noexcept { return size; }
    int getBinCount() const noexcept { return size / 2 + 1; }

    /** `time` holds size samples; `bins` receives size/2 + 1 values. */
    void forward (const float* time, std::complex<float>* bins) noexcept;

    /** `bins` holds size/2 + 1 values; `time` receives size samples. The
        imaginary parts of bins 0 and size/2 play no part: a real signal has
        none there. */
    void inverse (const std::complex<float>* bins, float* time) noexcept;

private:
    int size;
    void* forwardConfig = nullptr;
    void* inverseConfig = nullptr;
};

} // namespace quorvalen
