#include "net/RetryBackoff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

// The waits handed out when each attempt fails at once (the clock moves by the waits only),
// with the random draw fixed.
std::vector<std::int64_t> waits(int totalSeconds, double draw, std::int64_t attemptMs = 0)
{
    std::int64_t now = 1000;
    RetryBackoff backoff(
        totalSeconds, [&now] { return now; }, [draw] { return draw; });
    std::vector<std::int64_t> handed;
    while (const std::optional<std::int64_t> wait = backoff.nextWait()) {
        handed.push_back(*wait);
        now += *wait + attemptMs;
        if (handed.size() > 100)
            break;
    }
    return handed;
}

TEST(RetryBackoff, WaitsGrowWithJitterAndEndWithinTheTotal)
{
    struct Case {
        int total;
        double draw;
        std::int64_t attemptMs;
        std::vector<std::int64_t> expected;
    };
    const Case cases[] = {
        // no time: the two retries at once
        {0, 0.5, 0, {0, 0}},
        // the lower and upper end of each step's half: 250-500, 500-1000, 1000-2000, ...
        {5, 0.0, 0, {250, 500, 1000, 2000, 1250}},
        {5, 0.999, 0, {499, 999, 1999, 1503}},
        // the steps stop doubling at 16 s; the last wait takes what is left
        {60, 0.0, 0, {250, 500, 1000, 2000, 4000, 8000, 8000, 8000, 8000, 8000, 8000, 4250}},
        // attempts that take time themselves count against the total too
        {3, 0.0, 1000, {250, 500, 250}},
        // attempts longer than the total still get the two retries, without a wait
        {1, 0.0, 5000, {250, 0}},
    };
    for (const Case &c : cases) {
        const std::vector<std::int64_t> handed = waits(c.total, c.draw, c.attemptMs);
        EXPECT_EQ(handed, c.expected) << c.total << " s, draw " << c.draw << ", attempts " << c.attemptMs << " ms";
        // Invariant: the waits end no later than the total after the first failure.
        std::int64_t waited = 0;
        for (std::int64_t wait : handed)
            waited += wait + c.attemptMs;
        if (c.attemptMs == 0) {
            EXPECT_LE(waited, std::int64_t{c.total} * 1000);
        }
    }
}

}  // namespace
