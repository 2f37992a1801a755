#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{
class ProjectState;
struct Request;

/** Where a clip's audio comes from: its library item, the file to read (the
    item's decoded copy, else its file, else the clip's own path) and the
    source path that names the output folder (the item's file, else the file
    to read). All empty for a clip the project does not have. Thread: message. */
struct ClipAudio
{
    juce::String itemId;
    juce::String fileToRead;
    juce::String sourcePath;

    static ClipAudio of (const ProjectState& project, const juce::String& clipId);
};

/** "CLIP_SAVE_AS_SAMPLE" {clipId, itemId, sampleName?, audioType?}: the clip's
    window, warped as the clip plays it unless the sample is "music", becomes a
    new library item of kind "sample" in an undo step "Save sample", answered
    by "SAMPLE_SAVED" once the pool job ends. */
void handleClipSaveAsSample (const Request& request);

/** "CLIP_SLICE_TO_SAMPLES" {clipId, audioType?, slices: [{itemId, inMs, durationMs}]}:
    one sample job per slice with an item id and a length, named after the
    source with the slice's number; each answers "SAMPLE_SAVED" with its index
    in `slices` and the number of slices that answer. */
void handleClipSliceToSamples (const Request& request);

/** "LIBRARY_ITEM_SAVE_AS_SAMPLE" {libraryItemId, itemId, sampleName?, audioType?}:
    the window the item covers in its source, warped as the item is unless the
    sample is "music". An unknown item is dropped with a warning. */
void handleLibraryItemSaveAsSample (const Request& request);

} // namespace quorvalen
