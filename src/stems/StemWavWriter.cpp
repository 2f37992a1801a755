#include "stems/StemWavWriter.h"

#include "core/AtomicFileReplace.h"
#include "core/CheckedFileOutput.h"
#include "core/OwnedTemporaries.h"
#include "stems/StemRecords.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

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

constexpr int bytesPerFrame = 2 * stemFileBitsPerSample / 8;
constexpr int framesPerBlock = (int) stemFileBufferBytes / bytesPerFrame;
constexpr size_t wavHeaderBytes = 104;
// The RIFF sizes are 32-bit; JUCE would switch to RF64 past them, which a
// stem (at most some 40 minutes) never needs.
constexpr juce::uint64 maxWavFrames = (0xffffffffull - wavHeaderBytes) / bytesPerFrame;

/** The 24-bit value juce::WavAudioFormat stores for a float sample: the
    sample as a 32-bit integer (clipped at -1 and 1, rounded to the nearest),
    its top 24 bits. */
inline int wav24BitValue (float sample) noexcept
{
    const double value = sample;
    const int full = value <= -1.0  ? std::numeric_limits<int>::min()
                     : value >= 1.0 ? std::numeric_limits<int>::max()
                                    : juce::roundToInt (std::numeric_limits<int>::max() * value);
    return full >> 8;
}

/** Interleaved little-endian 24-bit frames, six bytes each. */
void packFrames (const float* left, const float* right, int count, char* bytes) noexcept
{
    auto* out = reinterpret_cast<unsigned char*> (bytes);
    for (int i = 0; i < count; ++i, out += bytesPerFrame)
    {
        const int l = wav24BitValue (left[i]);
        const int r = wav24BitValue (right[i]);
        out[0] = (unsigned char) l;
        out[1] = (unsigned char) (l >> 8);
        out[2] = (unsigned char) (l >> 16);
        out[3] = (unsigned char) r;
        out[4] = (unsigned char) (r >> 8);
        out[5] = (unsigned char) (r >> 16);
    }
}

/** The header juce::WavAudioFormat writes for 24-bit stereo at 44.1 kHz
    without metadata: RIFF, a JUNK chunk that keeps room for an RF64 header
    and an extensible format, a plain PCM "fmt " chunk and the "data"
    chunk's header. */
std::array<char, wavHeaderBytes> wavHeader (juce::uint64 frames)
{
    std::array<char, wavHeaderBytes> header {};
    size_t at = 0;
    const auto put = [&] (juce::uint32 value, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            header[at++] = (char) (value >> (8 * i));
    };
    const auto putTag = [&] (const char* tag)
    {
        std::memcpy (header.data() + at, tag, 4);
        at += 4;
    };
    constexpr juce::uint32 junkBytes = 52, formatBytes = 16;
    const auto dataBytes = (juce::uint32) (frames * bytesPerFrame);  // even: a frame is six bytes
    putTag ("RIFF");
    put (4 + 8 + 40 + 8 + dataBytes + 8 + 28, 4);  // as JUCE counts it: the largest format and an RF64 chunk
    putTag ("WAVE");
    putTag ("JUNK");
    put (junkBytes, 4);
    at += junkBytes;
    putTag ("fmt ");
    put (formatBytes, 4);
    put (1, 2);  // WAVE_FORMAT_PCM
    put (2, 2);
    put ((juce::uint32) stemFileRateHz, 4);
    put ((juce::uint32) stemFileRateHz * bytesPerFrame, 4);
    put (bytesPerFrame, 2);
    put (stemFileBitsPerSample, 2);
    putTag ("data");
    put (dataBytes, 4);
    jassert (at == wavHeaderBytes);
    return header;
}
} // namespace

/** The temporary, then the file over it: closed before it is removed. */
struct StemWavStream::Output
{
    explicit Output (const juce::File& temporaryFile) : temporary { temporaryFile }, file (temporaryFile, stemFileBufferBytes) {}

    TemporaryRemoval temporary;
    CheckedFileOutput file;
    std::vector<char> block = std::vector<char> ((size_t) framesPerBlock * bytesPerFrame);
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
    // A header for no frames yet: a reader of an unfinished file sees an empty stem.
    const auto header = wavHeader (0);
    if (! opened->file.write (header.data(), header.size()))
        fail ("Failed writing stem: " + target.getFullPathName());
    output = std::move (opened);
}

StemWavStream::~StemWavStream() = default;

void StemWavStream::append (const float* left, const float* right, int count)
{
    jassert (output != nullptr);  // not after finish
    if (count <= 0)
        return;
    if (framesWritten + (juce::uint64) count > maxWavFrames)
        fail ("Failed writing stem: " + target.getFullPathName() + " (longer than a WAV file holds)");
    for (int done = 0; done < count;)
    {
        const int frames = std::min (count - done, framesPerBlock);
        packFrames (left + done, right + done, frames, output->block.data());
        if (! output->file.write (output->block.data(), (size_t) frames * bytesPerFrame))
            fail ("Failed writing stem: " + target.getFullPathName());
        done += frames;
    }
    framesWritten += (juce::uint64) count;
}

void StemWavStream::finish()
{
    jassert (output != nullptr);  // once
    const auto header = wavHeader (framesWritten);
    if (! output->file.setPosition (0) || ! output->file.write (header.data(), header.size()))
        fail ("Failed writing stem: " + target.getFullPathName());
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
