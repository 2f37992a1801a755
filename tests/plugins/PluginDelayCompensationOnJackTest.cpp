// Plugin delay compensation as it reaches the output device: the real backend
// on the run's JACK server, two tracks playing the same clip panned hard left
// and right, the right one through the latency test plugin (which delays by
// exactly 480 samples and says so). The left track must be held back by the
// same 480 samples, so both sides of the captured output start each click on
// the same frame; before the plugin is inserted they coincide as well, and
// with the plugin bypassed they still do.
//
// The two channels of a captured frame were heard together, so a block the
// dummy driver loses moves both sides alike and cannot fake or hide an offset.
#include "engine/BackendOnJack.h"
#include "support/AudioFixtures.h"
#include "support/PluginFixtures.h"
#include "support/Json.h"
#include "support/TemporaryFolder.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>

namespace quorvalen::test
{
namespace
{
using Message = WsTestClient::Message;

constexpr double deviceRateHz = 48000.0;  // the run's JACK server's rate: the clip plays unresampled
constexpr int pluginLatencySamples = 480;
constexpr double clickEveryMs = 500.0;
constexpr double clipSeconds = 3.0;
constexpr int pulseHalfSamples = 24;
constexpr float pulseLevel = 0.5f;
// The pulse starts as a step, so the first frame over this level is the
// pulse's first frame at any gain the pan and the track give it; the far
// side of a hard pan stays far below it.
constexpr float onsetThreshold = 0.05f;
constexpr double settleMs = 200.0;   // the pans may still glide in from the centre at the start of a take
constexpr double captureMs = 2200.0;  // from the first click heard on
constexpr float wetTrackGain = 0.5f;

constexpr int scanTimeoutMs = 60000;
constexpr int captureTimeoutMs = 20000;

double nowMs()
{
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

long samplesAt (double ms) { return std::lround (ms * deviceRateHz / 1000.0); }

/** A zero-mean square pulse every clickEveryMs from 100 ms on. */
juce::AudioBuffer<float> pulses()
{
    juce::AudioBuffer<float> buffer (1, (int) samplesAt (clipSeconds * 1000.0));
    buffer.clear();
    for (auto at = samplesAt (100.0); at + 2 * pulseHalfSamples < buffer.getNumSamples(); at += samplesAt (clickEveryMs))
        for (int k = 0; k < 2 * pulseHalfSamples; ++k)
            buffer.setSample (0, (int) at + k, k < pulseHalfSamples ? pulseLevel : -pulseLevel);
    return buffer;
}

long firstOnset (const std::vector<float>& samples, long from)
{
    for (auto i = std::max (from, 0L); i < (long) samples.size(); ++i)
        if (std::abs (samples[(size_t) i]) > onsetThreshold)
            return i;
    return -1;
}

/** The onset of every pulse at or after `from`. */
std::vector<long> onsetsFrom (const std::vector<float>& samples, long from)
{
    std::vector<long> onsets;
    for (auto at = firstOnset (samples, from); at >= 0; at = firstOnset (samples, at + 4 * pulseHalfSamples))
        onsets.push_back (at);
    return onsets;
}

float peakOf (const std::vector<float>& samples)
{
    float peak = 0.0f;
    for (auto s : samples)
        peak = std::max (peak, std::abs (s));
    return peak;
}

class PluginDelayCompensationOnJack : public BackendOnJackTest
{
protected:
    PluginDelayCompensationOnJack() : BackendOnJackTest ("qv-plugin-latency") {}

    void SetUp() override
    {
        BackendOnJackTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;

        media = makeTemporaryFolder ("quorvalen-plugin-latency-");
        clipFile = media.getChildFile ("pulses.wav");
        writeWav (clipFile, pulses(), deviceRateHz);

        BackendOptions options;
        options.beforeStart = [] (const juce::File& root) { installPluginFixtures (root, { "QuorvalenTestLatency" }); };
        startBackend (std::move (options));
    }

    bool addClip (const char* trackId, const char* clipId)
    {
        client.send ("CLIP_ADD", jsonObject ({ { "trackId", trackId }, { "clipId", clipId }, { "libraryItemId", "pulses" },
                                               { "positionMs", 0.0 } }));
        const auto answer = nextOf ("CLIP_ADDED", [clipId] (const Message& m) { return m.payload["clipId"] == clipId; });
        return answer && (bool) answer->payload["ok"];
    }

    /** The identifier the catalogue gives the plugin after a scan. */
    juce::String scanFor (const juce::String& name)
    {
        client.send ("PLUGIN_SCAN", jsonObject ({}));
        if (! nextOf ("PLUGIN_SCAN_PROGRESS", [] (const Message& m) { return (bool) m.payload.getProperty ("finished", false); },
                      scanTimeoutMs))
            return {};
        const auto list = nextOf ("PLUGIN_LIST");
        if (list)
            if (const auto* plugins = list->payload["plugins"].getArray())
                for (const auto& plugin : *plugins)
                    if (plugin["name"].toString() == name)
                        return plugin["identifier"].toString();
        return {};
    }

    /** The slot id in the first "PROJECT_STATE" that lists one. */
    juce::String insertedSlotId()
    {
        juce::String slotId;
        nextOf ("PROJECT_STATE", [&slotId] (const Message& m)
                {
                    if (const auto* tracks = m.payload["tracks"].getArray())
                        for (const auto& track : *tracks)
                            if (const auto* slots = track["plugins"].getArray(); slots != nullptr && ! slots->isEmpty())
                                slotId = slots->getFirst()["slotId"].toString();
                    return slotId.isNotEmpty();
                });
        return slotId;
    }

    struct Take
    {
        std::vector<float> left, right;
    };

    /** Plays from 0 and keeps captureMs of the output from the first click on;
        false when the output stalled or the capture ring overflowed. */
    bool playAndCapture (Take& take)
    {
        take = {};
        client.send ("TRANSPORT_SEEK", jsonObject ({ { "positionMs", 0.0 } }));
        client.send ("PING", jsonObject ({ { "id", ++fence } }));
        if (! nextOf ("PONG", [this] (const Message& m) { return (int) m.payload["id"] == fence; }))
            return false;
        output.takeCaptured (take.left, take.right);  // the silence before play
        take = {};
        const auto droppedBefore = output.getDroppedFrames();
        client.send ("TRANSPORT_PLAY", jsonObject ({}));

        const auto enough = [&take]
        {
            const auto first = firstOnset (take.left, 0);
            return first >= 0 && (long) take.left.size() > first + samplesAt (captureMs);
        };
        for (const double deadline = nowMs() + captureTimeoutMs; ! enough() && nowMs() < deadline;)
        {
            juce::Thread::sleep (20);  // polls the capture ring; nothing is timed by it
            output.takeCaptured (take.left, take.right);
        }
        client.send ("TRANSPORT_STOP", jsonObject ({}));
        return enough() && output.getDroppedFrames() == droppedBefore;
    }

    /** Both sides' pulse onsets past the settling time, with their peaks. */
    struct Heard
    {
        std::vector<long> left, right;
        float leftPeak = 0.0f, rightPeak = 0.0f;
    };

    static Heard heardIn (const Take& take)
    {
        const auto from = firstOnset (take.left, 0) + samplesAt (settleMs);
        const auto end = firstOnset (take.left, 0) + samplesAt (captureMs);
        Heard heard { onsetsFrom (take.left, from), onsetsFrom (take.right, from) };
        const auto within = [end] (std::vector<long>& onsets)
        { onsets.erase (std::remove_if (onsets.begin(), onsets.end(), [end] (long at) { return at >= end; }), onsets.end()); };
        within (heard.left);
        within (heard.right);
        heard.leftPeak = peakOf ({ take.left.begin() + from, take.left.begin() + end });
        heard.rightPeak = peakOf ({ take.right.begin() + from, take.right.begin() + end });
        return heard;
    }

    int fence = 0;
    juce::File clipFile;
};

TEST_F (PluginDelayCompensationOnJack, TheDryTrackWaitsForTheLatentPluginSoBothSidesStartEachClickOnTheSameFrame)
{
    client.send ("LIBRARY_ADD", jsonObject ({ { "itemId", "pulses" }, { "filePath", clipFile.getFullPathName() },
                                              { "fileName", clipFile.getFileName() } }));
    ASSERT_TRUE (addClip ("dry", "c-dry"));
    ASSERT_TRUE (addClip ("wet", "c-wet"));
    client.send ("TRACK_SET_PAN", jsonObject ({ { "trackId", "dry" }, { "pan", -1.0 } }));
    client.send ("TRACK_SET_PAN", jsonObject ({ { "trackId", "wet" }, { "pan", 1.0 } }));
    // A quieter right side shows the pans hold the tracks apart: centred, both
    // sides would carry the same mix and the earlier track's onsets.
    client.send ("TRACK_GAIN", jsonObject ({ { "trackId", "wet" }, { "gain", wetTrackGain } }));

    const auto expectAligned = [] (const Heard& heard, const char* what)
    {
        EXPECT_GE (heard.left.size(), 3u) << what;
        EXPECT_EQ (heard.right, heard.left) << what << ": the sides start their clicks on different frames";
        EXPECT_NEAR (heard.rightPeak / heard.leftPeak, wetTrackGain, 0.1f) << what << ": the tracks are not panned apart";
    };

    Take take;
    ASSERT_TRUE (playAndCapture (take)) << "the output stalled or overflowed the capture\n" << backend->logText();
    expectAligned (heardIn (take), "without the plugin");

    const auto identifier = scanFor ("QuorvalenTestLatency");
    ASSERT_TRUE (identifier.isNotEmpty()) << backend->logText();
    client.send ("TRACK_ADD_PLUGIN", jsonObject ({ { "trackId", "wet" }, { "identifier", identifier } }));
    const auto slotId = insertedSlotId();
    ASSERT_TRUE (slotId.isNotEmpty());
    ASSERT_TRUE (backend->waitForLog ("slot prepared name=QuorvalenTestLatency"));
    ASSERT_TRUE (backend->waitForLog ("latency=" + std::to_string (pluginLatencySamples)))
        << "the plugin in the chain does not report its delay";

    ASSERT_TRUE (playAndCapture (take)) << "the output stalled or overflowed the capture\n" << backend->logText();
    expectAligned (heardIn (take), "with the plugin on the right");

    // Bypassed, the slot plays its input delayed by the plugin's latency: the
    // compensation still counts it, so the sides stay together.
    client.send ("TRACK_SET_PLUGIN_BYPASS", jsonObject ({ { "trackId", "wet" }, { "slotId", slotId }, { "bypassed", true } }));
    ASSERT_TRUE (nextOf ("TRACK_PLUGIN_BYPASS_APPLIED"));
    ASSERT_TRUE (playAndCapture (take)) << "the output stalled or overflowed the capture\n" << backend->logText();
    expectAligned (heardIn (take), "with the plugin bypassed");
}

} // namespace
} // namespace quorvalen::test
