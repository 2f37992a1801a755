#include "project/ScratchBackingPreparation.h"

#include "core/Logger.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "engine/OfflineArrangement.h"
#include "engine/clips/ClipPlayer.h"
#include "engine/transport/Transport.h"
#include "project/MixdownSnapshotBuilder.h"
#include "project/ProjectEngineSync.h"
#include "project/ProjectState.h"
#include "scratch/ScratchBackingRequest.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace quorvalen
{
namespace
{
constexpr const char* tag = "scratch";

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

/** The engine's start-up stops: a backing's clips brake and spin back with
    these whatever the live settings are. */
SnapshotStopSettings startUpStops()
{
    return { ClipPlayer::defaultStopSeconds, ClipPlayer::defaultBrakeCurve, ClipPlayer::defaultStopSeconds,
             ClipPlayer::defaultBackspinSpeed, ClipPlayer::defaultBackspinCurve };
}

/** The snapshot first, then the arrangement; the document copy passes from
    the one to the other. */
class Preparation
{
public:
    Preparation (Services& servicesToUse, const ScratchBackingRequest& requestToUse)
        : services (servicesToUse), request (requestToUse),
          startMs (request.startAnchor == BackingStartAnchor::playhead ? services.transport.getPositionMs() : 0.0),
          deviceRateHz (services.engine.getDeviceSnapshot().currentSampleRate),
          document (services.project.makeReadingCopyOfWindow (
              request.trackIds, startMs,
              request.durationSec > 0 ? startMs + request.durationSec * 1000.0 : std::numeric_limits<double>::infinity())),
          reader (std::make_unique<MixdownSnapshotReader> (*document, startUpStops()))
    {
    }

    bool step (ScratchBackingInput& input, double deadlineMs)
    {
        if (reader != nullptr)
        {
            if (! reader->readUntil (deadlineMs))
                return false;
            // The build's start (its arrangement, its threads) is a slice's
            // first step, not the last one of a slice already spent.
            takeSnapshot (input);
            return false;
        }
        if (build == nullptr)
            build = std::make_unique<OfflineArrangementBuild> (services, std::move (document), scratchBackingBlockSamples,
                                                               rateHz, 0, OfflineHeaderReads::poolOnly);
        if (! build->writeUntil (deadlineMs))
            return false;
        input.failure = unopenedClipRefusal (snapshot, build->getUnopenedClips(), input.startMs,
                                             input.startMs + input.durationMs);
        if (input.failure.isEmpty())
            input.arrangement = build->takeArrangement();
        return true;
    }

private:
    /** The window and the rate from the snapshot; the document
        keeps only the tracks it keeps, dry. */
    void takeSnapshot (ScratchBackingInput& input)
    {
        snapshot = std::move (reader->getSnapshot());
        reader.reset();
        keepRequestedTracks (snapshot, request.trackIds);
        input.startMs = startMs;
        input.durationMs = request.durationSec > 0 ? request.durationSec * 1000.0
                                                   : std::max (0.0, renderLengthToLastClip (snapshot) - startMs);
        logMessage (logInfo, tag, "backing prepare session=" + request.sessionId + " tracks="
                                      + juce::String (request.trackIds.size()) + " startMs=" + juce::String (input.startMs, 1)
                                      + " durationMs=" + juce::String (input.durationMs, 1));

        document->keepTracksDry (idsOf (snapshot));
        rateHz = deviceRateHz > 0.0 ? deviceRateHz : (double) std::max (1, snapshot.sampleRate);
    }

    Services& services;
    const ScratchBackingRequest request;
    const double startMs;
    const double deviceRateHz;
    double rateHz = 0.0;  // the arrangement's, once the snapshot is read
    std::unique_ptr<ProjectState> document;
    std::unique_ptr<MixdownSnapshotReader> reader;  // reads `document`, so declared after it
    std::unique_ptr<OfflineArrangementBuild> build;
    MixdownSnapshot snapshot;  // the kept tracks: which clips the backing plays
};
} // namespace

ScratchBackingPreparation prepareScratchBacking (Services& services, const ScratchBackingRequest& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto preparation = std::make_shared<Preparation> (services, request);
    return [preparation] (ScratchBackingInput& input, double deadlineMs) { return preparation->step (input, deadlineMs); };
}

} // namespace quorvalen
