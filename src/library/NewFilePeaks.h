#pragma once

#include "core/StoredPeaks.h"

namespace quorvalen
{
struct Services;

/** Peaks a second of a file a job has just made (a take, a stem): fine
    enough to zoom in on without asking again. */
constexpr int newFilePeaksPerSecond = 500;

/** Makes a new file's peaks (newFilePeaksPerSecond, fewer for a file too
    long for the peaks bound) and stores them in the peaks cache under the
    rate they came at, which the summary names; nothing when they could not
    be made, and no entry named when they could not be stored. The maker holds references to the app's peaks cache
    and formats: a job runs it on its own thread while the app lives. */
StoredPeaksMaker newFilePeaksMaker (Services& services);

/** The same for a file whose peaks may be stored already (a prepared scratch
    source opened again): the stored entry at newFilePeaksPerSecond when there
    is one, else made and stored as above; nothing unless an entry is there. */
StoredPeaksMaker storedFilePeaksMaker (Services& services);

} // namespace quorvalen
