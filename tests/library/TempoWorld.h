#pragma once

#include "library/TempoDetectionJobs.h"
#include "library/tempo/TempoSignals.h"
#include "support/AudioFixtures.h"
#include "support/DispatchHarness.h"
#include "support/Json.h"
#include "support/PoolBlocker.h"

namespace quorvalen::test
{

/** A project with one track, click files to analyse, and the owners a tempo
    write and a detection job reach, broadcasting through the harness bridge. */
class TempoWorld : public DispatchHarness
{
protected:
    void SetUp() override
    {
        DispatchHarness::SetUp();
        ASSERT_TRUE (sources.createDirectory());
        // The harness engine has no graph, which is where the formats are registered.
        engine.getFormatManager().registerBasicFormats();
        ASSERT_TRUE (project.addTrack ("t1", 0));
    }

    void TearDown() override
    {
        release.signal();
        pool.removeAllJobs (true, 20000);
        sources.deleteRecursively();
    }

    /** Mono clicks at the tempo, 16-bit WAV at 44.1 kHz. */
    juce::File writeClicks (const juce::String& name, double bpm, double seconds)
    {
        const auto samples = clickTrack (bpm, seconds, 44100.0);
        juce::AudioBuffer<float> buffer (1, (int) samples.size());
        buffer.copyFrom (0, 0, samples.data(), (int) samples.size());
        const auto file = sources.getChildFile (name);
        writeWav (file, buffer, 44100.0, 16);
        return file;
    }

    void addItem (const juce::String& itemId, const juce::File& file, double durationMs = 8000.0,
                  const juce::String& sourceItemId = {}, double sourceInMs = 0.0)
    {
        LibraryItemRecord record;
        record.itemId = itemId;
        record.filePath = file.getFullPathName();
        record.fileName = file.getFileName();
        record.durationMs = durationMs;
        record.sampleRateHz = 44100;
        record.channelCount = 1;
        record.kind = sourceItemId.isEmpty() ? "source" : "stem";
        record.sourceItemId = sourceItemId;
        record.sourceInMs = sourceInMs;
        record.sourceDurationMs = 0.0;
        ASSERT_TRUE (project.upsertLibraryItem (record));
    }

    TempoTargets targets() { return { project, engine, clipPlayer, bridge, tempoJobs }; }
    TempoJobOwners owners() { return { targets(), pool, decodedCache, engine.getFormatManager() }; }

    void holdPool()
    {
        release.reset();
        pool.addJob (new PoolBlocker (release), true);
    }

    /** Messages of one type among those sent once everything settled. */
    static std::vector<WsTestClient::Message> ofType (const std::vector<WsTestClient::Message>& sent, const juce::String& type)
    {
        std::vector<WsTestClient::Message> matching;
        for (const auto& message : sent)
            if (message.type == type)
                matching.push_back (message);
        return matching;
    }

    static juce::StringArray keysOf (const juce::var& payload)
    {
        juce::StringArray keys;
        if (auto* object = payload.getDynamicObject())
            for (const auto& property : object->getProperties())
                keys.add (property.name.toString());
        return keys;
    }

    juce::File sources = folder.getSiblingFile (folder.getFileName() + "-sources");
    juce::WaitableEvent release { true };
};

} // namespace quorvalen::test
