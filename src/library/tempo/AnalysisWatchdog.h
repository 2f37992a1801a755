#pragma once

#include <chrono>
#include <functional>

namespace quorvalen
{

/** Says when one tempo analysis must give up: its time budget is spent, or the
    thread running it was asked to stop (the pool shutting down). Both are checked
    at the same points, so a shut-down never has to wait out a long stage.
    Copies share the start time; each analysis makes its own at entry.
    Thread: the analysing thread; the stop check is called there too. */
class AnalysisWatchdog
{
public:
    static constexpr double defaultBudgetSeconds = 120.0;

    explicit AnalysisWatchdog (std::function<bool()> stopCheck = {}, double budgetSecondsToUse = defaultBudgetSeconds)
        : start (std::chrono::steady_clock::now()), budgetSeconds (budgetSecondsToUse), stopRequested (std::move (stopCheck))
    {
    }

    /** Strictly more than the budget has passed since construction. */
    bool isBudgetSpent() const
    {
        const auto elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - start).count();
        return (double) elapsedNs / 1.0e9 > budgetSeconds;
    }

    bool isStopRequested() const { return stopRequested && stopRequested(); }

    /** True when the analysis must end now, for either reason. */
    bool operator()() const { return isStopRequested() || isBudgetSpent(); }

    double getBudgetSeconds() const noexcept { return budgetSeconds; }

private:
    std::chrono::steady_clock::time_point start;
    double budgetSeconds;
    std::function<bool()> stopRequested;
};

} // namespace quorvalen
