#pragma once

#include "mixdown/MixdownRequest.h"
#include "mixdown/MixdownSnapshot.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace quorvalen
{
class OfflineArrangement;
class Replies;
struct JobFlags;
struct Services;

/** What one mixdown renders: the document's arrangement, written on the
    message thread and started at timeline sample 0 (OfflineArrangement::startAt),
    the snapshot it was taken with (master settings, the trim length), the
    validated request, the `lame` program for MP3 (empty when none), and the
    list a normalising job's float intermediate is entered in while it may
    exist (mixdownIntermediateList). */
struct MixdownJobInput
{
    std::unique_ptr<OfflineArrangement> arrangement;
    MixdownSnapshot snapshot;
    MixdownRequest request;
    juce::File encoder;
    juce::File intermediateList;
};

/** Text of a refused output path that is not absolute. Thread: any. */
juce::String relativeOutputPathText (const juce::String& outputPath);

/** The whole mixdown: checks the request, renders the first pass into the
    final format (or a 32-bit float intermediate when normalising, then the
    second pass), fills up with silence, closes the writer (MP3 encodes
    here: an encoder that fails or writes no MP3 fails with code "encode"),
    decides the gain, tags FLAC and AIFF, and replaces the target in one
    step. All writing goes to the ".tmp" sibling of the target and, when
    normalising, its marked float intermediate (makeMixdownIntermediate,
    entered in `intermediateList` before it is created and taken off once it
    is gone, so a start-up after a kill removes it), and the MP3 writer's
    marked temporaries beside them, which no failure or cancel leaves behind;
    what a killed job left there (the tag rewrite's file too) goes before the
    next job to the target writes. Only
    a file whose every write, flush and close succeeded replaces the target:
    a full disk fails with code "io", the old target kept. Sends
    MIXDOWN_PROGRESS, then MIXDOWN_DONE or one MIXDOWN_FAILED, and clears
    `flags.running` once, on its way out (right before MIXDOWN_DONE or
    MIXDOWN_FAILED is sent), never again after: a start that follows the
    answer at once keeps its flag. Does not destroy the arrangement.
    Thread: the job's. */
void runMixdownJob (OfflineArrangement& arrangement, const MixdownSnapshot& snapshot, MixdownRequest request,
                    const juce::File& encoder, const juce::File& intermediateList, Replies& replies, JobFlags& flags);

/** Sets running, clears cancel and queues runMixdownJob on the mixdown
    lane of the long jobs. When the job ends, its arrangement is handed back to the message
    thread and destroyed there. Thread: message. */
void startMixdownJob (Services& services, Replies& replies, MixdownJobInput input);

} // namespace quorvalen
