#pragma once

#include <cstdint>

namespace quorvalen
{

/*  The platter: a record turned by a motor and a hand, read through a
    windowed-sinc interpolator. Plain functions on plain state, so the live
    scratch source, a clip's pattern replay and an offline render share one
    motion. Thread: whoever owns the state (the audio thread while it plays);
    nothing here allocates, locks or logs.

    Units: positions are source samples (fractional); a rate is source
    samples per output sample; "speed" is a rate divided by the rate ratio
    (source rate / output rate), so 1 is normal speed. */

/** Largest hand or pattern speed, in multiples of normal speed. */
constexpr double maxPlatterSpeed = 8.0;
/** Hard bounds of a rate limit, in source samples per output sample. */
constexpr double minPlatterRateLimit = 1.0, maxPlatterRateLimit = 32.0;
constexpr double maxPlatterSmoothingSeconds = 0.25;
constexpr double maxPlatterEdgeFadeSeconds = 0.1;
/** The motion gate: silent below this |rate|, fully open from gate start + span. */
constexpr double platterGateStartRate = 0.01, platterGateSpanRate = 0.07;
/** The interpolator: 64 taps, Hann window half-width 32 source samples. */
constexpr int platterSincHalfWidth = 32;
/** Above two source samples per output sample the cutoff sits this much
    below 1 / rate, so what folds back stays under the Hann skirt. */
constexpr double platterExtraBandwidthCut = 0.06;

/** Realism levels of the vinyl stage (ScratchEngine's setting). */
enum class VinylRealism : std::uint8_t { off = 0, medium = 1, high = 2 };

struct PlatterConfig
{
    double rateLimit = 8.0;               // source samples per output sample, 1..32
    double freeSmoothingSeconds = 0.004;  // rate glide with no hand on the platter
    double touchedSmoothingSeconds = 0.013;  // rate glide under the hand
    double gainSmoothingSeconds = 0.002;
    double edgeFadeSeconds = 0.003;       // fade at either end of the buffer
};

/** ±8× normal speed, unless that exceeds 32 source samples per output sample. */
PlatterConfig defaultPlatterConfig (double rateRatio) noexcept;

struct PlatterState
{
    double rateLimit = 8.0;
    double freeSmoothingSeconds = 0.004;
    double touchedSmoothingSeconds = 0.013;
    double gainSmoothingSeconds = 0.002;
    double edgeFadeSeconds = 0.003;
    double sampleRateHz = 48000.0;
    double position = 0.0;      // source samples
    double currentRate = 0.0;   // rate of the sample being rendered
    double targetRate = 0.0;
    double activeRateCoefficient = 1.0;
    double freeRateCoefficient = 1.0;
    double touchedRateCoefficient = 1.0;
    float currentGain = 1.0f;
    float targetGain = 1.0f;
    double gainCoefficient = 1.0;
    double edgeFadeSamples = 0.0;
    bool reachedEnd = false;
    bool reachedStart = false;
};

void configurePlatter (PlatterState& state, double sampleRateHz, const PlatterConfig& config) noexcept;
void resetPlatter (PlatterState& state, double position, double rate, float gain) noexcept;
void selectPlatterSmoothing (PlatterState& state, bool touched) noexcept;
void setPlatterTargetRate (PlatterState& state, double rate) noexcept;
void setPlatterGain (PlatterState& state, float gain) noexcept;

/** Source audio the platter reads: `numChannels` channels of `numSamples`. */
struct PlatterSource
{
    const float* const* channels = nullptr;
    int numChannels = 0;
    int numSamples = 0;
};

/** Destination region: samples [startSample, startSample + numSamples) of each channel. */
struct PlatterDestination
{
    float* const* channels = nullptr;
    int numChannels = 0;
    int lengthSamples = 0;  // the whole buffer's length
};

/** Writes (replaces) `numSamples` samples from `startSample` in every
    destination channel, advancing the platter one output sample at a time.
    An empty source clears the region and leaves the state as it is. */
void renderPlatter (PlatterState& state, const PlatterSource& source, const PlatterDestination& destination,
                    int startSample, int numSamples) noexcept;

/** 0 below the gate's start, 1 from its end, a smoothstep between. */
double platterMotionGate (double rate) noexcept;

/** The interpolated value of one source channel at a fractional position,
    band-limited for the given |rate|. */
float platterSincValue (const float* channel, int numSamples, double position, double absoluteRate) noexcept;

//==============================================================================
struct VinylRealismState
{
    static constexpr int maxChannels = 8;
    double sampleRateHz = 48000.0;
    float lowPass[maxChannels] {};
    float noise = 0.0f;
    std::uint32_t noiseGenerator = 0x9E3779B9u;
};

/** The realism stage's cutoff in Hz and its noise amplitude per unit of platter gain. */
struct VinylRealismShape
{
    double cutoffHz = 0.0;
    double noisePerGain = 0.0;
};

/** Off gives a zero shape. `speed` in multiples of normal speed. */
VinylRealismShape vinylRealismShape (VinylRealism level, double speed) noexcept;
/** One-pole low-pass coefficient for a cutoff at a rate. */
double vinylLowPassCoefficient (double cutoffHz, double sampleRateHz) noexcept;

void resetVinylRealism (VinylRealismState& state, double sampleRateHz) noexcept;
/** Colours the region while a hand is on the platter: a speed-dependent
    low-pass and a little filtered noise scaled by the platter's gain.
    Does nothing when untouched or at level off. */
void applyVinylRealism (VinylRealismState& state, const PlatterDestination& destination, int startSample,
                        int numSamples, double speed, float platterGain, bool touched, VinylRealism level) noexcept;

} // namespace quorvalen
