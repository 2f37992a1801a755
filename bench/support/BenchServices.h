#pragma once

// What a request reaches, in this process: the objects the app builds for its
// handlers (no device opened, no bridge), with their caches in a folder of
// their own. Requests take the backend's own route table and dispatcher and
// answer through the Replies the caller gives.

#include "app/Dispatcher.h"
#include "app/RouteTable.h"
#include "core/Replies.h"
#include "core/ThreadJoins.h"
#include "support/BackendOwners.h"

namespace quorvalen::bench
{

/** The Replies given to dispatch must outlive this object: pool jobs answer
    through it until the pool has ended, and the pool ends before the owners
    its jobs reach. */
struct BenchServices : test::BackendOwners
{
    explicit BenchServices (const juce::String& folderPrefix) : BackendOwners (folderPrefix, pool) {}

    void dispatch (const juce::String& type, const juce::var& payload, Replies& replies)
    {
        dispatchRequest (backendRoutes(), Request { type, payload, services, replies });
    }

    JoiningThreadPool pool { 4 };  // as many threads as the backend's
};

} // namespace quorvalen::bench
