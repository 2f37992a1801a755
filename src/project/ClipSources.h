#pragma once

#include "core/StringHash.h"

#include <juce_core/juce_core.h>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

namespace quorvalen
{
class AudioFileCache;
struct Services;

/** Where the clips of a rebuild get their audio: each clip's library file,
    and for each distinct file its playback file (its decoded copy, or the
    file itself) and header.

    Files are resolved in the order their clips were noted, a slice at a
    time: resolving hands each file to the pool, which looks for its
    playback file on disk (a few system calls, which for thousands of
    distinct files would hold the message thread for long) and reads that
    file's header into the clip player's file cache, while the rebuild adds
    the clips of the files looked up before. Whether a file wants a decoded
    copy is asked on the pool too, once every header read is queued: that
    opens the file, which for thousands of files would hold the message
    thread for seconds.

    Thread: message; the look-ups and header reads run on the pool. */
class ClipSources
{
public:
    /** The services and the cache must outlive the header reads: the app
        destroys the pool before either. */
    ClipSources (Services& services, std::shared_ptr<AudioFileCache> files);
    ~ClipSources();

    /** Notes the clip's library file, without touching the disk. Clips are
        noted in the order they will be added. */
    void noteClip (const juce::String& clipId, const juce::String& filePath);
    /** Room for `clips` clips over at most `files` files, made before a
        rebuild notes every clip of the project in one go: grown as they
        come, the tables would be copied and rehashed a dozen times. */
    void reserve (size_t clips, size_t files);

    /** Resolves files in order until the deadline (Time::getMillisecondCounterHiRes),
        queueing the reads of their headers. */
    void resolveUntil (double deadlineMs);
    void resolveAll() { resolveUntil (std::numeric_limits<double>::infinity()); }

    struct Source
    {
        juce::String filePath, playbackPath;
        juce::File playbackFile;  // the path parsed once for all the file's clips
    };
    /** The clip's source, its file resolved first when it was not yet; null
        for a clip never noted. */
    const Source* find (const juce::String& clipId);

    /** True while the pool reads the header of the clip's playback file and
        has had it for less than giveUpMs: a clip added before then would
        read it on the message thread. */
    bool isHeaderPending (const juce::String& clipId, double giveUpMs);

    /** Waits for the headers of the files resolved so far, at most waitMs,
        and logs how far the pool got. */
    void awaitHeaders (int waitMs);

    int getNumFiles() const noexcept { return (int) files.size(); }

private:
    struct HeaderRead;
    struct Shared;
    struct File
    {
        Source source;
        bool resolved = false;                // its look-up is queued
        juce::String recordedPlaybackPath;    // what its item recorded when it was queued
        std::shared_ptr<HeaderRead> header;
    };

    File* fileOf (const juce::String& clipId);
    /** Queues the look-up of the file's playback file and the read of its header. */
    void resolve (File& file);
    /** The file's playback file as the pool found it (the item noting a
        decoded copy found), or looked for here when the pool has not yet. */
    void takeSource (File& file);
    /** On the pool: the playback file looked for and its header read
        (queued from the message thread). */
    std::shared_ptr<HeaderRead> queueHeaderRead (const juce::String& filePath, const juce::String& recordedPlaybackPath);
    /** Once every file is resolved: one pool job, behind all the header
        reads, asks of each file that plays as it is whether it wants a
        decoded copy. That opens the file a second time; asked beside each
        header read, it would double the pool's work before the last clip
        can go in. */
    void queueDecodedCopyChecks();

    Services& services;
    const std::shared_ptr<AudioFileCache> fileCache;
    const std::shared_ptr<Shared> shared;
    const double startedMs;

    std::vector<File> files;  // in the order their first clips were noted
    std::unordered_map<juce::String, size_t, StringHash> fileIndexOfPath;
    std::unordered_map<juce::String, size_t, StringHash> fileIndexOfClip;
    size_t resolvedCount = 0;
    int notedClips = 0;
    bool decodedCopyChecksQueued = false;

    JUCE_DECLARE_NON_COPYABLE (ClipSources)
};

} // namespace quorvalen
