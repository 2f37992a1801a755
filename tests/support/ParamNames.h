#pragma once

#include <gtest/gtest.h>
#include <string>

namespace quorvalen::test
{

/** Names each row of a parameterised table after its `name` field, so ctest
    lists "Suite/Test/RowName" rather than an index or the row's raw bytes.
    The names must be unique in the table and hold only letters, digits and
    underscores: GoogleTest refuses anything else when the suite registers.
    Use: INSTANTIATE_TEST_SUITE_P (Cases, Suite, testing::Values (...), test::rowName); */
struct RowName
{
    template <typename Row>
    std::string operator() (const testing::TestParamInfo<Row>& info) const
    {
        return std::string (info.param.name);
    }
};

inline constexpr RowName rowName {};

} // namespace quorvalen::test
