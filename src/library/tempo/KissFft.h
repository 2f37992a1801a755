#pragma once

#include <complex>
#include <vector>

namespace quorvalen
{

/** One KISSFFT complex transform of a fixed size in single precision, with its
    own input and output arrays. Unnormalised in both directions, as KISSFFT is.
    Thread: one at a time (the arrays belong to the object). */
class KissFft
{
public:
    enum class Direction
    {
        forward,
        inverse
    };

    KissFft (int size, Direction direction);
    ~KissFft();
    KissFft (const KissFft&) = delete;
    KissFft& operator= (const KissFft&) = delete;

    std::vector<std::complex<float>>& input() noexcept { return in; }
    const std::vector<std::complex<float>>& output() const noexcept { return out; }

    /** Transforms input() into output(). */
    void run();

private:
    void* config = nullptr;
    std::vector<std::complex<float>> in, out;
};

} // namespace quorvalen
