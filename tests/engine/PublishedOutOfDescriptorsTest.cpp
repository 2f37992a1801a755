// Publication in a process that has used up its file descriptors (a backend
// with too many clients, files or sockets open): what a publication replaced
// and the actions retired with it must still be freed and run, and nothing
// about the freeing may need a descriptor. Each case runs in a child process
// whose descriptor limit is lowered to the lowest free descriptor, so every
// open, pipe or socket there fails with EMFILE.
#include "engine/Published.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace quorvalen
{
namespace
{
/** Published and freed by no other case: the child meets its type here first. */
struct FirstOfItsKind
{
    explicit FirstOfItsKind (int& destroyedCount) : destroyed (destroyedCount) {}
    ~FirstOfItsKind() { ++destroyed; }
    int& destroyed;
};

/** Leaves no descriptor free: the soft limit becomes the lowest free one. */
bool useUpDescriptors()
{
    const int lowestFree = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowestFree < 0)
        return false;
    ::close (lowestFree);

    rlimit limit {};
    if (::getrlimit (RLIMIT_NOFILE, &limit) != 0)
        return false;
    limit.rlim_cur = (rlim_t) lowestFree;
    if (::setrlimit (RLIMIT_NOFILE, &limit) != 0)
        return false;

    int spare[2];
    return ::pipe (spare) != 0;  // fails: the limit holds
}

enum ChildExit
{
    freedAndRan = 0,
    descriptorsLeft = 10,
    notFreed = 11
};

TEST (PublishedOutOfDescriptors, FreesWhatAPublicationReplacedAndRunsRetiredActions)
{
    EXPECT_EXIT (
        {
            if (! useUpDescriptors())
                std::_Exit (descriptorsLeft);

            int destroyed = 0;
            bool actionRan = false;
            {
                Published<FirstOfItsKind> published;
                published.publish (std::make_unique<FirstOfItsKind> (destroyed));
                published.publish (std::make_unique<FirstOfItsKind> (destroyed));  // retires the first
                published.retireAction ([&actionRan] { actionRan = true; });
                published.collect();  // no block runs: frees the first and runs the action

                if (destroyed != 1 || ! actionRan || published.getPendingCount() != 0)
                    std::_Exit (notFreed);
            }
            std::_Exit (destroyed == 2 ? freedAndRan : notFreed);
        },
        testing::ExitedWithCode (freedAndRan), "");
}

} // namespace
} // namespace quorvalen
