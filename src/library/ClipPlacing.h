#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{
class Replies;
struct Services;

/** Whether a new clip's waveform peaks are made for the frontend. */
enum class ClipWaveform
{
    request,
    skip
};

/** A library item to place on a track as a new clip. */
struct ClipOnTrack
{
    juce::String trackId;        // made when missing
    juce::String clipId;         // refused when the document holds it already
    juce::String libraryItemId;  // must name an item with a file
    double positionMs = 0.0;     // never negative
    double inMs = 0.0;           // may be negative: the region starts before the file
    double durationMs = 0.0;     // not above 0: the whole source
    int colorIndex = -1;         // -1: no colour
    ClipWaveform waveform = ClipWaveform::request;
};

/** The one way a clip joins the timeline, for "CLIP_ADD" and for a job's
    completion (a committed take): the track is made when missing, the
    item's file chosen for playback (its decoded copy when there is one,
    else a decode is queued), the clip opened in the engine and written to
    the document in the undo step the caller has open, "CLIP_ADDED" or
    "CLIP_ADD_FAILED" broadcast, and on success the background work a new
    clip needs started (waveform peaks, tempo detection, a first project
    tempo). A clip id the document holds already is refused before the
    engine is touched, so the clip playing under it keeps its source.
    Returns the error sentence; empty when the clip was placed.
    Opens no undo step. Thread: message. */
juce::String placeClipOnTrack (Services& services, Replies& replies, const ClipOnTrack& clip);

} // namespace quorvalen
