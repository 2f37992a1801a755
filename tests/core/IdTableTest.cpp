#include "core/IdTable.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace quorvalen
{
namespace
{
/** A fresh text for the id each time: a look-up must not depend on sharing it. */
juce::String trackId (int number)
{
    return juce::String ("t-") + juce::String (number);
}

/** Every id the oracle holds is found with its value, and none of the others. */
void expectSameAs (const IdTable<int>& table, const std::map<int, int>& oracle, int idRange)
{
    ASSERT_EQ (table.size(), oracle.size());
    for (int number = 0; number < idRange; ++number)
    {
        const auto* value = table.find (trackId (number));
        const auto held = oracle.find (number);
        if (held == oracle.end())
            ASSERT_EQ (value, nullptr) << "t-" << number << " was never added or was removed";
        else
            ASSERT_TRUE (value != nullptr && *value == held->second) << "t-" << number;
    }
}

// Removals from a crowded table: each shifts the slots behind it back, and
// a shift that broke a run (or wrapped wrongly round the end of the array)
// would lose an id that is still held. A few hundred ids in a range of a few
// hundred more, added and removed at random, walk through the table's
// growth from its first size and through runs that wrap.
TEST (IdTable, HoldsWhatAnOrderedMapHoldsThroughRandomAddsAndRemovals)
{
    constexpr int idRange = 600;
    std::mt19937 random (43);
    std::uniform_int_distribution<int> pickId (0, idRange - 1);
    IdTable<int> table;
    std::map<int, int> oracle;
    for (int step = 0; step < 6000; ++step)
    {
        const auto number = pickId (random);
        if (random() % 3 == 0)
        {
            EXPECT_EQ (table.erase (trackId (number)), oracle.erase (number) == 1) << "step " << step;
        }
        else
        {
            const auto [value, isNew] = table.tryEmplace (trackId (number));
            EXPECT_EQ (isNew, oracle.count (number) == 0) << "step " << step;
            EXPECT_EQ (*value, isNew ? 0 : oracle[number]) << "a new id starts from a default value";
            *value = step;
            oracle[number] = step;
        }
        if (step % 500 == 0)
            expectSameAs (table, oracle, idRange);
    }
    expectSameAs (table, oracle, idRange);

    for (int number = 0; number < idRange; ++number)
        table.erase (trackId (number));
    EXPECT_EQ (table.size(), 0u);
    EXPECT_EQ (table.find (trackId (1)), nullptr);
}

TEST (IdTable, AnEmptyIdIsAnIdLikeAnyOther)
{
    IdTable<int> table;
    EXPECT_EQ (table.find ({}), nullptr);
    EXPECT_FALSE (table.erase ({}));
    *table.tryEmplace ({}).first = 7;
    *table.tryEmplace ("e").first = 8;
    ASSERT_NE (table.find (""), nullptr);
    EXPECT_EQ (*table.find (""), 7);
    EXPECT_TRUE (table.erase (""));
    EXPECT_EQ (table.find (""), nullptr);
    EXPECT_EQ (*table.find ("e"), 8);
}

} // namespace
} // namespace quorvalen
