#pragma once

#include "midi/NamedControls.h"

namespace quorvalen
{
struct Services;

/** The controls a controller profile may map to whose owners exist: the
    transport's play state, the master volume and the view-selected track's
    gain. Each entry calls what the owner's request handler calls; document
    values land in an undo step of their own, one per sweep of a control.
    `services` must outlive the table. Thread: message. */
NamedControls makeControllerControls (Services& services);

} // namespace quorvalen
