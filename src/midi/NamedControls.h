#pragma once

#include <juce_core/juce_core.h>
#include <functional>
#include <vector>

namespace quorvalen
{

/** The values a named control takes, in its owner's units. */
struct ControlRange
{
    double minimum = 0.0;
    double maximum = 1.0;

    /** `value` brought into the range; not a number gives the minimum, so a
        garbled message can never hand an owner a NaN. */
    double clamp (double value) const noexcept;
    /** A controller's 0..1 position (a fader, a knob) spread over the range. */
    double fromUnit (double unit) const noexcept;
};

/** A control a controller profile maps to ("masterVolume"): the owner's own
    getter and setter, and the range the setter is handed values in. */
struct NamedControl
{
    juce::String name;
    ControlRange range;
    std::function<double()> read;
    /** Only ever called with a value inside `range`. */
    std::function<void (double)> write;
};

/** Name → control. A controller's messages become named controls, and named
    controls reach their owners here, never through a request made up for
    the occasion. Built once by the app; immutable afterwards. Thread: message. */
class NamedControls
{
public:
    /** Throws std::logic_error for an empty or repeated name, a range whose
        minimum is not below its maximum, or a missing getter or setter. */
    explicit NamedControls (std::vector<NamedControl> controls);

    /** Null for a name the table does not hold. */
    const NamedControl* find (const juce::String& name) const;

    /** Hands the owner `value` clamped into the control's range; false for a
        name the table does not hold. */
    bool set (const juce::String& name, double value) const;
    /** As `set`, from a 0..1 controller position. */
    bool setFromUnit (const juce::String& name, double unit) const;

    juce::StringArray names() const;

private:
    std::vector<NamedControl> controls;
};

} // namespace quorvalen
