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

void writeStemWav (const juce::File& target, const juce::AudioBuffer<float>& stem)
{
    const auto folder = target.getParentDirectory();
    TemporaryRemoval temporary { folder.getChildFile (makeOwnedTemporaryName ("." + target.getFileNameWithoutExtension().substring (0, 40), ".tmp")) };

    CheckedFileOutput file (temporary.file, stemFileBufferBytes);
    if (file.getStatus().failed())
    {
        temporary.armed = false;  // not created: whatever is at that name is not ours
        fail ("Could not open stem temp output: " + file.getStatus().getErrorMessage());
    }

    {
        auto stream = file.createStream();
        std::unique_ptr<juce::AudioFormatWriter> writer (
            juce::WavAudioFormat().createWriterFor (stream.get(), stemFileRateHz, 2, stemFileBitsPerSample, {}, 0));
        if (writer == nullptr)
            fail ("Could not create WAV writer: " + target.getFullPathName());
        stream.release();  // the writer owns it now
        if (! writer->writeFromAudioSampleBuffer (stem, 0, stem.getNumSamples()))
            fail ("Failed writing stem: " + target.getFullPathName());
    }  // the writer completes the header here; the file's status keeps any failure

    if (const auto finished = file.finish(); finished.failed())
        fail ("Failed writing stem: " + finished.getErrorMessage());

    if (std::rename (temporary.file.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
        fail ("Could not finalise stem output: " + target.getFullPathName() + " (" + juce::String (std::strerror (errno)) + ")");
    temporary.armed = false;
    // The file is in place; a folder entry not yet on disk costs nothing worse
    // than a stem missing after a power cut, which the job reported done.
    (void) syncFolderToDisk (folder);
}

} // namespace quorvalen
