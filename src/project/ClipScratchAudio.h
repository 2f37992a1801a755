#pragma once

#include "scratch/ScratchSourcePreparation.h"

namespace quorvalen
{
class ClipPlayer;
class ProjectState;
struct ScratchSourceSpec;
struct Services;

/** What a scratch session prepares from the clip or library item described:
    the session and a clip's pattern replay make their audio from the same
    request, so a pattern replays over what was scratched. */
ScratchPreparationRequest scratchPreparationRequestFor (const ScratchSourceSpec& spec);

/** Makes the clip player ask `document` what each clip's scratch pattern
    replays over: the clip's file for a clip played forward and unwarped (no
    memory besides); otherwise the audio a scratch session on that clip plays,
    prepared from the same request through the scratch cache beside the
    project (a clip once scratched is a file read), on the render lane.
    `document` must outlive the player's planning: the live document, or an
    offline render's copy while its clips are written. Thread: message. */
void planClipScratchAudioFrom (const ProjectState& document, ClipPlayer& clips, Services& services);

} // namespace quorvalen
