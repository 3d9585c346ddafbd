/*
 * Checks EVR in three ways: parsing from text, comparison and printing. Parse cases look at the
 * fields, the printed form and the exact log records together, because bad input is logged and
 * still yields a usable value. Compare cases run both ways round and look only at the sign.
 */
#include "package/EVR.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct ParseCase {
    const char *text;
    int epoch;
    const char *version;
    const char *release;
    const char *printed;
    // In the order they are logged, and empty for input that must parse silently. For "x:" the
    // epoch error comes before the one for the missing version.
    std::vector<std::string> records;
};

void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << '"' << c.text << '"';
}

// The first colon ends the epoch and the first dash after it starts the release: "1:2:3-4" gives
// 1, "2:3" and "4", and "1.0-beta-3" has release "beta-3". A bad epoch keeps its leading digits,
// so "1x:2" is logged and has epoch 1, while "a:1.0-1" falls back to 0.
class EVRParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(EVRParse, FieldsTextAndRecords)
{
    const ParseCase &c = GetParam();
    // Must exist before parse is called, or the records would be missed.
    LogCapture log;
    EVR evr = EVR::parse(c.text);
    EXPECT_EQ(evr.m_iEpoch, c.epoch);
    EXPECT_EQ(evr.m_sVersion.str(), c.version);
    EXPECT_EQ(evr.m_sRelease.str(), c.release);
    // Not always the input: "2:" keeps epoch 2 in its field but prints as nothing.
    EXPECT_EQ(evr.toString(), c.printed);
    EXPECT_EQ(log.records(), c.records);
}

const std::string EPOCH_ERROR = "ERROR: failed parsing epoch from EVR string";
const std::string NO_VR_ERROR = "ERROR: EVR string has no version release";
const std::string RELEASE_ERROR = "ERROR: empty release in EVR string";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, EVRParse,
    ::testing::Values(
        ParseCase{"1.8.2", 0, "1.8.2", "", "0:1.8.2", {}},
        ParseCase{"3:1.2-4", 3, "1.2", "4", "3:1.2-4", {}},
        ParseCase{"1.0-beta-3", 0, "1.0", "beta-3", "0:1.0-beta-3", {}},
        ParseCase{"a:1.0-1", 0, "1.0", "1", "0:1.0-1", {EPOCH_ERROR}},
        ParseCase{"1x:2", 1, "2", "", "1:2", {EPOCH_ERROR}},
        ParseCase{"-1:2.0", -1, "2.0", "", "-1:2.0", {}},
        ParseCase{" +7:2.0", 7, "2.0", "", "7:2.0", {}},
        ParseCase{"2:", 2, "", "", "", {NO_VR_ERROR}},
        ParseCase{"", 0, "", "", "", {NO_VR_ERROR}},
        ParseCase{"x:", 0, "", "", "", {EPOCH_ERROR, NO_VR_ERROR}},
        ParseCase{"1.0-", 0, "1.0", "", "0:1.0", {RELEASE_ERROR}},
        ParseCase{"4:1.0-", 4, "1.0", "", "4:1.0", {RELEASE_ERROR}},
        ParseCase{"-5", 0, "", "5", "", {}},
        ParseCase{"1:2:3-4", 1, "2:3", "4", "1:2:3-4", {}},
        // An epoch beyond 32 bits is held at the largest value, as strtol does on the device.
        ParseCase{"99999999999:1", 2147483647, "1", "", "2147483647:1", {}}));
// clang-format on

struct CompareCase {
    EVR a;
    EVR b;
    // Result for a against b: -1, 0 or 1.
    int expected;  // sign
};

void PrintTo(const CompareCase &c, std::ostream *os)
{
    *os << c.a.toString() << " vs " << c.b.toString();
}

// Digits compare as numbers, so 1.10 is above 1.9 (10 against 9), 1.01 equals 1.1, and release 2
// is below 10.
class EVRCompare : public ::testing::TestWithParam<CompareCase> {};

// Reduces a result to -1, 0 or 1, so the tests do not depend on its size.
int sign(int v)
{
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

TEST_P(EVRCompare, SignBothWays)
{
    const CompareCase &c = GetParam();
    EXPECT_EQ(sign(EVR::compare(c.a, c.b)), c.expected) << c.a.toString() << " vs " << c.b.toString();
    // Swapping the sides must negate the sign, and equal pairs must stay at 0.
    EXPECT_EQ(sign(EVR::compare(c.b, c.a)), -c.expected) << c.b.toString() << " vs " << c.a.toString();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, EVRCompare,
    ::testing::Values(
        // The epoch decides before the version.
        CompareCase{EVR(1, "0.1"), EVR(0, "9.9"), 1},
        CompareCase{EVR(-1, "5"), EVR(0, "1"), -1},
        // A missing release is the empty string for rpmvercmp.
        CompareCase{EVR(0, "1.0"), EVR(0, "1.0", "1"), -1},
        CompareCase{EVR(0, "1.0", "1"), EVR(0, "1.0", "1"), 0},
        CompareCase{EVR(0, "1.0"), EVR(0, "1.0"), 0},
        // rpmvercmp, not text order: numeric segments, leading zeros, tilde, letters.
        CompareCase{EVR(0, "1.10"), EVR(0, "1.9"), 1},
        CompareCase{EVR(0, "1.01"), EVR(0, "1.1"), 0},
        CompareCase{EVR(0, "1.0~rc1"), EVR(0, "1.0"), -1},
        CompareCase{EVR(0, "1.0a"), EVR(0, "1.0"), 1},
        CompareCase{EVR(0, "1.0", "2"), EVR(0, "1.0", "10"), -1},
        // The version decides before the release.
        CompareCase{EVR(0, "2.0", "1"), EVR(0, "1.0", "9"), 1}));
// clang-format on

TEST(EVRText, EmptyVersionPrintsNothingWhateverTheEpoch)
{
    // Without a version neither the epoch 5 nor the release 3 is printed.
    EXPECT_EQ(EVR(5, "", "3").toString(), "");
    EXPECT_EQ(EVR(2, "1.0", "3").toString(), "2:1.0-3");
    EXPECT_EQ(EVR().toString(), "");
}

}  // namespace
