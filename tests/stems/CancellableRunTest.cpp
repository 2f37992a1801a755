/*
 * Checks which outcome runOrtCancellable gives for each mix of run result and cancel check. The
 * fake runs return an OrtStatus pointer, null meaning success, and the tests pin whether an
 * OrtError, a cancellation or the check's own exception comes out. The last two tests keep the run
 * busy until the check has been called from another thread.
 */
#include "stems/CancellableRun.h"

#include "stems/OnnxRuntime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace quorvalen
{
namespace
{
// Makes a real library status, so the code and the text pass through the same API as a genuine
// failure.
OrtStatus* failure (const char* text)
{
    return ortApi().CreateStatus (ORT_FAIL, text);
}

TEST (CancellableRun, WithoutACheckRethrowsTheLibrarysFailureAsItIs)
{
    try
    {
        // An empty check can never report a cancellation, so code and text must arrive unchanged.
        runOrtCancellable ({}, [] (OrtRunOptions*) { return failure ("Invalid input name: mix"); });
        FAIL();
    }
    catch (const OrtError& e)
    {
        EXPECT_STREQ (e.what(), "Invalid input name: mix");
        EXPECT_EQ (e.getCode(), ORT_FAIL);
    }
}

TEST (CancellableRun, AFailureWhileCancelledIsACancellationAndASuccessStaysOne)
{
    std::atomic<bool> cancel { false };
    const StemCancelCheck isCancelled = [&] { return cancel.load(); };
    EXPECT_NO_THROW (runOrtCancellable (isCancelled, [&] (OrtRunOptions*) {
        cancel = true;  // after the work, before the return
        return (OrtStatus*) nullptr;
    }));

    // The flag is still set from the run above, so this failure counts as the cancellation's doing
    // and its own text is replaced.
    try
    {
        runOrtCancellable (isCancelled, [] (OrtRunOptions*) { return failure ("shape mismatch"); });
        FAIL();
    }
    catch (const StemSeparationError& e)
    {
        EXPECT_EQ (e.getCode(), StemFailureCode::cancelled);
        EXPECT_STREQ (e.what(), "Cancelled");
    }

    // With the flag down, the very same failure is an ordinary library error again.
    cancel = false;
    EXPECT_THROW (runOrtCancellable (isCancelled, [] (OrtRunOptions*) { return failure ("shape mismatch"); }), OrtError);
}

TEST (CancellableRun, TheWatcherAsksTheCheckWhileTheRunLasts)
{
    // A run that lasts until the watcher has asked twice: the check is polled
    // from another thread while the run thread is inside the run.
    std::atomic<int> asked { 0 };
    const StemCancelCheck isCancelled = [&] { ++asked; return false; };
    const std::thread::id runThread = std::this_thread::get_id();
    std::atomic<bool> askedElsewhere { false };
    runOrtCancellable ([&] { askedElsewhere = std::this_thread::get_id() != runThread; return isCancelled(); },
                       [&] (OrtRunOptions*)
                       {
                           // The deadline turns a watcher that never asks into a failed
                           // expectation instead of a hung test.
                           const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
                           while (asked < 2 && std::chrono::steady_clock::now() < deadline)
                               std::this_thread::yield();
                           return (OrtStatus*) nullptr;
                       });
    EXPECT_GE (asked.load(), 2);
    EXPECT_TRUE (askedElsewhere);
}

TEST (CancellableRun, ACheckThatThrowsOnTheWatcherEndsTheRunWithItsException)
{
    // A check that throws off the run's thread must not end the process:
    // its exception is the run's failure, told on the run's thread.
    const std::thread::id runThread = std::this_thread::get_id();
    std::atomic<bool> thrown { false };
    const StemCancelCheck isCancelled = [&]
    {
        // Answering quietly here means the exception can only start on another thread.
        if (std::this_thread::get_id() == runThread)
            return false;
        thrown = true;
        throw std::runtime_error ("the job registry is gone");
    };
    try
    {
        runOrtCancellable (isCancelled, [&] (OrtRunOptions*)
                           {
                               const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
                               while (! thrown && std::chrono::steady_clock::now() < deadline)
                                   std::this_thread::yield();
                               // The run itself succeeds, so the exception caught below can only
                               // be the check's.
                               return (OrtStatus*) nullptr;
                           });
        FAIL();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ (e.what(), "the job registry is gone");
    }
}
} // namespace
} // namespace quorvalen
