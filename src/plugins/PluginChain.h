#pragma once

#include "core/CrashReport.h"
#include "engine/InsertChain.h"
#include "plugins/PluginSlotRecord.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace quorvalen
{

/** A track's ordered chain of hosted effect plugins, run by the track's
    render after its built-in effects. The bus graph makes one per track
    (through the factory the plugin host installs) and owns it; an offline
    render's graph holds chains of its own.

    Two sides: `slots`, which only the message thread touches and only under
    the graph's lock (inside BusGraph::withPluginChain), and the slot list the
    audio thread runs, one pointer swapped in by publish(). A slot that leaves
    the chain waits in `retired`, and every list publish() replaced waits too,
    until freeRetired(): the graph calls it only once no block can still be
    inside them. */
class PluginChain final : public InsertChain
{
public:
    /** One hosted plugin with its buffers and bypass crossfade. Without an
        instance (an unresolved slot) it keeps its record and saved state and
        lets the audio through untouched. */
    class Slot
    {
    public:
        /** The bypass crossfade starts settled at the record's flag. Thread: message. */
        Slot (PluginSlotRecord slotRecord, std::unique_ptr<juce::AudioPluginInstance> pluginInstance);
        /** Captures the state of a prepared instance before releasing and
            deleting it, with the crash note active meanwhile. */
        ~Slot();

        //==============================================================================
        // Thread: message, while no block runs through the slot (it is not
        // published yet, or the device is stopped).

        /** Prepares the instance at the rate and max(1, blockSamples) (its
            crash note active meanwhile); the same
            pair again does nothing, another one releases it first. Sizes every
            buffer the audio side uses, so processing never allocates. */
        void prepare (double rateHz, int blockSamples);
        /** Captures the instance's state into `state`, then releases it (its
            crash note active meanwhile). */
        void release();

        //==============================================================================
        // Thread: message.

        PluginSlotInfo getInfo() const;
        /** The live state of a loaded plugin; the stored one of an unresolved slot. */
        juce::MemoryBlock getState() const;
        /** Kept in `state`; a non-empty block also goes to the instance. */
        void setState (const juce::MemoryBlock& newState);
        /** Any time, without the graph's lock: the audio side crossfades at its next block. */
        void setBypassed (bool shouldBypass) noexcept;
        /** What the crash handler writes when a block dies inside the plugin
            (InProcessPluginMarker::prepareNote). Before the slot is added to a chain. */
        CrashNote& getCrashNote() noexcept { return crashNote; }
        bool isPrepared() const noexcept { return prepared; }

        //==============================================================================
        // Thread: audio.

        /** Runs the plugin over the region in place, crossfading over this one
            block when the bypass flag changed; a settled bypass does not call it.
            The dry side is the input delayed by the plugin's latency, so a
            bypass keeps the timing that delay compensation counts on. */
        void process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept;
        /** The crossfade jumps to its end for the current flag. */
        void resetBypassRamp() noexcept;

        PluginSlotRecord record;  // message thread
        // Null for an unresolved slot; set once, at construction, and deleted
        // by the slot's destructor under its crash note.
        std::unique_ptr<juce::AudioPluginInstance> instance;

    private:
        const CrashNote* noteOrNone() const noexcept { return crashNote.isEmpty() ? nullptr : &crashNote; }
        void copyIntoScratch (const juce::AudioBuffer<float>& buffer, int startSample, int numSamples, int shared) noexcept;
        void crossfadeInto (juce::AudioBuffer<float>& buffer, int startSample, int numSamples, int shared,
                            float target) noexcept;
        void delayDryInPlace (juce::AudioBuffer<float>& buffer, int startSample, int numSamples, int shared) noexcept;

        juce::MemoryBlock state;  // applied at restore, captured at every release
        // Set before publication, read only by the crash handler: active on
        // the audio thread while the plugin processes, and on the message
        // thread while it is prepared, released and deleted, so a plugin that
        // dies in any of them is named for the next start.
        CrashNote crashNote;
        // Sized by prepare; the audio side only writes into them.
        juce::AudioBuffer<float> scratch;
        std::vector<float*> channelPointers;
        juce::MidiBuffer midi;  // always empty: the chain carries audio only
        // The input of the last dryDelaySamples samples, a ring per channel;
        // sized by prepare, empty for a plugin without latency.
        juce::AudioBuffer<float> dryDelay;
        int dryDelaySamples = 0;
        int dryWritePosition = 0;  // audio side, and prepare
        std::atomic<bool> bypassed { false };
        float bypassGain = 1.0f;  // wet share: written by the audio side and by prepare
        bool prepared = false;
        double preparedRateHz = 0.0;
        int preparedBlockSamples = 0;

        JUCE_DECLARE_NON_COPYABLE (Slot)
    };

    /** Takes the slots the chain lets go, once no block can reach them. */
    using SlotRelease = std::function<void (std::unique_ptr<Slot>)>;

    /** Without a slot release the chain deletes those slots itself. */
    explicit PluginChain (SlotRelease slotRelease = {});
    /** Releases every prepared slot (its state captured first), then frees
        the lists and lets the retired slots and the live ones go. */
    ~PluginChain() override;

    //==============================================================================
    // InsertChain. Thread: message, under the graph's lock.

    void prepare (double sampleRateHz, int maximumBlockSamples) override;
    void releaseResources() override;
    void setPlayHead (juce::AudioPlayHead* newPlayHead) override;
    void publish() override;
    void freeRetired() override;
    /** The sum of the loaded slots' positive latencies, bypassed ones too: a
        bypass crossfades rather than changing the track's timing. */
    int getTotalLatencySamples() const override;

    //==============================================================================
    // Structure. Thread: message, inside BusGraph::withPluginChain (which
    // publishes afterwards).

    /** Appends it, handing it the play head and preparing it when the chain is prepared. Null is ignored. */
    void addSlot (std::unique_ptr<Slot> slot);
    /** Hands the first live slot with the id to the caller, who adds it back
        or retires it; null when absent. */
    std::unique_ptr<Slot> takeSlot (const juce::String& slotId);
    /** Retires the first live slot with the id; false when absent. */
    bool removeSlot (const juce::String& slotId);
    /** Freed by the next freeRetired. Null is ignored. */
    void retireSlot (std::unique_ptr<Slot> slot);
    /** Moves it to clamp(index, 0, count - 1); false when absent. */
    bool moveSlot (const juce::String& slotId, int index);

    //==============================================================================
    // Thread: message.

    Slot* findSlot (const juce::String& slotId) const;
    /** Without the graph's lock: only two flags change. False when absent. */
    bool setSlotBypassed (const juce::String& slotId, bool shouldBypass);
    std::vector<PluginSlotRecord> getSlotDescriptors() const;
    /** Retired slots and replaced lists not freed yet (for tests and checks). */
    size_t getRetiredCount() const noexcept { return retired.size() + previous.size(); }

    //==============================================================================
    // InsertProcessor. Thread: audio.

    void process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) override;
    void resetBypassRamps() override;

private:
    using SlotList = std::vector<Slot*>;

    void letGo (std::vector<std::unique_ptr<Slot>>& leaving);

    const SlotRelease slotRelease;
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<std::unique_ptr<Slot>> retired;
    std::unique_ptr<SlotList> published;
    // Every list publish() replaced since the last freeRetired: a block that
    // read one just before a publish may still be walking it.
    std::vector<std::unique_ptr<SlotList>> previous;
    std::atomic<SlotList*> audioList { nullptr };  // null until the first publish
    juce::AudioPlayHead* playHead = nullptr;
    double sampleRate = 0.0;  // 0 while unprepared
    int blockSize = 0;  // at least 1 once prepared

    JUCE_DECLARE_NON_COPYABLE (PluginChain)
};

} // namespace quorvalen
