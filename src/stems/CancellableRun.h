#pragma once

#include "stems/StemRecords.h"

#include <onnxruntime_c_api.h>

#include <functional>

namespace quorvalen
{

/** One onnxruntime run (the call gets the run options it must use) that a
    cancel ends while it runs: onnxruntime has no callback inside a run, so a
    watcher thread of the run's own asks the cancel check every 50 ms and,
    once it is true, sets the run options' terminate flag; the run then fails
    and that failure is thrown as StemSeparationError (cancelled, "Cancelled").
    Any failure while the check is true is a cancellation; any other is
    thrown as OrtError with the library's text. With an empty check no watcher
    is started. The watcher has ended before this returns or throws.
    Thread: the separating one; the check is called on the watcher thread. */
void runOrtCancellable (const StemCancelCheck& isCancelled, const std::function<OrtStatus* (OrtRunOptions*)>& run);

/** runOrtCancellable of RunWithBinding. */
void runWithBindingCancellable (const StemCancelCheck& isCancelled, OrtSession* session, OrtIoBinding* binding);

} // namespace quorvalen
