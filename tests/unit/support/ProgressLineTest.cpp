/*
 * Table-driven checks of the one-line download progress text. Each row supplies a name, byte
 * counts, elapsed time and terminal width, and the exact line expected back. Rows become
 * separately named tests, so a failure points at its case.
 */
#include "support/ProgressLine.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TextCase {
    // Becomes the test name suffix, so it must be unique and use only letters, digits and
    // underscores.
    const char *label;
    const char *name;
    std::int64_t done;
    // -1 stands for an unknown size, which drops the percentage and the time left.
    std::int64_t total;
    std::int64_t elapsedMs;
    // Columns available; the narrow rows expect 49 characters for 50 and 11 for 12.
    unsigned width;
    const char *expected;
};

// clang-format off
const TextCase TEXT_CASES[] = {
    {"known_total", "a.rpm", 512LL * 1024, 2LL * 1024 * 1024, 2000, 80, "a.rpm   25%  512.0 KiB of 2.0 MiB  256.0 KiB/s  0:06 left"},
    {"unknown_total", "repomd.xml", 1500, -1, 1000, 80, "repomd.xml  1.5 KiB  1.5 KiB/s"},
    {"nothing_yet", "a.rpm", 0, 100, 0, 80, "a.rpm    0%  0 B of 100 B"},
    {"done", "a.rpm", 100, 100, 1000, 80, "a.rpm  100%  100 B of 100 B  100 B/s  0:00 left"},
    // more than the announced size: no percent beyond it
    {"beyond_total", "a.rpm", 300, 100, 1000, 80, "a.rpm  300 B  300 B/s"},
    {"minutes_left", "big.rpm", 1024LL * 1024, 101LL * 1024 * 1024, 10000, 80,
     "big.rpm    0%  1.0 MiB of 101.0 MiB  102.4 KiB/s  16:40 left"},
    // a narrow terminal cuts the name, never the numbers
    {"narrow", "a-very-long-package-name-1.0-1.armv7hl.rpm", 50, 100, 1000, 50,
     "a-very...   50%  50 B of 100 B  50 B/s  0:01 left"},
    {"very_narrow", "a.rpm", 50, 100, 1000, 12, "a.rpm   50%"},
};
// clang-format on

class ProgressText : public ::testing::TestWithParam<TextCase> {};

}  // namespace

TEST_P(ProgressText, Text)
{
    const TextCase &c = GetParam();
    EXPECT_EQ(progressText(c.name, c.done, c.total, c.elapsedMs, c.width), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgressText, ::testing::ValuesIn(TEXT_CASES),
                         [](const ::testing::TestParamInfo<TextCase> &param) {
                             return std::string(param.param.label);
                         });
