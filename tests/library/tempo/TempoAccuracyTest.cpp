// How close the whole analysis comes on material with known tempo and beats:
// click tracks and drum patterns from 70 to 180 BPM, clean, swung, noisy, in a
// room, at 48 kHz and through an MP3 encoder. Prints one line per condition.
#include "core/ExternalProgram.h"
#include "library/tempo/TempoEstimate.h"
#include "library/tempo/TempoSignals.h"
#include "support/AudioFixtures.h"
#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quorvalen
{
namespace
{
// Short enough that the sanitized suite stays quick, long enough for the tracker
// to settle from its starting tempo (about 5 s) and for the grid to be measured.
constexpr double fixtureSeconds = 10.0;
constexpr double tempiBpm[] = { 70.0, 89.0, 111.0, 134.0, 157.0, 180.0 };

enum class Material
{
    clicks,
    drums
};

struct Condition
{
    const char* name;
    Material material;
    double rateHz;
    double swing;
    float noiseRms;
    float reverbWet;
    bool mp3;
    double shareWithin4PercentAtLeast;
    double medianErrorBpmAtMost;
};

struct Score
{
    double foldedBpm;
    double errorBpm;
    double phaseErrorSec;
    bool folded;
};

/** The estimate doubled or halved towards the truth (the tracker's states span one
    octave, 80 to 160 BPM, so tempi outside it come back an octave off), its error,
    and how far the grid's beats sit from the true beats. */
Score score (const TempoEstimate& estimate, double trueBpm, double firstBeatSec)
{
    Score s { estimate.bpm, std::abs (estimate.bpm - trueBpm), 1.0, false };
    for (const auto factor : { 0.5, 2.0 })
        if (std::abs (estimate.bpm * factor - trueBpm) < s.errorBpm)
            s = { estimate.bpm * factor, std::abs (estimate.bpm * factor - trueBpm), 1.0, true };
    if (estimate.bpm > 0.0)
    {
        // Against the shorter of the two periods: a double-time grid may sit on the
        // off-beats, a half-time one on every other beat.
        const auto period = std::min (60.0 / estimate.bpm, 60.0 / trueBpm);
        const auto offset = std::fmod (estimate.beatAnchorSec - firstBeatSec, period);
        const auto wrapped = offset < 0.0 ? offset + period : offset;
        s.phaseErrorSec = std::min (wrapped, period - wrapped);
    }
    return s;
}

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

class TempoAccuracy : public testing::TestWithParam<Condition>
{
protected:
    void TearDown() override { folder.deleteRecursively(); }

    /** The file the analysis reads: a 16-bit WAV, or one decoded back from an MP3. */
    juce::File writeFixture (const std::vector<float>& x, double rateHz, bool viaMp3, const juce::String& stem)
    {
        juce::AudioBuffer<float> buffer (1, (int) x.size());
        buffer.copyFrom (0, 0, x.data(), (int) x.size());
        const auto wav = folder.getChildFile (stem + ".wav");
        test::writeWav (wav, buffer, rateHz, 16);
        if (! viaMp3)
            return wav;

        const auto mp3 = folder.getChildFile (stem + ".mp3");
        const auto encoded = test::encodeMp3WithLame (wav, mp3);
        if (encoded.isNotEmpty())
            return {};
        const auto decodedWav = folder.getChildFile (stem + "-decoded.wav");
        const auto run = runProgram ({ findProgram ("lame").getFullPathName(), "--quiet", "--decode", mp3.getFullPathName(),
                                       decodedWav.getFullPathName() },
                                     60000);
        return run.succeeded() ? decodedWav : juce::File();
    }

    juce::File folder = test::makeTemporaryFolder ("quorvalen-tempo-accuracy-");
};

TEST_P (TempoAccuracy, FindsTheTempoAndTheBeats)
{
    const auto& condition = GetParam();
    if (condition.mp3 && findProgram ("lame") == juce::File())
        GTEST_SKIP() << "lame is not installed (scripts/setup installs it)";

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    std::vector<double> errors, phaseErrors;
    int within = 0, folded = 0, index = 0;
    juce::String details;
    for (const auto bpm : tempiBpm)
    {
        const auto seed = (std::uint32_t) (17 + index);
        // The first beat moves with the tempo, so the phase is not always the same.
        const auto firstBeatSec = 0.05 + 0.037 * index++;
        auto x = condition.material == Material::clicks
                     ? test::clickTrack (bpm, fixtureSeconds, condition.rateHz, firstBeatSec, seed)
                     : test::drumPattern (bpm, fixtureSeconds, condition.rateHz, firstBeatSec, condition.swing, seed);
        if (condition.reverbWet > 0.0f)
            x = test::addReverb (x, condition.rateHz, 1.2, condition.reverbWet);
        if (condition.noiseRms > 0.0f)
            test::addNoise (x, condition.noiseRms, seed * 31u);
        for (auto& v : x)
            v = juce::jlimit (-1.0f, 1.0f, v * 0.7f);

        const auto file = writeFixture (x, condition.rateHz, condition.mp3, "t" + juce::String ((int) bpm));
        ASSERT_TRUE (file.existsAsFile()) << "fixture for " << bpm;
        const auto estimate = estimateTempo (file, formats);
        const auto s = score (estimate, bpm, firstBeatSec);
        errors.push_back (s.errorBpm);
        phaseErrors.push_back (s.phaseErrorSec);
        within += s.errorBpm <= 0.04 * bpm ? 1 : 0;
        folded += s.folded ? 1 : 0;
        details << " " << (int) bpm << ":" << juce::String (estimate.bpm, 2) << (estimate.lowConfidence ? "L" : "")
                << (estimate.variableTempo ? "V" : "");
    }

    const auto count = (double) std::size (tempiBpm);
    const auto share = within / count;
    std::printf ("tempo accuracy %-10s within 4%%: %5.1f%%  median error %.3f BPM  median beat-phase error %.1f ms  octave-folded %d/%d |%s\n",
                 condition.name, 100.0 * share, median (errors), 1000.0 * median (phaseErrors), folded, (int) count,
                 details.toRawUTF8());
    RecordProperty ("shareWithin4Percent", juce::String (share, 3).toStdString());
    RecordProperty ("medianErrorBpm", juce::String (median (errors), 4).toStdString());
    RecordProperty ("medianPhaseErrorMs", juce::String (1000.0 * median (phaseErrors), 1).toStdString());

    EXPECT_GE (share, condition.shareWithin4PercentAtLeast) << details;
    EXPECT_LE (median (errors), condition.medianErrorBpmAtMost) << details;
}

// The clean rows carry the stricter targets: every tempo within 4 % and a median
// error of 0.05 BPM; noise, reverb and MP3 95 % within 4 %. Full triplet swing
// at 70 BPM puts the hats on a 105 BPM pulse as strong as the beat: that row
// guards against getting worse rather than holding a target.
INSTANTIATE_TEST_SUITE_P (
    Conditions, TempoAccuracy,
    testing::Values (Condition { "Clicks44k", Material::clicks, 44100.0, 0.0, 0.0f, 0.0f, false, 1.0, 0.05 },
                     Condition { "Drums44k", Material::drums, 44100.0, 0.0, 0.0f, 0.0f, false, 1.0, 0.05 },
                     Condition { "Drums48k", Material::drums, 48000.0, 0.0, 0.0f, 0.0f, false, 1.0, 0.05 },
                     Condition { "Swing", Material::drums, 44100.0, 1.0 / 6.0, 0.0f, 0.0f, false, 0.8, 0.5 },
                     Condition { "Noise", Material::drums, 44100.0, 0.0, 0.1f, 0.0f, false, 0.95, 0.5 },
                     Condition { "Reverb", Material::drums, 44100.0, 0.0, 0.0f, 0.5f, false, 0.95, 0.5 },
                     Condition { "Mp3", Material::drums, 44100.0, 0.0, 0.0f, 0.0f, true, 0.95, 0.5 }),
    test::rowName);

} // namespace
} // namespace quorvalen
