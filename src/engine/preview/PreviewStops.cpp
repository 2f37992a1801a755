#include "engine/preview/PreviewStops.h"

#include "engine/WarpStretcher.h"
#include "engine/clips/ClipPlayer.h"
#include "engine/preview/PreviewPlayer.h"

#include <juce_events/juce_events.h>

namespace quorvalen
{

bool setPreviewBrakeOn (PreviewPlayer& preview, const ClipPlayer& clips, bool on)
{
    JUCE_ASSERT_MESSAGE_THREAD
    return preview.setBrake (on ? clips.getBrakeDefaultSeconds() : 0.0, clips.getBrakeDefaultCurve());
}

bool setPreviewBackspinOn (PreviewPlayer& preview, const ClipPlayer& clips, bool on)
{
    JUCE_ASSERT_MESSAGE_THREAD
    return preview.setBackspin (on ? clips.getBackspinDefaultSeconds() : 0.0, clips.getBackspinDefaultSpeed(),
                                clips.getBackspinDefaultCurve());
}

void followClipStopDefaults (PreviewPlayer& preview, ClipPlayer& clips)
{
    clips.onStopDefaultsChanged = [&preview, &clips]
    {
        // A stop switched off stays off; at most one of the two is held.
        if (preview.hasBrake())
            setPreviewBrakeOn (preview, clips, true);
        if (preview.hasBackspin())
            setPreviewBackspinOn (preview, clips, true);
    };
}

void countPreviewWarpUnderruns (const PreviewPlayer& preview, ClipPlayer& clips)
{
    clips.previewWarpUnderruns = [&preview]() -> int64_t
    {
        // The counter belongs to the stretcher playing now: a new one starts at 0.
        const auto* stretcher = preview.getStretcher();
        return stretcher != nullptr ? stretcher->underruns.load() : 0;
    };
}

} // namespace quorvalen
