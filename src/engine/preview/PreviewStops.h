#pragma once

namespace quorvalen
{
class ClipPlayer;
class PreviewPlayer;

/*  The preview's brake and backspin take the clip player's default length and
    shape, like a clip's stop that names none. Thread: message. */

/** On: a brake at the defaults, replacing a backspin; off: no brake. False while nothing is loaded. */
bool setPreviewBrakeOn (PreviewPlayer& preview, const ClipPlayer& clips, bool on);
/** On: a backspin at the defaults, replacing a brake; off: no backspin. False while nothing is loaded. */
bool setPreviewBackspinOn (PreviewPlayer& preview, const ClipPlayer& clips, bool on);

/** Makes a change of the clip player's stop defaults reach the preview too:
    the stop it holds is set again at the new defaults. Takes the clip
    player's onStopDefaultsChanged; both must outlive the clip player's use of it. */
void followClipStopDefaults (PreviewPlayer& preview, ClipPlayer& clips);

/** Makes the clip player's warp-pressure report on a transport stop count the
    blocks the preview's stretcher could not fill too. Takes the clip player's
    previewWarpUnderruns; the preview must outlive the clip player's use of it. */
void countPreviewWarpUnderruns (const PreviewPlayer& preview, ClipPlayer& clips);

} // namespace quorvalen
