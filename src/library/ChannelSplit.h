#pragma once

namespace quorvalen
{
struct Request;

/** "CLIP_SPLIT_CHANNELS" {jobId, clipId, sourceName?, channels: ["left" | "right", ...]}:
    one WAV per requested channel of the clip's window, in the project's
    "channels" folder, each with the source's layout and the chosen channel in
    every channel. One pool job renders them in order; the message thread then
    answers "CHANNEL_SPLIT_READY" when every channel was written, else
    "CHANNEL_SPLIT_FAILED" with the first failure (and the files written before
    it, which stay on disk). Nothing is added to the project. A request without
    "left" or "right" gets no reply. Thread: message. */
void handleClipSplitChannels (const Request& request);

} // namespace quorvalen
