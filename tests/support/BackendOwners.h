#pragma once

#include "app/BackendOwners.h"
#include "support/TemporaryFolder.h"

#include <juce_events/juce_events.h>

namespace quorvalen::test
{

/** What the owners stand on in a test: JUCE, and a folder of their own for
    the caches, removed once the owners are gone. */
struct OwnersGround
{
    explicit OwnersGround (const juce::String& folderPrefix) : folder (makeTemporaryFolder (folderPrefix)) {}
    ~OwnersGround() { folder.deleteRecursively(); }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    juce::File folder;
    LongJobs longJobs { LongJobLaneSizes {} };

    JUCE_DECLARE_NON_COPYABLE (OwnersGround)
};

/** The owners the app builds for its request handlers, built and wired by
    the app's own constructor, in this process: no device opened, no bridge,
    the caches in a folder of their own. The pool is the holder's, so that the
    holder decides what its jobs end before (whatever they answer through
    must outlive them); the clip player and the preview, like the handlers,
    hand it jobs that never reach an owner that has gone. */
struct BackendOwners : OwnersGround, quorvalen::BackendOwners
{
    BackendOwners (const juce::String& folderPrefix, juce::ThreadPool& poolToUse)
        : OwnersGround (folderPrefix), quorvalen::BackendOwners (poolToUse, OwnersGround::longJobs, folder)
    {
    }

    // Long jobs report to the owners, so they end before the owners go.
    ~BackendOwners() { OwnersGround::longJobs.stopAll(); }
};

} // namespace quorvalen::test
