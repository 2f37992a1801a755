#pragma once

#include <juce_events/juce_events.h>
#include <vector>

namespace quorvalen
{
struct Request;

/** "LIBRARY_DELETE_ARTIFACTS" {paths}: deletes files the backend wrote into
    the project's artefact folders ("stems", "samples", "channels",
    "recordings", "scratches"; see projectWorkDir), and nothing else. A path
    counts as inside only when it is absolute and its real location (every
    symlink and ".." resolved; a symlink itself must point inside too) lies
    below one of those folders, compared component by component and letter
    case included, so "Samples" beside "samples" is never touched. Relative
    paths are skipped, others outside refused with a warning. The preview
    lets go of each file first. A per-run folder directly in a root (one stem
    separation) whose every entry the request names goes as a whole, with no
    link in it followed (removeEntryWithoutFollowing): what a symlink points
    to is neither removed nor changed; if that fails, the
    DeferredFolderPruner retries. No reply. Thread: message. */
void handleLibraryDeleteArtifacts (const Request& request);

/** Retries removing artefact folders whose removal failed while a request
    deleted their files (a file still held open elsewhere, say). A folder
    goes once its removal succeeds; it is kept, and forgotten, as soon as it
    holds an entry no request named, or after maxAttempts failures.
    Pending folders live only in memory. Thread: message. */
class DeferredFolderPruner final : private juce::Timer, private juce::DeletedAtShutdown
{
public:
    static constexpr int retryIntervalMs = 400;
    static constexpr int maxAttempts = 30;

    ~DeferredFolderPruner() override;

    /** Hands over a folder and the entry names inside it that requests asked
        to delete (case-sensitive). A folder already pending takes the new
        names and starts its attempts over. */
    void schedule (const juce::File& folder, const juce::StringArray& ownNames);
    bool isPending (const juce::File& folder) const;
    int getNumPending() const noexcept { return (int) pending.size(); }

    // The process's one pruner, made on first use and deleted when JUCE shuts down.
    JUCE_DECLARE_SINGLETON (DeferredFolderPruner, false)

private:
    DeferredFolderPruner() = default;
    void timerCallback() override;

    struct PendingFolder
    {
        juce::File folder;
        juce::StringArray ownNames;
        int attempts = 0;
    };

    std::vector<PendingFolder> pending;
};

} // namespace quorvalen
