#pragma once

#include <cstdint>
#include <type_traits>

namespace quorvalen
{

/** What a control event asks of the audio thread. The values' meaning and
    units follow the kind. */
enum class ControlEventKind : std::uint8_t
{
    jogMove,          // value: turns the platter moved since the previous move, signed
    jogTouch,         // value: 1 when a hand is on the platter, 0 when it let go
    crossfader,       // value: 0..1 with the direction applied; secondValue: the position the hardware reports, negative when unknown
    platterVelocity,  // value: multiples of normal speed; secondValue: seconds to hold it
};

/** One timestamped control gesture on its way from the message thread or a
    device thread to the audio thread through a ControlEventQueue. Plain data,
    copied whole: no strings or pointers, so handing it over never allocates.

    `timeUs` is when the control moved, in microseconds on the producer's
    steady clock; the consumer places it against its own block clock. Devices
    are named by `sourceId`, a small number their owner hands out on the
    message thread (0 is the frontend), since a device identifier is a string. */
struct ControlEvent
{
    std::int64_t timeUs = 0;
    ControlEventKind kind = ControlEventKind::jogMove;
    std::uint8_t deck = 0;  // 1-based; 0 when the control belongs to no deck
    std::uint16_t sourceId = 0;
    double value = 0.0;
    double secondValue = 0.0;
};

static_assert (std::is_trivially_copyable_v<ControlEvent>);

} // namespace quorvalen
