#pragma once

#include "engine/AudioReaderFactory.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace quorvalen
{

/** What a scratch session plays: a window of a file, reversed and warped as
    its clip is. Built from the clip's or library item's description. The
    numbers come from the project and may be anything; the preparation and
    the cache name read them through the same clamps (NaN counts as 0, or as
    1 for the tempo ratio), so a request names the entry of the audio it makes. */
struct ScratchPreparationRequest
{
    juce::File sourceFile;
    double inMs = 0.0;        // below 0 counts as 0
    double durationMs = 0.0;  // up to the end of the file when not above 0
    bool reversed = false;
    bool warpEnabled = false;
    juce::String warpMode { "rhythmic" };  // any other name than "tonal" or "complex" plays as "rhythmic"
    double tempoRatio = 1.0;  // source per output sample, kept within 0.25 .. 4; not above 0 is 1
    double semitones = 0.0;   // kept within ±48
    double cents = 0.0;       // kept within ±4800; the pitch as a whole within ±2 octaves
};

/** Whether the request's window is stretched or pitched: warp is on and the
    tempo or the pitch (as clamped for the preparation) moves. Without that,
    and unreversed, the prepared audio is the window as the file holds it. */
bool isWarpNeeded (const ScratchPreparationRequest& request);

/** The prepared audio, shared with the platter source and a later bake. */
struct PreparedScratchSource
{
    std::shared_ptr<const juce::AudioBuffer<float>> buffer;
    double sampleRate = 0.0;
    juce::File cacheFile;  // what the buffer was read from; none when not cached
};

/** The most samples (frames times channels) a prepared source holds: an
    hour of stereo at 48 kHz, 1.4 GB of floats. A longer window, or one the
    warp would stretch beyond it, fails before anything is allocated. */
constexpr juce::int64 maxPreparedScratchSamples = (juce::int64) 2 * 48000 * 3600;

/** The cache folder's prepared entries together stay under this many bytes:
    after each write the entries used least recently (a hit counts as a use)
    go until they fit; the entry just written always stays. */
constexpr juce::int64 maxScratchCacheBytes = (juce::int64) 2 * 1024 * 1024 * 1024;

/** Unwarped windows this long or longer are handed out as read, not cached:
    the cache would only copy the source. */
constexpr double uncachedWindowSeconds = 30.0;

/** Decodes the request's window, reverses and warps it, and keeps the result
    in the cache folder so that the same request later is a file read.
    Progress runs 0 .. 1 (0; 1 on a hit; else 0.25 after the read, up to 0.9
    through the warp, 0.92 before the cache write, 1). Cancel is asked before
    the work, during and after the read, before each warp block and before
    the cache write; a cancelled or failed preparation leaves no file behind.
    The entry is written under a name of this call's own and renamed into
    place once complete, flushed and read back, so a reader (another job for
    the same request included) sees the whole entry or none, and a failure
    never touches an entry already there. False with the error text set on
    failure or cancel; never throws. Thread: a job's (never the message thread). */
bool prepareScratchSource (const ScratchPreparationRequest& request, const juce::File& cacheFolder,
                           const AudioReaderFactory& createReader, PreparedScratchSource& result,
                           juce::String& error, const std::function<bool()>& isCancelled,
                           const std::function<void (double)>& progress);

/** The request's entry in the cache folder: "prepared-" + the hash of the
    request's clamped fields and the source's path, size and modification
    time + ".wav", so a changed source or setting gets a new entry. Reads the
    source's attributes, not its content. Thread: any but audio. */
juce::File scratchCacheFileName (const ScratchPreparationRequest& request, const juce::File& cacheFolder);

/** Writes the buffer as a 32-bit float WAV at cacheFile: under a name of its
    own beside it, every write, the flush and the close checked, then renamed
    over cacheFile. Creates the folder. On failure the error text is set, the
    temporary is gone and whatever was at cacheFile is untouched.
    Thread: any but audio. */
bool writePreparedScratchCache (const juce::File& cacheFile, const juce::AudioBuffer<float>& buffer, double sampleRate,
                                juce::String& error);

/** Reads an entry whole into a new buffer. Only a regular file is read, and
    only one whose header claims no more than the file holds and at most
    maxPreparedScratchSamples; false leaves the result as it was.
    Thread: any but audio. */
bool loadPreparedScratchCache (const juce::File& cacheFile, PreparedScratchSource& result);

/** True, with the error text "Scratch preparation cancelled", when the
    predicate exists and says cancel. Thread: the preparing one. */
bool checkScratchPreparationCancelled (const std::function<bool()>& isCancelled, juce::String& error);

} // namespace quorvalen
