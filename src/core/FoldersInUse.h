#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <memory>
#include <mutex>

namespace quorvalen
{

/** The folders running jobs write into. A project change (a new project
    clearing the unsaved one's artefacts, a first save moving them) leaves a
    held folder where it is, with everything in it, until its job is done:
    a job whose folder went would fail half-way, and the files it already
    reported would be gone. Owned by LongJobs. Thread: any. */
class FoldersInUse
{
public:
    FoldersInUse() = default;

    /** Holds `folder` until the returned object (shared by the job and its
        completion) goes, on whichever thread drops it last. */
    std::shared_ptr<const void> hold (const juce::File& folder);

    /** Whether `entry` is a held folder or lies inside one: it stays as it is. */
    bool isInUse (const juce::File& entry) const;

    /** Whether a held folder lies below `folder`: removing or moving it whole
        would take a job's folder along; its other entries may go. */
    bool holdsFolderBelow (const juce::File& folder) const;

private:
    struct Held
    {
        std::mutex lock;
        std::map<juce::String, int> paths;  // full path → holds; guarded by lock
    };
    // Shared with the holds: a step still holding a folder when the
    // registry goes (freed after the lanes at shut-down) releases safely.
    const std::shared_ptr<Held> held = std::make_shared<Held>();

    JUCE_DECLARE_NON_COPYABLE (FoldersInUse)
};

} // namespace quorvalen
