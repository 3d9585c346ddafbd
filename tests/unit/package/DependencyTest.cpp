/*
 * Fixes the rules for dependency entries, each made of a name, a version and comparison flags. The
 * first tests cover the printed text, and a parameterised table covers whether two version ranges
 * can be met by one version. The rest concern the strict order given by compare and the sorted set
 * without duplicates that rests on it. The set's lookups and its idea of equality follow that
 * order and not the overlap of ranges.
 */
#include "package/Dependency.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Without an evr the entry gets a default EVR, which means no version, and such an entry overlaps
// every range of the same name.
Dependency dep(const char *name, int flags = 0, const char *evr = nullptr)
{
    return Dependency(name, evr ? EVR::parse(evr) : EVR(), flags);
}

constexpr int EQ = SENSE_EQUAL;
constexpr int LT = SENSE_LESS;
constexpr int GT = SENSE_GREATER;
// The flags are bits that combine: 2 for less and 8 for equal give 10, and 4 for greater with 8
// gives 12. The numbers in the tests below are these sums.
constexpr int LE = SENSE_LESS | SENSE_EQUAL;
constexpr int GE = SENSE_GREATER | SENSE_EQUAL;

TEST(DependencyText, SenseTexts)
{
    // Only the five meaningful sums have a text; less with greater (6) and all three bits (14) do
    // not. The value -8 has the bit for equal set as well, so masking the flags first would
    // wrongly print "=".
    const std::vector<std::pair<int, const char *>> table = {{8, "="}, {2, "<"}, {4, ">"},  {10, "<="}, {12, ">="},
                                                             {0, "?"}, {6, "?"}, {14, "?"}, {1, "?"},   {-8, "?"}};
    for (const auto &[flags, text] : table)
        EXPECT_STREQ(Dependency::senseText(flags), text) << flags;
}

TEST(DependencyText, PrintedForms)
{
    // An epoch that was not given prints as 0. A version whose flags name no usable comparison
    // still prints, with "?" in place of the operator.
    const std::vector<std::pair<Dependency, const char *>> table = {
        {dep("foo"), "foo"},
        {dep("foo", GE, "1.2-3"), "foo >= 0:1.2-3"},
        {dep("foo", 6, "1.0"), "foo ? 0:1.0"},
        {dep("foo", 0, "2:1.0"), "foo ? 2:1.0"},
        // A range without a version has nothing to print but the name.
        {Dependency("foo", EVR(3, ""), GE), "foo"},
        {dep("/bin/sh"), "/bin/sh"},
    };
    for (const auto &[d, text] : table)
        EXPECT_EQ(d.toString(), text);
}

// One row of the overlap table. The expected answer holds for both directions, so a pair is listed
// only once.
struct OverlapCase {
    Dependency a;
    Dependency b;
    bool expected;
};

// googletest finds this function through the namespace of its argument and uses it to describe the
// parameter; otherwise it would fall back to dumping the bytes of the object.
void PrintTo(const OverlapCase &c, std::ostream *os)
{
    *os << c.a.toString() << " with " << c.b.toString();
}

class DependencyOverlap : public ::testing::TestWithParam<OverlapCase> {};

// Overlap has to be symmetric. For "= 1.2-3" against "> 1.2" the release is ignored because one
// side has none, so the versions count as equal and neither order may report an overlap. Two
// ranges open in the same direction, such as "< 2.0" and "< 3.0", always share some version.
TEST_P(DependencyOverlap, SameAnswerBothWays)
{
    const OverlapCase &c = GetParam();
    EXPECT_EQ(c.a.overlaps(c.b), c.expected) << c.a.toString() << " / " << c.b.toString();
    EXPECT_EQ(c.b.overlaps(c.a), c.expected) << c.b.toString() << " / " << c.a.toString();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, DependencyOverlap,
    ::testing::Values(
        // A requirement without release does not look at releases.
        OverlapCase{dep("foo", EQ, "1.2-3"), dep("foo", GE, "1.2"), true},
        OverlapCase{dep("foo", EQ, "1.2-3"), dep("foo", GT, "1.2"), false},
        OverlapCase{dep("foo", EQ, "1.2-3"), dep("foo", LT, "1.2"), false},
        // Both releases present: they are compared.
        OverlapCase{dep("foo", EQ, "1.0-1"), dep("foo", EQ, "1.0-2"), false},
        OverlapCase{dep("foo", EQ, "1.0-1"), dep("foo", LT, "1.0-2"), true},
        OverlapCase{dep("foo", EQ, "1.0-1"), dep("foo", EQ, "1.0"), true},
        // The epoch decides before the version; an entry without epoch has epoch 0.
        OverlapCase{dep("foo", EQ, "1:1.0"), dep("foo", GE, "2.0"), true},
        OverlapCase{dep("foo", EQ, "1:1.0"), dep("foo", LE, "2.0"), false},
        OverlapCase{dep("foo", EQ, "9.0"), dep("foo", LT, "1:1.0"), true},
        // Unversioned entries match every version of the name.
        OverlapCase{dep("foo"), dep("foo", GE, "5.0"), true},
        OverlapCase{dep("foo"), dep("foo", LT, "0.1"), true},
        OverlapCase{dep("foo", 0, "1.0"), dep("foo", EQ, "2.0"), true},
        OverlapCase{Dependency("foo", EVR(), GE), dep("foo", LT, "1.0"), true},
        // Ranges against ranges.
        OverlapCase{dep("foo", LT, "2.0"), dep("foo", GT, "3.0"), false},
        OverlapCase{dep("foo", LT, "2.0"), dep("foo", LT, "3.0"), true},
        OverlapCase{dep("foo", GT, "2.0"), dep("foo", GT, "3.0"), true},
        OverlapCase{dep("foo", GE, "1.0"), dep("foo", LE, "1.0"), true},
        OverlapCase{dep("foo", GT, "1.0"), dep("foo", LT, "1.0"), false},
        OverlapCase{dep("foo", GT, "1.0"), dep("foo", GE, "1.0"), true},
        OverlapCase{dep("foo", EQ, "2.0"), dep("foo", LT, "2.0"), false},
        OverlapCase{dep("foo", EQ, "1.0"), dep("foo", LE, "2.0"), true},
        OverlapCase{dep("foo", EQ, "3.0"), dep("foo", LE, "2.0"), false},
        OverlapCase{dep("foo", EQ, "1.10"), dep("foo", GT, "1.9"), true},
        OverlapCase{dep("foo", EQ, "1.0"), dep("foo", EQ, "1.0"), true},
        // Names must match, whatever the versions.
        OverlapCase{dep("foo", EQ, "1.0"), dep("bar", EQ, "1.0"), false},
        OverlapCase{dep("foo"), dep("bar"), false},
        OverlapCase{dep("foo"), dep("foo.so"), false}));
// clang-format on

// The names a byte-wise unsigned order puts in this sequence; a signed or
// locale-aware comparison would not.
const std::vector<std::string> NAME_ORDER = {"B", "a", "ab", "b", "z", "\xc3\xa4", "\xff"};

TEST(DependencyOrder, NamesThenVersionsThenFlags)
{
    std::vector<Dependency> expected;
    for (const std::string &name : NAME_ORDER)
        expected.push_back(dep(name.c_str()));
    // These follow the entry named "\xff" without a version, which sorts before all versions of
    // that name. Then 1.9 comes before 1.10 as numbers compare by value, epoch 1 beats both, a
    // missing release comes before release 1, and equal versions are ordered by flags 2, 8, 12.
    expected.push_back(dep("\xff", EQ, "1.9"));
    expected.push_back(dep("\xff", EQ, "1.10"));
    expected.push_back(dep("\xff", EQ, "1:0.1"));
    expected.push_back(dep("\xff", 2, "1:0.1-1"));
    expected.push_back(dep("\xff", 8, "1:0.1-1"));
    expected.push_back(dep("\xff", 12, "1:0.1-1"));
    // Neighbours are compared in both directions, so a compare that returns 0 or the same sign
    // both ways is noticed.
    for (std::size_t i = 0; i + 1 < expected.size(); ++i) {
        EXPECT_LT(Dependency::compare(expected[i], expected[i + 1]), 0) << i;
        EXPECT_GT(Dependency::compare(expected[i + 1], expected[i]), 0) << i;
    }

    DependencySet one;
    // Going backwards, each new entry belongs in front of all those already in the set, so
    // appending at the end would give the wrong order.
    for (auto it = expected.rbegin(); it != expected.rend(); ++it)
        EXPECT_TRUE(one.insert(*it));
    EXPECT_EQ(one.entries(), expected);

    // Fifteen elements for thirteen entries: numbers 0 and 12 occur twice. assign has to sort them
    // and drop the repeats to arrive at the same list.
    std::vector<Dependency> shuffled = {expected[5], expected[0],  expected[12], expected[3], expected[7],
                                        expected[1], expected[12], expected[9],  expected[2], expected[11],
                                        expected[4], expected[6],  expected[10], expected[8], expected[0]};
    DependencySet bulk;
    bulk.assign(shuffled);
    EXPECT_EQ(bulk.entries(), expected);
}

TEST(DependencySetTest, DuplicatesAndFlags)
{
    DependencySet set;
    EXPECT_TRUE(set.insert(dep("foo", GE, "1.0")));
    EXPECT_FALSE(set.insert(dep("foo", GE, "1.0")));
    EXPECT_EQ(set.size(), 1u);
    EXPECT_TRUE(set.insert(dep("foo", EQ, "1.0")));
    ASSERT_EQ(set.size(), 2u);
    // The entry added second comes first, because name and version are equal and flags 8 sort
    // before 12.
    EXPECT_EQ(set[0].m_iFlags, 8);
    EXPECT_EQ(set[1].m_iFlags, 12);
    // Equal in the version order counts as the same entry, also between two sets.
    EXPECT_FALSE(set.insert(dep("foo", EQ, "1.00")));
    // Equality of sets uses the same order as insert, so 1.00 matches 1.0, and the order in which
    // the entries are listed does not matter.
    EXPECT_EQ(set, (DependencySet{dep("foo", GE, "1.00"), dep("foo", EQ, "1.0")}));
    EXPECT_NE(set, (DependencySet{dep("foo", GE, "1.0")}));
}

TEST(DependencySetTest, LookupsAndRemoval)
{
    // Sorted, the entries are bar, fo, foo >= 1.0, foo < 2.0 and foobar. The names next to foo
    // check that equalRange takes whole names and not prefixes.
    DependencySet set{dep("bar"), dep("foo", LT, "2.0"), dep("foo", GE, "1.0"), dep("foobar"), dep("fo")};
    auto range = set.equalRange("foo");
    ASSERT_EQ(range.second - range.first, 2);
    EXPECT_EQ(range.first->toString(), "foo >= 0:1.0");
    EXPECT_EQ((range.first + 1)->toString(), "foo < 0:2.0");
    auto none = set.equalRange("fooo");
    EXPECT_EQ(none.first, none.second);

    // The probe sorts between versions 1.0 and 2.0, so the first entry not below it is the one
    // with 2.0.
    EXPECT_EQ(set.lowerBound(dep("foo", EQ, "1.5"))->toString(), "foo < 0:2.0");
    EXPECT_TRUE(set.contains(dep("foo", GE, "1.0")));
    // contains looks for the entry itself: ">= 1.1" is absent although the range ">= 1.0" overlaps
    // it.
    EXPECT_FALSE(set.contains(dep("foo", GE, "1.1")));
    EXPECT_TRUE(set.erase(dep("foo", GE, "1.0")));
    EXPECT_FALSE(set.erase(dep("foo", GE, "1.0")));
    // One foo entry is already erased, so the prefix matches the remaining "foo < 2.0" and foobar;
    // "fo" is too short and stays.
    EXPECT_EQ(set.eraseIf([](const Dependency &d) { return d.m_sName.view().starts_with("foo"); }), 2u);
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0].toString(), "bar");
    EXPECT_EQ(set[1].toString(), "fo");
}

}  // namespace
