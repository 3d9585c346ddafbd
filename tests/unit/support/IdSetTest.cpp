#include "support/IdSet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace {

struct IdPattern {
    const char *name;
    std::uint32_t first;
    std::uint32_t step;
    std::size_t count;
};

// Pool ids are byte offsets: neighbours differ in their low bits only, aligned strings share
// them, and the largest ids sit just below the empty mark. Every pattern must read back exactly
// what went in, and the table must stay as small as its members, whatever the ids' values.
class IdSetPatterns : public testing::TestWithParam<IdPattern> {};

TEST_P(IdSetPatterns, HoldsExactlyItsMembersInATableSizedByTheirCount)
{
    const IdPattern &pattern = GetParam();
    IdSet set;
    std::set<std::uint32_t> members;
    for (std::size_t i = 0; i < pattern.count; ++i) {
        const auto id = static_cast<std::uint32_t>(pattern.first + i * pattern.step);
        EXPECT_EQ(set.insert(id), members.insert(id).second);
    }
    // A second insert of every member changes nothing.
    for (const std::uint32_t id : members)
        EXPECT_FALSE(set.insert(id));
    EXPECT_EQ(set.size(), members.size());
    EXPECT_LE(set.capacity(), std::max<std::size_t>(8, members.size() * 4));
    for (const std::uint32_t id : members)
        EXPECT_TRUE(set.contains(id)) << id;
    // The neighbours of every member that are not members themselves.
    for (const std::uint32_t id : members) {
        for (const std::uint32_t other : {id + 1, id - 1}) {
            if (other != IdSet::EMPTY && members.count(other) == 0) {
                EXPECT_FALSE(set.contains(other)) << other;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Patterns, IdSetPatterns,
                         testing::Values(IdPattern{"One", 0, 1, 1}, IdPattern{"Dense", 0, 1, 1000},
                                         IdPattern{"EightApart", 8, 8, 5000}, IdPattern{"PageApart", 4096, 4096, 700},
                                         IdPattern{"HighBitsOnly", 1U << 24, 1U << 24, 255},
                                         IdPattern{"BelowTheEmptyMark", 0xFFFFFF00U, 1, 255},
                                         IdPattern{"Repeated", 77, 0, 50}),
                         [](const testing::TestParamInfo<IdPattern> &param) { return param.param.name; });

TEST(IdSetTest, EmptySetAndReservedRoomAnswerNo)
{
    const IdSet none;
    EXPECT_FALSE(none.contains(0));
    EXPECT_TRUE(none.empty());
    IdSet reserved(30);
    EXPECT_FALSE(reserved.contains(0));
    EXPECT_GE(reserved.capacity(), 60U);
    EXPECT_TRUE(reserved.insert(0));
    EXPECT_TRUE(reserved.contains(0));
}

// Random ids against the standard set, across many growths.
TEST(IdSetTest, AgreesWithTheStandardSetOnRandomIds)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<std::uint32_t> ids(0, 25'000'000);
    IdSet set;
    std::set<std::uint32_t> members;
    for (int i = 0; i < 20000; ++i) {
        const std::uint32_t id = ids(random);
        ASSERT_EQ(set.insert(id), members.insert(id).second);
    }
    for (int i = 0; i < 20000; ++i) {
        const std::uint32_t id = ids(random);
        ASSERT_EQ(set.contains(id), members.count(id) == 1) << id;
    }
}

}  // namespace
