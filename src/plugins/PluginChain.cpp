/*
 * Runs plugins one after another over an audio buffer in place, and lets slots be added, moved and
 * removed meanwhile. Those edits touch only the owning vector; publish copies its order into a new
 * list of raw pointers and swaps that in atomically for process to follow. Replaced lists and
 * removed slots wait until freeRetired, since the audio side may still be using them. Inside a
 * slot the plugin works on scratch channels, while the dry signal runs through a ring as long as
 * the plugin's latency, so that bypassing does not shift the sound in time.
 */
#include "plugins/PluginChain.h"

#include "core/Logger.h"

#include <algorithm>

namespace quorvalen
{
namespace
{
// Room set aside in Slot::prepare, so that a few events written by a plugin need no allocation
// during processing.
constexpr size_t midiBytesReserved = 256;

/** Asks for one stereo input and one stereo output with every other bus off;
    a plugin that refuses gets only its first buses set to stereo. A plugin
    that refuses that as well keeps its own layout, and the slot's scratch
    follows whatever layout it has. */
void applyStereoBusLayout (juce::AudioPluginInstance& instance)
{
    const auto stereo = juce::AudioChannelSet::stereo();
    auto layout = instance.getBusesLayout();
    for (int i = 0; i < layout.inputBuses.size(); ++i)
        layout.inputBuses.getReference (i) = i == 0 ? stereo : juce::AudioChannelSet::disabled();
    for (int i = 0; i < layout.outputBuses.size(); ++i)
        layout.outputBuses.getReference (i) = i == 0 ? stereo : juce::AudioChannelSet::disabled();
    if (instance.setBusesLayout (layout))
        return;

    // Starts again from the plugin's own layout, because the local copy now has the extra buses
    // switched off. This time they keep whatever state the plugin gave them.
    layout = instance.getBusesLayout();
    if (! layout.inputBuses.isEmpty())
        layout.inputBuses.getReference (0) = stereo;
    if (! layout.outputBuses.isEmpty())
        layout.outputBuses.getReference (0) = stereo;
    instance.setBusesLayout (layout);
}

// The gain is the share of the plugin's output in the mix: 0 is all dry, 1 is all wet.
float settledGain (bool bypassed) noexcept
{
    return bypassed ? 0.0f : 1.0f;
}
} // namespace

//==============================================================================
PluginChain::Slot::Slot (PluginSlotRecord slotRecord, std::unique_ptr<juce::AudioPluginInstance> pluginInstance)
    : record (std::move (slotRecord)),
      instance (std::move (pluginInstance))
{
    // The gain starts where the record's bypass puts it, so a slot loaded as bypassed does not
    // fade on its first block.
    bypassed.store (record.bypassed, std::memory_order_relaxed);
    bypassGain = settledGain (record.bypassed);
}

PluginChain::Slot::~Slot()
{
    // The note must cover the plugin's own destructor too. That is why the instance is reset here
    // by hand: as a member it would be destroyed after the note had gone.
    const ScopedCrashNote inPlugin (noteOrNone());
    release();
    instance.reset();
}

void PluginChain::Slot::prepare (double rateHz, int blockSamples)
{
    if (instance == nullptr)
        return;
    const ScopedCrashNote inPlugin (noteOrNone());

    const int block = std::max (1, blockSamples);
    if (prepared)
    {
        // Nothing is touched when rate and block size are unchanged, so the plugin's tails, the
        // dry ring and a running fade survive a repeated prepare.
        if (rateHz == preparedRateHz && block == preparedBlockSamples)
            return;
        // The plugin has to leave its prepared state before its bus layout is set again below.
        instance->releaseResources();
    }

    applyStereoBusLayout (*instance);
    // The plugin reads its input from and writes its output to the same channels, so the larger
    // count decides: 1 in and 4 out need 4. Two is the minimum, even for a mono plugin.
    const int channels = std::max ({ 2, instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels() });

    instance->setRateAndBufferSizeDetails (rateHz, block);
    instance->prepareToPlay (rateHz, block);
    prepared = true;
    preparedRateHz = rateHz;
    preparedBlockSamples = block;

    if (scratch.getNumSamples() != block || scratch.getNumChannels() != channels)
        scratch.setSize (channels, block);
    scratch.clear();
    // At most a second, as the graph's compensation allows.
    dryDelaySamples = std::clamp (instance->getLatencySamples(), 0, (int) rateHz);
    // The ring's length is the delay itself. It is sized after prepareToPlay, because a plugin may
    // settle its latency only there.
    dryDelay.setSize (channels, dryDelaySamples);
    dryDelay.clear();
    dryWritePosition = 0;
    // Sized here so that copyIntoScratch only overwrites entries and does not allocate on the
    // audio thread.
    channelPointers.assign ((size_t) channels, nullptr);
    midi.ensureSize (midiBytesReserved);
    midi.clear();
    bypassGain = settledGain (bypassed.load (std::memory_order_relaxed));

    logMessage (logDebug, "plugins", "slot prepared name=" + record.name
                                         + " in=" + juce::String (instance->getTotalNumInputChannels())
                                         + " out=" + juce::String (instance->getTotalNumOutputChannels())
                                         + " acceptsMidi=" + (instance->acceptsMidi() ? "1" : "0")
                                         + " latency=" + juce::String (instance->getLatencySamples()));
}

void PluginChain::Slot::release()
{
    // Does nothing the second time, since prepared is false by then. Calling it from the chain and
    // again from the slot's destructor is therefore harmless to the captured state.
    if (instance != nullptr && prepared)
    {
        const ScopedCrashNote inPlugin (noteOrNone());
        // Captured first: an unloaded slot still answers with its last state.
        state.reset();
        instance->getStateInformation (state);
        instance->releaseResources();
    }
    prepared = false;
    preparedRateHz = 0.0;
    preparedBlockSamples = 0;
}

PluginSlotInfo PluginChain::Slot::getInfo() const
{
    if (instance == nullptr)
        return {};
    return { true, instance->acceptsMidi(), instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels() };
}

juce::MemoryBlock PluginChain::Slot::getState() const
{
    // Without an instance the answer is the state last given to setState or captured by release.
    if (instance == nullptr)
        return state;
    juce::MemoryBlock live;
    instance->getStateInformation (live);
    return live;
}

void PluginChain::Slot::setState (const juce::MemoryBlock& newState)
{
    // Kept even when there is no instance, so a slot whose plugin could not be loaded still
    // returns the same state. An empty block is stored but not passed to the plugin.
    state = newState;
    if (instance != nullptr && newState.getSize() > 0)
        instance->setStateInformation (newState.getData(), (int) newState.getSize());
}

void PluginChain::Slot::setBypassed (bool shouldBypass) noexcept
{
    // The record feeds getSlotDescriptors, the atomic feeds the audio side. Relaxed order is
    // enough because the flag announces no other data.
    record.bypassed = shouldBypass;
    bypassed.store (shouldBypass, std::memory_order_relaxed);
}

//==============================================================================
void PluginChain::Slot::process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    // A block longer than the scratch passes through unprocessed, the ramp where it was.
    if (instance == nullptr || ! prepared || numSamples <= 0 || numSamples > scratch.getNumSamples())
        return;

    // Read once, so a bypass switched during the block takes effect at the next one and the fade
    // has a single target.
    const float target = settledGain (bypassed.load (std::memory_order_relaxed));
    const int channels = scratch.getNumChannels();
    const int shared = std::min (channels, buffer.getNumChannels());
    // Settled in bypass, the plugin is not run at all. The dry signal still goes through the ring,
    // so the slot's delay stays the same.
    if (bypassGain == 0.0f && target == 0.0f)
        return delayDryInPlace (buffer, startSample, numSamples, shared);

    copyIntoScratch (buffer, startSample, numSamples, shared);

    // Refers to the prepared channels: no pointer table is allocated below 32 channels.
    juce::AudioBuffer<float> view (channelPointers.data(), channels, numSamples);
    {
        const ScopedCrashNote inPlugin (noteOrNone());
        instance->processBlock (view, midi);
    }
    // Kept up while the plugin plays too: a bypass fades to where the wet side is.
    delayDryInPlace (buffer, startSample, numSamples, shared);

    // At this point buffer holds the delayed dry signal and scratch the plugin's output, aligned
    // in time, so they can be mixed sample by sample.
    if (bypassGain != target)
    {
        crossfadeInto (buffer, startSample, numSamples, shared, target);
        bypassGain = target;
        return;
    }
    // Only a settled gain of 1 gets here, so the plugin's output replaces the dry signal. Plugin
    // channels beyond the shared ones are dropped, and further buffer channels stay as they came.
    for (int c = 0; c < shared; ++c)
        buffer.copyFrom (c, startSample, scratch, c, 0, numSamples);
}

void PluginChain::Slot::copyIntoScratch (const juce::AudioBuffer<float>& buffer, int startSample, int numSamples,
                                         int shared) noexcept
{
    // Plugin channels the buffer does not have are fed silence; otherwise they would still hold
    // the plugin's output from the previous block.
    for (int c = 0; c < scratch.getNumChannels(); ++c)
    {
        channelPointers[(size_t) c] = scratch.getWritePointer (c);
        if (c < shared)
            juce::FloatVectorOperations::copy (channelPointers[(size_t) c], buffer.getReadPointer (c, startSample),
                                               numSamples);
        else
            juce::FloatVectorOperations::clear (channelPointers[(size_t) c], numSamples);
    }
    // Drops events the plugin left in the buffer last time, which it would otherwise receive as
    // input.
    midi.clear();
}

void PluginChain::Slot::crossfadeInto (juce::AudioBuffer<float>& buffer, int startSample, int numSamples, int shared,
                                       float target) noexcept
{
    // Linear over exactly this block: the first sample one step from where
    // the last block ended, the last sample at the target.
    const float start = bypassGain;
    // From 0 to 1 over 4 samples the step is 0.25 and the gains are 0.25, 0.5, 0.75 and 1.
    const float step = (target - start) / (float) numSamples;
    for (int c = 0; c < shared; ++c)
    {
        auto* out = buffer.getWritePointer (c, startSample);
        const auto* wet = scratch.getReadPointer (c);
        for (int k = 0; k < numSamples; ++k)
        {
            // The last sample takes the target itself rather than a rounded sum, so it matches the
            // gain the next block starts from.
            const float g = k + 1 == numSamples ? target : start + step * (float) (k + 1);
            // Moves the dry sample towards the wet one: dry 0.2 and wet 0.6 at gain 0.5 give 0.4.
            out[k] += (wet[k] - out[k]) * g;
        }
    }
}

void PluginChain::Slot::delayDryInPlace (juce::AudioBuffer<float>& buffer, int startSample, int numSamples,
                                          int shared) noexcept
{
    if (dryDelaySamples <= 0)
        return;
    int position = dryWritePosition;
    for (int c = 0; c < shared; ++c)
    {
        auto* samples = buffer.getWritePointer (c, startSample);
        auto* ring = dryDelay.getWritePointer (c);
        // Every channel starts at the same ring position; the member moves on only after the last
        // channel, or the channels would drift apart.
        position = dryWritePosition;
        for (int k = 0; k < numSamples; ++k)
        {
            // One swap stores the new sample and fetches the one from dryDelaySamples earlier.
            // With a delay of 3 and an empty ring, 1 2 3 4 5 comes out as 0 0 0 1 2, and the next
            // block continues at position 2. Blocks longer than the ring work the same way.
            std::swap (samples[k], ring[position]);
            if (++position == dryDelaySamples)
                position = 0;
        }
    }
    dryWritePosition = position;
}

void PluginChain::Slot::resetBypassRamp() noexcept
{
    // Jumps straight to the gain the bypass flag asks for, so the next block does not fade.
    bypassGain = settledGain (bypassed.load (std::memory_order_relaxed));
}

//==============================================================================
PluginChain::PluginChain (SlotRelease release) : slotRelease (std::move (release)) {}

PluginChain::~PluginChain()
{
    // Slots are released while they are still in the chain, then the audio pointer and the lists
    // of raw pointers go, and the slots they point to go last. Processing must have stopped before
    // this runs.
    for (auto& slot : slots)
        slot->release();
    audioList.store (nullptr, std::memory_order_relaxed);
    published.reset();
    previous.clear();
    letGo (retired);
    letGo (slots);
}

void PluginChain::letGo (std::vector<std::unique_ptr<Slot>>& leaving)
{
    // With a release function set, ownership passes to it and it decides when the plugin is
    // destroyed; without one, clear destroys the slots right here.
    if (slotRelease)
        for (auto& slot : leaving)
            slotRelease (std::move (slot));
    leaving.clear();
}

void PluginChain::prepare (double sampleRateHz, int maximumBlockSamples)
{
    sampleRate = sampleRateHz;
    blockSize = std::max (1, maximumBlockSamples);
    for (auto& slot : slots)
        slot->prepare (sampleRate, blockSize);
}

void PluginChain::releaseResources()
{
    // A rate of 0 marks the chain as unprepared, so addSlot leaves new slots alone until the next
    // prepare.
    sampleRate = 0.0;
    blockSize = 0;
    for (auto& slot : slots)
        slot->release();
}

void PluginChain::setPlayHead (juce::AudioPlayHead* newPlayHead)
{
    // Remembered for slots added later. The chain does not own it, so it must stay valid until
    // another one, or null, is set.
    playHead = newPlayHead;
    for (auto& slot : slots)
        if (slot->instance != nullptr)
            slot->instance->setPlayHead (playHead);
}

void PluginChain::publish()
{
    auto next = std::make_unique<SlotList>();
    next->reserve (slots.size());
    for (auto& slot : slots)
        next->push_back (slot.get());

    // The audio side may be in the middle of the old list, so it is kept until freeRetired instead
    // of being destroyed here.
    if (published != nullptr)
        previous.push_back (std::move (published));
    published = std::move (next);
    // The release order pairs with the acquire in process: whoever sees the new pointer also sees
    // the filled list.
    audioList.store (published.get(), std::memory_order_release);
}

void PluginChain::freeRetired()
{
    // Call this only after publish, and once the audio side can no longer be inside an earlier
    // list. A slot that was removed but not yet published away is still in the current list.
    previous.clear();
    letGo (retired);
}

int PluginChain::getTotalLatencySamples() const
{
    // Bypassed slots count as well, because their dry path is delayed by the plugin's latency too.
    int total = 0;
    for (const auto& slot : slots)
        if (slot->instance != nullptr)
            total += std::max (0, slot->instance->getLatencySamples());
    return total;
}

//==============================================================================
void PluginChain::addSlot (std::unique_ptr<Slot> slot)
{
    if (slot == nullptr)
        return;
    if (slot->instance != nullptr)
        slot->instance->setPlayHead (playHead);
    // In an unprepared chain the slot waits for PluginChain::prepare.
    if (sampleRate > 0.0)
        slot->prepare (sampleRate, blockSize);
    // Not heard until publish is called; the audio side goes on with the list it has.
    slots.push_back (std::move (slot));
}

std::unique_ptr<PluginChain::Slot> PluginChain::takeSlot (const juce::String& slotId)
{
    const auto found = std::find_if (slots.begin(), slots.end(), [&] (const auto& s) { return s->record.slotId == slotId; });
    if (found == slots.end())
        return nullptr;
    // Only the owning vector loses the slot: published lists may still point to it. The caller
    // must put it back or keep it alive, as retireSlot does.
    auto slot = std::move (*found);
    slots.erase (found);
    return slot;
}

bool PluginChain::removeSlot (const juce::String& slotId)
{
    auto slot = takeSlot (slotId);
    if (slot == nullptr)
        return false;
    retireSlot (std::move (slot));
    return true;
}

void PluginChain::retireSlot (std::unique_ptr<Slot> slot)
{
    if (slot != nullptr)
        retired.push_back (std::move (slot));
}

bool PluginChain::moveSlot (const juce::String& slotId, int index)
{
    const int count = (int) slots.size();
    auto slot = takeSlot (slotId);
    if (slot == nullptr)
        return false;
    // The index is the place in the finished order. Moving A to 2 in A B C D first leaves B C D,
    // then gives B C A D; an index of 9 is clamped to 3 and puts A last.
    const int position = juce::jlimit (0, count - 1, index);
    slots.insert (slots.begin() + position, std::move (slot));
    return true;
}

PluginChain::Slot* PluginChain::findSlot (const juce::String& slotId) const
{
    for (const auto& slot : slots)
        if (slot->record.slotId == slotId)
            return slot.get();
    return nullptr;
}

bool PluginChain::setSlotBypassed (const juce::String& slotId, bool shouldBypass)
{
    auto* slot = findSlot (slotId);
    if (slot == nullptr)
        return false;
    // Needs no publish, since the published list points to this same slot, and the audio side
    // reads the flag at its next block.
    slot->setBypassed (shouldBypass);
    return true;
}

std::vector<PluginSlotRecord> PluginChain::getSlotDescriptors() const
{
    std::vector<PluginSlotRecord> records;
    records.reserve (slots.size());
    for (const auto& slot : slots)
        records.push_back (slot->record);
    return records;
}

//==============================================================================
void PluginChain::process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples)
{
    // Null until the first publish, in which case the buffer passes unchanged. The list is loaded
    // once per call, so a publish meanwhile cannot change the order halfway through a block.
    if (auto* list = audioList.load (std::memory_order_acquire))
        for (auto* slot : *list)
            slot->process (buffer, startSample, numSamples);
}

void PluginChain::resetBypassRamps()
{
    // Reaches the slots in the published list only; one added since then already starts at its
    // settled gain.
    if (auto* list = audioList.load (std::memory_order_acquire))
        for (auto* slot : *list)
            slot->resetBypassRamp();
}

} // namespace quorvalen
