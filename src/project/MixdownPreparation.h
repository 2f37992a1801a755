#pragma once

#include "mixdown/MixdownRequest.h"
#include "mixdown/MixdownStart.h"

namespace quorvalen
{
struct Services;

/** What a "MIXDOWN_START" needs of the document, prepared a slice at a time
    (beginMixdownStart drives it): a reading copy of the document with the
    plugins' live states (copyDocumentForRender, made within this call: the
    document is read once, and edits made while the rest is prepared are not
    in the mix); from it, a track per step, the snapshot
    (MixdownSnapshotReader); then the refusals that need it ("Project has no
    clips to mix down.", then those of the fields' settings), the render rate
    (the device's), the length (to the last clip, the fields' hint, or the
    project's); then the arrangement (OfflineArrangementBuild), plugin
    instances included. Thread: message. */
MixdownPreparation prepareMixdownFromDocument (Services& services, const MixdownStartFields& fields);

} // namespace quorvalen
