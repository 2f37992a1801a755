#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{
class Replies;
struct Services;

/** EDIT_UNDO and EDIT_REDO once the dispatcher's hooks have run: closes the
    open transaction (an open group is abandoned), steps the history one
    transaction back (or forward), brings the engine in step with the restored
    document and answers with the whole state ("softReplace": true) and the
    dirty flag. With nothing to step, only logs it: the dispatcher's
    "EDIT_UNDO_STATE" is then the whole answer.

    What the engine is given again: the tracks and clips the step brought back
    or took away, the clips it edited in place (opened again with all their
    settings), every track's settings and automation, every clip's
    transition fades and every track's beat-repeat regions with the project
    tempo. Thread: message. */
void undoOrRedo (Services& services, Replies& replies, bool isUndo);

} // namespace quorvalen
