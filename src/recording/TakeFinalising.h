#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <initializer_list>
#include <optional>
#include <set>
#include <vector>

namespace quorvalen
{

/** File names that count as taken in a take's folder besides the files it
    holds: those the project's items name, whose files may have gone (a new
    file of that name would become their audio). Compared without regard to
    case, as the file systems that ignore it would. Thread: any. */
class TakenFileNames
{
public:
    void add (const juce::String& fileName) { names.insert (fileName.toLowerCase()); }
    bool contains (const juce::String& fileName) const { return names.count (fileName.toLowerCase()) != 0; }

private:
    std::set<juce::String> names;
};

/** The endings of the files a take's own file gives rise to beside it: its
    stereo copy and its channel splits ("Take (left).wav"). */
inline constexpr const char* takeCopySuffixes[] = { " (stereo)", " (left)", " (right)", " (left mono)", " (right mono)" };

/** What to make of a raw capture. */
struct FinaliseRequest
{
    juce::File rawFile;
    juce::File finishedFile;
    double sampleRate = 0.0;    // not above 0: the raw file's own
    double captureRate = 0.0;   // the input's measured clock; not above 0: sampleRate
    double playbackRate = 0.0;  // the output's measured clock; not above 0: sampleRate
    double headTrimMs = 0.0;
    double maxLengthMs = 0.0;   // 0: no limit
    TakenFileNames taken;       // names the finished take may not land under
};

struct FinaliseResult
{
    bool ok = false;
    juce::String error;
    juce::File finishedFile;  // where the take landed: the requested name, or the next free one
    double durationMs = 0.0;
    double sampleRate = 0.0;
    int channelCount = 0;
    double driftPpm = 0.0;
    double latencyOffsetMs = 0.0;
    bool cappedToLength = false;
};

/** One playable form of a take. */
struct TakeVersion
{
    juce::String filePath;
    int channelCount = 1;
    juce::String cachePath;  // its ".peaks" file
    int peakCount = 0;
    int laneCount = 1;
    double peaksPerSecond = 0.0;
};

/** The take in review. `form` and `alternate` change places when a mono
    take's stereo copy is switched on or off. */
struct RecordedTake
{
    juce::String sessionId;
    juce::String recordingId;
    TakeVersion form;  // the file in review and its peaks
    juce::String suggestedName;
    double durationMs = 0.0;
    double sampleRate = 0.0;
    double anchorMs = 0.0;
    double preRollMs = 0.0;
    double bpm = 120.0;
    double beatAnchorSec = 0.0;
    std::optional<int> musicalBeats;
    bool musical = true;
    bool stereoDuplicated = false;
    std::optional<TakeVersion> alternate;
    double latencyOffsetMs = 0.0;
    double driftPpm = 0.0;
    int64_t droppedSamples = 0;
    bool hitLengthCap = false;
    /** Why the take ended early ("deviceLost"), when it did; what was captured is still the take. */
    juce::String errorCode, error;
};

/** Writes the finished take from the raw capture: the head trim cut, the
    input's clock resampled onto the output's when they drift apart by 1 ppm
    or more (else every sample passes as the capture holds it), and the
    length held to maxLengthMs. Reads and writes in blocks; the raw file is
    never loaded whole. The take is written beside its name and, once whole
    and flushed to disk, put under it without replacing anything: when
    another take took the name meanwhile, it goes under the next free one
    (`finishedFile` of the result). Asks `stopRequested` between blocks and
    gives up (leaving nothing of the finished take) when it answers true.
    Thread: any (a pool thread). */
FinaliseResult finaliseRecordingFile (const FinaliseRequest& request, juce::AudioFormatManager& formats,
                                      const std::function<bool()>& stopRequested = {});

/** The name a take named `takeName` is finished under: the name trimmed, the
    characters a file name may not hold replaced by "_", "Recording" when
    nothing is left, and " (2)", " (3)", … added while the name is taken. A
    name is taken while a file or an item in `taken` bears it or one of its
    copies' names (takeCopySuffixes): a take finished as "Recording 1" after
    an earlier one split into "Recording 1 (left).wav" and "(right).wav"
    would split over them. Free when asked; the finishing claims it only as
    it installs the file (see finaliseRecordingFile). Thread: any. */
juce::File finishedTakeFile (const juce::File& folder, const juce::String& takeName, const TakenFileNames& taken = {});

/** Renames `source` (closed and flushed) to `wanted` or, when that name is
    taken, to the next free one finishedTakeFile gives for its name, never
    replacing a file. Where it landed; none when it could not be moved.
    Thread: any. */
juce::File moveUnderFreeTakeName (const juce::File& source, const juce::File& wanted, const TakenFileNames& taken = {});

/** The files a take's copies go to beside `takeFile`: its name plus each
    suffix (" (left)", " (right)"), or, while any of those is taken (a file
    of that name, or one in `taken`), its name plus " (2)", " (3)", … plus
    each suffix: the first set of which none is taken. Free when asked; the
    copies claim them only as they install, never replacing a file.
    Thread: any. */
std::vector<juce::File> freeTakeCopyFiles (const juce::File& takeFile, std::initializer_list<const char*> suffixes,
                                           const TakenFileNames& taken);

} // namespace quorvalen
