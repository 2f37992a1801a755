#pragma once

namespace quorvalen
{
struct Request;

/*  The scratch pattern requests: the project's list of patterns, a clip's
    link to one, and a pattern replayed on the open scratch session. Each
    needs "protocolVersion" 1. A refused request is logged (tag "scratch")
    and answered with nothing, and changes neither the document nor the
    engine. The edits (save, delete, rename, apply, remove) each form an undo
    step of their own, or join an open edit group, and answer with
    "PROJECT_STATE" (and "EDIT_UNDO_STATE" when they wrote something).
    Thread: message. */

/** {pattern}: stores a valid pattern, in place of one with its id or last in the list. */
void handleScratchPatternSave (const Request& request);
/** {patternId}: removes the pattern; clips naming it keep the id and play their region straight. */
void handleScratchPatternDelete (const Request& request);
/** {patternId, name} */
void handleScratchPatternRename (const Request& request);
/** {clipId, patternId}: the clip names the pattern and plays it over its region. */
void handleScratchPatternApply (const Request& request);
/** {clipId}: the clip names no pattern (also when it named none). */
void handleScratchPatternRemove (const Request& request);
/** {pattern (optional), patternId}: a valid inline pattern, else the stored
    one of that id, replayed on the open session. Nothing is sent; the
    session's state messages show the replay. */
void handleScratchPatternReplayStart (const Request& request);
/** Ends a replay (also when none runs); a replay that ran is followed by
    the session's state. */
void handleScratchPatternReplayStop (const Request& request);

} // namespace quorvalen
