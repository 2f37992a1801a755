/*
 * Plays a prepared buffer at the device rate under control of the message thread. Each control
 * call copies the current record, changes the copy and publishes it for the next block to pick up.
 * Seek and play requests carry generation numbers, which the block compares with the last ones it
 * acted on, so each request takes effect once. The play position belongs to the audio thread and
 * comes back through reportedPosition, while ended tells the session that the buffer has run out.
 */
#include "engine/scratch/BackingMonitorSource.h"

#include "engine/scratch/PreparedBufferControls.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{

/** The backing needs nothing beyond the shared transport of a prepared buffer. */
struct BackingMonitorSource::Controls : PreparedBufferControls
{
};

BackingMonitorSource::BackingMonitorSource()
{
    // copyControls dereferences the current record, so one has to be published before any other
    // call.
    publishControls (std::make_unique<Controls>());
}

BackingMonitorSource::~BackingMonitorSource() = default;

std::unique_ptr<BackingMonitorSource::Controls> BackingMonitorSource::copyControls() const
{
    return std::make_unique<Controls> (*controls.getCurrent());
}

void BackingMonitorSource::publishControls (std::unique_ptr<Controls> next)
{
    controls.publish (std::move (next));
    controls.collect();
}

void BackingMonitorSource::collect()
{
    controls.collect();
}

void BackingMonitorSource::setBuffer (std::shared_ptr<const juce::AudioBuffer<float>> buffer, double sourceRateHz)
{
    auto next = copyControls();
    next->install (std::move (buffer), sourceRateHz);
    ended.store (false);
    // Stored here as well as by the block, so positionUs answers 0 before the next block has run.
    reportedPosition.store (0.0);
    publishControls (std::move (next));
}

void BackingMonitorSource::clear()
{
    auto next = copyControls();
    next->disable();
    ended.store (false);
    reportedPosition.store (0.0);
    publishControls (std::move (next));
}

void BackingMonitorSource::seekUs (juce::int64 timeUs)
{
    auto next = copyControls();
    // The length itself is allowed: a seek there plays nothing and ends.
    next->seekToUs (timeUs, (double) next->lengthSamples());
    ended.store (false);
    reportedPosition.store (next->seekPosition);
    publishControls (std::move (next));
}

void BackingMonitorSource::setPlaying (bool shouldPlay)
{
    auto next = copyControls();
    next->switchMotor (shouldPlay);
    if (shouldPlay)
        ended.store (false);
    publishControls (std::move (next));
}

void BackingMonitorSource::setGain (float gain)
{
    auto next = copyControls();
    next->setGain (gain);
    publishControls (std::move (next));
}

bool BackingMonitorSource::takeEndedFlag() noexcept
{
    // Reading clears the flag, so one ending is reported once.
    return ended.exchange (false);
}

bool BackingMonitorSource::isAtEnd() const
{
    const auto& current = *controls.getCurrent();
    // The index of the last sample is also where the block stops: 48000 samples count as ended
    // from position 47999.
    return current.hasAudio() && reportedPosition.load() >= (double) (current.lengthSamples() - 1);
}

juce::int64 BackingMonitorSource::positionUs() const
{
    return controls.getCurrent()->positionToUs (reportedPosition.load());
}

juce::int64 BackingMonitorSource::durationUs() const
{
    return controls.getCurrent()->durationUs();
}

void BackingMonitorSource::prepareToPlay (int, double sampleRateHz)
{
    // The floor of 1 Hz keeps the division by this rate in the block finite.
    outputRateHz = std::max (sampleRateHz, 1.0);
}

void BackingMonitorSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    if (info.buffer == nullptr || info.numSamples <= 0)
        return;
    Published<Controls>::ScopedRead read (controls);
    const auto* c = read.get();
    // Cleared before the returns below, so a stopped source is silent and a buffer that runs out
    // in mid-block leaves silence after it.
    info.clearActiveBufferRegion();
    if (c == nullptr || ! c->isAudible())
        return;
    // Handled before the stop check, so a seek while stopped still moves the position. A record
    // with an unchanged generation does not rewind playback.
    if (c->seekGeneration != seenSeekGeneration)
    {
        seenSeekGeneration = c->seekGeneration;
        position = c->seekPosition;
    }
    // Only a new play generation lifts the stop at the end. A seek alone does not, so a loop needs
    // both calls.
    if (c->playGeneration != seenPlayGeneration)
    {
        seenPlayGeneration = c->playGeneration;
        stoppedAtEnd = false;
    }
    if (! c->playing || stoppedAtEnd)
    {
        reportedPosition.store (position);
        return;
    }

    const auto& source = *c->buffer;
    const auto last = source.getNumSamples() - 1;
    // Source samples per output sample: a 44100 Hz buffer on a 48000 Hz device advances by
    // 0.91875.
    const auto ratio = c->sourceRateHz / outputRateHz;
    const auto sourceChannels = source.getNumChannels();
    bool reachedEnd = false;
    for (int i = 0; i < info.numSamples; ++i)
    {
        // The last sample serves only as the right-hand neighbour in the interpolation, so a
        // one-sample buffer ends at once.
        if (position >= (double) last)
        {
            reachedEnd = true;
            break;
        }
        const auto index = (int) position;
        const auto nextIndex = std::min (index + 1, last);
        const auto fraction = (float) (position - index);
        for (int ch = 0; ch < info.buffer->getNumChannels(); ++ch)
        {
            // Outputs beyond the source's channels repeat its last one, so a mono buffer reaches
            // both sides of a stereo device.
            const auto* in = source.getReadPointer (std::min (ch, sourceChannels - 1));
            info.buffer->getWritePointer (ch)[info.startSample + i] = ((in[nextIndex] - in[index]) * fraction + in[index]) * c->gain;
        }
        position += ratio;
    }
    reportedPosition.store (position);
    if (reachedEnd)
    {
        stoppedAtEnd = true;  // stays stopped until the session plays it again
        ended.store (true);
    }
}

} // namespace quorvalen
