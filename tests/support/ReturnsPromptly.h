#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace quorvalen::test
{

/** Runs `edit` and reports whether it returned within 100 ms: an edit on the
    message thread never waits for the audio or read-ahead thread to let go of
    what it holds. 100 ms is far above a publication without a wait (sanitised,
    on a loaded machine) and below the shortest wait such an edit ever made
    (the mixer's old 250 ms). */
inline testing::AssertionResult returnsPromptly (const char* what, const std::function<void()>& edit)
{
    constexpr auto deadline = std::chrono::milliseconds (100);
    const auto start = std::chrono::steady_clock::now();
    edit();
    const auto took = std::chrono::steady_clock::now() - start;
    if (took < deadline)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << what << " took "
                                       << std::chrono::duration_cast<std::chrono::milliseconds> (took).count()
                                       << " ms while another thread held on to what it changes";
}

} // namespace quorvalen::test
