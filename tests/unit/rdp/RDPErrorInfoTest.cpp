// The error information table: every code of the standard's list, nothing else.
#include <gtest/gtest.h>

#include <string>

#include "session/rdp/RDPErrorInfo.h"

namespace ql::rdp {
namespace {

// Checks the error table from both sides: each code in the listed ranges must have a row with a
// prefixed name and a real description, while codes in the gaps and past the end must yield null.
// A separate test covers which codes count as a normal end of session.
TEST(RDPErrorInfo, TheTableHoldsTheStandardsCodes) {
    const std::pair<uint32_t, uint32_t> ranges[] = {{0, 7},       {9, 11},      {256, 266},   {4297, 4299}, {4301, 4309},
                                                    {4314, 4323}, {4325, 4325}, {4327, 4330}, {4332, 4333}, {4335, 4336},
                                                    {4339, 4344}, {4369, 4390}, {4393, 4395}, {4397, 4398}, {4497, 4501}};
    size_t count = 0;
    for (auto [from, to] : ranges)
        for (uint32_t c = from; c <= to; ++c, ++count) {
            const ErrorInfoRow* row = errorInfoRow(c);
            ASSERT_NE(row, nullptr) << c;
            EXPECT_EQ(row->code, c);
            EXPECT_EQ(std::string(row->name).rfind("ERRINFO_", 0), 0u) << c;
            EXPECT_GT(std::string(row->description).size(), 10u) << c;
        }
    // The inclusive ranges add up to 91 (8 + 3 + 11 and so on), so an equal row count leaves no
    // room for rows outside them.
    EXPECT_EQ(count, 91u);
    EXPECT_EQ(errorInfoRowCount(), 91u);
    for (uint32_t c : {8u, 12u, 131u, 255u, 267u, 4300u, 4326u, 4502u, 0xFFFFFFFFu}) EXPECT_EQ(errorInfoRow(c), nullptr) << c;
    EXPECT_STREQ(errorInfoRow(3)->description, "The idle session limit timer on the server has elapsed.");
    EXPECT_STREQ(errorInfoRow(3)->name, "ERRINFO_IDLE_TIMEOUT");
}

TEST(RDPErrorInfo, NormalEndsAreNoneDisconnectsAndLogOffs) {
    // Code 12 has no row in the table yet is a normal end, so this answer cannot depend on finding
    // a row.
    for (uint32_t c : {0u, 1u, 2u, 12u}) EXPECT_TRUE(errorInfoIsNormalEnd(c)) << c;
    for (uint32_t c : {3u, 5u, 11u, 131u, 4497u}) EXPECT_FALSE(errorInfoIsNormalEnd(c)) << c;
}

}  // namespace
}  // namespace ql::rdp
