/*
 * Turns the document into the input of a mixdown job over several calls, each bounded by a
 * deadline. The callable it returns keeps one object alive between calls: while that object has a
 * reader the snapshot is still being read, and afterwards the build writes the arrangement. Both
 * work from the same reading copy, which the build takes over once the reader is gone. A refusal
 * ends the work early, and its text travels back in the step.
 */
#include "project/MixdownPreparation.h"

#include "core/Services.h"
#include "engine/OfflineArrangement.h"
#include "engine/clips/ClipPlayer.h"
#include "mixdown/RenderPass.h"
#include "project/MixdownSnapshotBuilder.h"
#include "project/ProjectEngineSync.h"
#include "project/ProjectState.h"

#include <algorithm>
#include <memory>

namespace quorvalen
{
namespace
{
SnapshotStopSettings engineStops (const ClipPlayer& clips)
{
    // The order follows the fields of SnapshotStopSettings, which are all doubles, so a swapped
    // pair would still compile.
    return { clips.getBrakeDefaultSeconds(), clips.getBrakeDefaultCurve(), clips.getBackspinDefaultSeconds(),
             clips.getBackspinDefaultSpeed(), clips.getBackspinDefaultCurve() };
}

/** The snapshot first, then the arrangement; the document copy passes from
    the one to the other. */
class Preparation
{
public:
    Preparation (Services& servicesToUse, const MixdownStartFields& fieldsToUse)
        : services (servicesToUse), fields (fieldsToUse), document (copyDocumentForRender (servicesToUse)),
          reader (std::make_unique<MixdownSnapshotReader> (*document, engineStops (servicesToUse.clips)))
    {
    }

    MixdownPreparationStep step (MixdownJobInput& input, double deadlineMs)
    {
        if (reader != nullptr)
        {
            if (! reader->readUntil (deadlineMs))
                return {};
            // Runs once: takeSnapshot drops the reader, so later calls go straight to the build.
            if (const auto refusal = takeSnapshot (input); refusal.isNotEmpty())
                return { true, refusal };
        }
        if (! build->writeUntil (deadlineMs))
            return {};
        // What the file holds: from the start to the length and its tail.
        const auto& request = input.request;
        // A length of 180000 ms with a 2.5 s tail ends the window at 182500 ms; a tail of 90 s
        // counts as 60, a negative one as none.
        const auto windowEndMs = request.lengthMs + std::clamp (request.tailSeconds, 0.0, 60.0) * 1000.0;
        if (const auto unopened = unopenedClipRefusal (input.snapshot, build->getUnopenedClips(), request.startMs, windowEndMs);
            unopened.isNotEmpty())
            return { true, unopened, MixdownFailureCode::decode };
        input.arrangement = build->takeArrangement();
        return { true, {} };
    }

private:
    /** The snapshot into the input, with what it decides; the refusal, or empty. */
    juce::String takeSnapshot (MixdownJobInput& input)
    {
        auto& snapshot = input.snapshot;
        snapshot = std::move (reader->getSnapshot());
        // The reader refers to the document copy, so it has to go before that copy is moved into
        // the build.
        reader.reset();
        // Silent tracks were dropped by the reader, so a project with every track muted is refused
        // here too.
        if (snapshot.tracks.empty())
            return "Project has no clips to mix down.";
        snapshot.sampleRate = mixdownRenderRateHz (services, snapshot, fields.request.sampleRate);
        if (fields.settingsRefusal.isNotEmpty())
            return fields.settingsRefusal;
        // The project's length must be asked for before the document is moved away below.
        input.request.lengthMs = fields.trimToLastClip ? renderLengthToLastClip (snapshot)
                                                       : (fields.lengthMsHint > 0.0 ? fields.lengthMsHint
                                                                                    : document->getProjectLengthMs());
        build = std::make_unique<OfflineArrangementBuild> (services, std::move (document), renderBlockSamples,
                                                           snapshot.sampleRate);
        return {};
    }

    Services& services;
    // A copy, because the steps run after the call that passed the fields has returned.
    const MixdownStartFields fields;
    std::unique_ptr<ProjectState> document;
    std::unique_ptr<MixdownSnapshotReader> reader;  // reads `document`, so declared after it
    std::unique_ptr<OfflineArrangementBuild> build;
};
} // namespace

MixdownPreparation prepareMixdownFromDocument (Services& services, const MixdownStartFields& fields)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto preparation = std::make_shared<Preparation> (services, fields);
    // Copies of this callable share one Preparation, and with it the progress made so far.
    return [preparation] (MixdownJobInput& input, double deadlineMs) { return preparation->step (input, deadlineMs); };
}

} // namespace quorvalen
