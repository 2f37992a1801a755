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

    The engine follows the restored document: when the step changed only
    clip properties, those clips are set again in place; otherwise the engine
    is rebuilt from the document, and a transport that played goes on playing
    from where it was. Thread: message. */
void undoOrRedo (Services& services, Replies& replies, bool isUndo);

} // namespace quorvalen
