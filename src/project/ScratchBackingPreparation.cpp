#include "project/ScratchBackingPreparation.h"

#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "engine/OfflineArrangement.h"
#include "engine/clips/ClipPlayer.h"
#include "engine/transport/Transport.h"
#include "project/MixdownSnapshotBuilder.h"
#include "project/ProjectEngineSync.h"
#include "project/ProjectState.h"
#include "scratch/ScratchBackingRequest.h"

namespace quorvalen
{
namespace
{
/** The snapshot's tracks that the request names, in the snapshot's order. */
void keepRequestedTracks (MixdownSnapshot& snapshot, const juce::StringArray& requested)
{
    std::vector<MixdownTrackSnapshot> kept;
    for (auto& track : snapshot.tracks)
        if (requested.contains (track.id))
            kept.push_back (std::move (track));
    snapshot.tracks = std::move (kept);
}

juce::StringArray idsOf (const MixdownSnapshot& snapshot)
{
    juce::StringArray ids;
    for (const auto& track : snapshot.tracks)
        ids.add (track.id);
    return ids;
}
} // namespace

ScratchBackingInput prepareScratchBacking (Services& services, const ScratchBackingRequest& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto document = services.project.makeReadingCopy();
    auto snapshot = buildMixdownSnapshot (*document, { ClipPlayer::defaultStopSeconds, ClipPlayer::defaultBrakeCurve,
                                                       ClipPlayer::defaultStopSeconds, ClipPlayer::defaultBackspinSpeed,
                                                       ClipPlayer::defaultBackspinCurve });
    keepRequestedTracks (snapshot, request.trackIds);

    ScratchBackingInput input;
    input.startMs = request.startAnchor == BackingStartAnchor::playhead ? services.transport.getPositionMs() : 0.0;
    input.durationMs = request.durationSec > 0 ? request.durationSec * 1000.0
                                               : std::max (0.0, renderLengthToLastClip (snapshot) - input.startMs);

    document->keepTracksDry (idsOf (snapshot));
    const auto deviceRateHz = services.engine.getDeviceSnapshot().currentSampleRate;
    const double rateHz = deviceRateHz > 0.0 ? deviceRateHz : (double) std::max (1, snapshot.sampleRate);
    OfflineArrangementBuild build (services, std::move (document), scratchBackingBlockSamples, rateHz);
    build.writeAll();
    input.arrangement = build.takeArrangement();
    return input;
}

} // namespace quorvalen
