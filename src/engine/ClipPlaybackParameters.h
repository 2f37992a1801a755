#pragma once

#include "engine/TrackAutomation.h"

#include <juce_core/juce_core.h>
#include <cstdint>

namespace quorvalen
{
/** The playback parameters that shape a clip's sound besides its gain,
    position, trim, reverse flag and warp: a gain envelope, transition fades
    and the two DJ stops at the clip's end (a brake slows the record to a halt
    going forwards, a backspin pulls it back). Clips, the preview and the
    offline render share these records and curves.

    The records are plain values. Once handed to a rendering source they are
    never changed, only replaced by a new object (the source reads them while
    the owner builds the next one). Every function here is pure: any thread,
    no allocation except where it says so. */

//==============================================================================
/** The highest linear gain of an envelope point: +12 dB, the clip gain's own bound. */
constexpr float maxEnvelopeGain = maxAutomatedLevelGain;

/** A clip's gain envelope: linear gains at times in ms from the clip's start
    on the timeline (stretched time for a warped clip). It is a decibel lane
    of the track automation: each point's `value` is the linear gain 0..4,
    `valueDb` its level with a floor of -100 dB, and gains between points are
    interpolated in decibels, so a fade towards a point of gain 0 is heard as
    a steady fall rather than a late drop. */
struct ClipEnvelope
{
    AutomationLane lane { AutomationLane::Mode::decibel, {} };

    /** An envelope with fewer than 2 points is never handed to a source: the clip plays at unity gain. */
    bool isUsable() const noexcept { return lane.points.size() >= 2; }

    /** The gain at timeMs: the first point's gain up to it, the last one's
        from it on. `cursor` is the caller's segment hint, kept between calls
        at increasing times. */
    float gainAt (double timeMs, int64_t& cursor) const noexcept { return lane.valueAt (timeMs, cursor); }
};

/** The envelope of a request's or a stored clip's "points" array: objects
    {timeMs, gain}; a missing time reads 0 and a negative one becomes 0, a
    missing gain reads 1, gains are clamped to 0..maxEnvelopeGain; elements that
    are not objects or hold a non-finite number are left out. Sorted by time.
    Allocates. */
ClipEnvelope parseEnvelopePoints (const juce::Array<juce::var>& points);

/** "n=3 [0ms:1.000, 500ms:0.500, 1000ms:0.250]" for log lines: the first 8
    points, then ", ..." when there are more. Allocates. */
juce::String describeEnvelope (const ClipEnvelope& envelope);

//==============================================================================
/** How a transition fade rises or falls. The transition model sends 1 for
    linear and 0 for smooth; every other code is smooth too. */
enum class FadeShape : int32_t
{
    equalPower = 0,  // sine in, cosine out: a crossfade of two such clips keeps its power
    linear = 1
};

FadeShape fadeShapeFromCode (int code) noexcept;

/** The fades a clip gets from the crossfaded transitions it takes part in.
    Positions are absolute timeline samples at the clip's file rate, each span
    with start < end. A record with neither span is never handed to a source. */
struct ClipFadeRegions
{
    bool hasFadeIn = false;
    bool hasFadeOut = false;
    int64_t fadeInStartSamples = 0, fadeInEndSamples = 0;
    int64_t fadeOutStartSamples = 0, fadeOutEndSamples = 0;
    FadeShape fadeInShape = FadeShape::equalPower;
    FadeShape fadeOutShape = FadeShape::equalPower;
};

/** The fade gain at a timeline sample: silent up to the fade-in's start and
    from the fade-out's end on, 1 between the two spans. */
float fadeGainAt (const ClipFadeRegions& fades, int64_t timelineSample) noexcept;

//==============================================================================
constexpr double minBackspinSpeed = 2.0, maxBackspinSpeed = 12.0;
constexpr double minStopCurve = 1.0, maxStopCurve = 4.0;

/** Within the stop's range; a value that is not finite takes the lowest. */
double clampBackspinSpeed (double speed) noexcept;
double clampStopCurve (double curve) noexcept;

/** trunc (seconds x rate) samples at the clip's file rate (44100 Hz when the
    rate is unusable); 0 for a length that is negative, not finite, or under
    one sample. */
int64_t stopLengthSamples (double seconds, double fileRateHz) noexcept;

/** How a stop slows down: it starts at initialSpeed times normal playback and
    falls as (1 - x) ^ curve, x being the fraction of the stop time elapsed. */
struct StopShape
{
    double initialSpeed = 1.0;
    double curve = minStopCurve;
};

/** A backspin: the record runs backwards at `speed` times normal playback and
    slows to a halt over lengthSamples. Off when lengthSamples is below 1. */
struct BackspinSettings
{
    int64_t lengthSamples = 0;  // file-rate samples
    double speed = minBackspinSpeed;
    double curve = minStopCurve;

    bool isOn() const noexcept { return lengthSamples >= 1; }
    StopShape shape() const noexcept { return { speed, curve }; }
};

/** A brake: the record slows to a halt going forwards. Off when lengthSamples is below 1. */
struct BrakeSettings
{
    int64_t lengthSamples = 0;  // file-rate samples
    double curve = minStopCurve;

    bool isOn() const noexcept { return lengthSamples >= 1; }
    StopShape shape() const noexcept { return { 1.0, curve }; }
};

/** Records with every value in its range, lengths from seconds at the file rate. */
BackspinSettings makeBackspinSettings (double seconds, double speed, double curve, double fileRateHz) noexcept;
BrakeSettings makeBrakeSettings (double seconds, double curve, double fileRateHz) noexcept;

/** A stop of stopSamples (the smaller of the stop's length and the clip's
    length on the timeline) after elapsedSamples, clamped to 0..stopSamples:
    the speed relative to normal playback, and the distance travelled in
    source samples, the integral of that speed, so the position glides from
    full speed to a halt at the stop time. Both are 0 for a stop time not above 0. */
double stopSpeed (StopShape shape, double stopSamples, double elapsedSamples) noexcept;
double stopDistance (StopShape shape, double stopSamples, double elapsedSamples) noexcept;

/** The stop's level: 1 while the speed is at least stopFadeSpeed, a
    raised-cosine fall to 0 below it (a record at a crawl is a rumble, not
    music), 0 from the stop time on; 1 for a stop time not above 0. */
constexpr double stopFadeSpeed = 0.15;
float stopGain (StopShape shape, double stopSamples, double elapsedSamples) noexcept;

} // namespace quorvalen
