/*
 * Turns a control's name and an incoming number into a call to its owner's setter. The constructor
 * rejects a malformed table, so later calls use the entries without checking them again. Both
 * setters look the name up, bring the number into the control's range and only then write it.
 */
#include "midi/NamedControls.h"

#include <cmath>
#include <stdexcept>

namespace quorvalen
{

double ControlRange::clamp (double value) const noexcept
{
    // A NaN fails both of jlimit's comparisons and would come out unchanged, so it is caught
    // first.
    if (std::isnan (value))
        return minimum;
    return juce::jlimit (minimum, maximum, value);
}

double ControlRange::fromUnit (double unit) const noexcept
{
    const auto position = std::isnan (unit) ? 0.0 : juce::jlimit (0.0, 1.0, unit);
    // With a range of -12 to 6, a unit of 0.5 gives -12 + 0.5 * 18 = -3.
    return clamp (minimum + position * (maximum - minimum));
}

NamedControls::NamedControls (std::vector<NamedControl> controlsToUse)
    : controls (std::move (controlsToUse))
{
    juce::StringArray seen;
    for (const auto& control : controls)
    {
        const auto name = control.name.toStdString();
        if (control.name.isEmpty())
            throw std::logic_error ("a named control has no name");
        if (seen.contains (control.name))
            throw std::logic_error ("control " + name + " is named twice");
        // A negated less-than, so that a NaN bound, which makes the comparison false, is refused
        // too.
        if (! (control.range.minimum < control.range.maximum))
            throw std::logic_error ("control " + name + " has an empty range");
        if (control.read == nullptr || control.write == nullptr)
            throw std::logic_error ("control " + name + " lacks its owner's getter or setter");
        seen.add (control.name);
    }
}

const NamedControl* NamedControls::find (const juce::String& name) const
{
    // The match is case-sensitive, and the pointer leads into the table's own vector, so it must
    // not outlive the table.
    for (const auto& control : controls)
        if (control.name == name)
            return &control;
    return nullptr;
}

bool NamedControls::set (const juce::String& name, double value) const
{
    const auto* control = find (name);
    if (control == nullptr)
        return false;
    control->write (control->range.clamp (value));
    return true;
}

bool NamedControls::setFromUnit (const juce::String& name, double unit) const
{
    const auto* control = find (name);
    if (control == nullptr)
        return false;
    control->write (control->range.fromUnit (unit));
    return true;
}

juce::StringArray NamedControls::names() const
{
    juce::StringArray result;
    for (const auto& control : controls)
        result.add (control.name);
    return result;
}

} // namespace quorvalen
