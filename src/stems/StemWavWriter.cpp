#include "stems/StemWavWriter.h"

#include "core/AtomicFileReplace.h"
#include "core/CheckedFileOutput.h"
#include "core/OwnedTemporaries.h"
#include "stems/StemRecords.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quorvalen
{
namespace
{
constexpr double stemFileRateHz = 44100.0;
constexpr int stemFileBitsPerSample = 24;
constexpr size_t stemFileBufferBytes = 32768;

int utf8Bytes (const juce::String& text)
{
    return (int) text.getNumBytesAsUTF8();
}

/** The longest start of `text`, in whole characters, of at most `maxBytes` UTF-8 bytes. */
juce::String utf8Prefix (const juce::String& text, int maxBytes)
{
    auto end = text.getCharPointer();
    int bytes = 0;
    while (! end.isEmpty())
    {
        const int next = (int) juce::CharPointer_UTF8::getBytesRequiredFor (*end);
        if (bytes + next > maxBytes)
            break;
        bytes += next;
        ++end;
    }
    return juce::String (text.getCharPointer(), end);
}

[[noreturn]] void fail (const juce::String& message)
{
    throw StemSeparationError (StemFailureCode::io, message);
}

/** Removes the temporary on every way out but the rename. */
struct TemporaryRemoval
{
    juce::File file;
    bool armed = true;
    ~TemporaryRemoval()
    {
        if (armed)
            file.deleteFile();
    }
};
} // namespace

/** The temporary, the file over it and JUCE's writer into the file, in
    that order: the writer goes first (its last header lands in the file,
    whose status keeps any failure), then the file is closed, then removed. */
struct StemWavStream::Output
{
    explicit Output (const juce::File& temporaryFile) : temporary { temporaryFile }, file (temporaryFile, stemFileBufferBytes) {}

    TemporaryRemoval temporary;
    CheckedFileOutput file;
    std::unique_ptr<juce::AudioFormatWriter> writer;
};

juce::String stemFileName (const juce::String& sourceName, const juce::String& stem, const juce::String& runId)
{
    const juce::String suffix = " - " + stem + (runId.isNotEmpty() ? " - " + runId : juce::String()) + ".wav";
    // The characters juce::File::createLegalFileName drops, without its
    // shortening to 128 characters, which would cut the stem and run id.
    // Control characters go too: a name is shown in lists and logs.
    const juce::String illegal ("\"#@,;:<>*^|?\\/");
    juce::String source;
    for (auto c = sourceName.getCharPointer(); ! c.isEmpty(); ++c)
        if (*c >= 0x20 && *c != 0x7f && illegal.indexOfChar (*c) < 0)
            source << juce::String::charToString (*c);
    source = source.trim();
    source = utf8Prefix (source, maxFileNameBytes - utf8Bytes (suffix)).trimEnd();
    if (source.isEmpty())
        source = "Stem";
    return source + suffix;
}

StemWavStream::StemWavStream (const juce::File& targetFile) : target (targetFile)
{
    const auto folder = target.getParentDirectory();
    auto opened = std::make_unique<Output> (
        folder.getChildFile (makeOwnedTemporaryName ("." + target.getFileNameWithoutExtension().substring (0, 40), ".tmp")));
    if (opened->file.getStatus().failed())
    {
        opened->temporary.armed = false;  // not created: whatever is at that name is not ours
        fail ("Could not open stem temp output: " + opened->file.getStatus().getErrorMessage());
    }
    auto stream = opened->file.createStream();
    // The writer puts a header for no frames yet at once, so a reader of an
    // unfinished file sees an empty stem.
    opened->writer.reset (juce::WavAudioFormat().createWriterFor (stream.get(), stemFileRateHz, 2, stemFileBitsPerSample, {}, 0));
    if (opened->writer == nullptr)
        fail ("Could not create WAV writer: " + target.getFullPathName());
    stream.release();  // the writer owns it now
    if (opened->file.getStatus().failed())
        fail ("Failed writing stem: " + opened->file.getStatus().getErrorMessage());
    output = std::move (opened);
}

StemWavStream::~StemWavStream() = default;

void StemWavStream::append (const float* left, const float* right, int count)
{
    jassert (output != nullptr);  // not after finish
    if (count <= 0)
        return;
    const float* const channels[] = { left, right };
    if (! output->writer->writeFromFloatArrays (channels, 2, count))
        fail ("Failed writing stem: " + (output->file.getStatus().failed() ? output->file.getStatus().getErrorMessage()
                                                                            : target.getFullPathName()));
}

void StemWavStream::finish()
{
    jassert (output != nullptr);  // once
    // The header with the final length; the writer's flush says whether it
    // could go back for it, the file's status whether its bytes went out.
    if (! output->writer->flush())
        fail ("Failed writing stem: " + target.getFullPathName());
    output->writer.reset();
    if (const auto finished = output->file.finish(); finished.failed())
        fail ("Failed writing stem: " + finished.getErrorMessage());

    const auto& temporary = output->temporary.file;
    if (std::rename (temporary.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
        fail ("Could not finalise stem output: " + target.getFullPathName() + " (" + juce::String (std::strerror (errno)) + ")");
    output->temporary.armed = false;
    output.reset();
    // The file is in place; a folder entry not yet on disk costs nothing worse
    // than a stem missing after a power cut, which the job reported done.
    (void) syncFolderToDisk (target.getParentDirectory());
}

void writeStemWav (const juce::File& target, const juce::AudioBuffer<float>& stem)
{
    jassert (stem.getNumChannels() >= 2);
    StemWavStream stream (target);
    stream.append (stem.getReadPointer (0), stem.getReadPointer (1), stem.getNumSamples());
    stream.finish();
}

} // namespace quorvalen
