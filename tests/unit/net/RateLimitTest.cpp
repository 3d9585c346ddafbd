#include "net/RateLimit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = RateLimit::Clock;

// A clock that moves only when a transfer waits (or the test lets time pass), so that every
// wait the budget asks for can be checked exactly.
struct FakeTime {
    Clock::time_point now = Clock::time_point() + 1000s;
    std::vector<Clock::duration> waits;

    RateLimit limit(std::uint64_t rate)
    {
        return RateLimit(
            rate, [this] { return now; },
            [this](Clock::time_point until) {
                waits.push_back(until - now);
                if (until > now)
                    now = until;
            });
    }
};

}  // namespace

TEST(RateLimit, BlocksAreAFiftiethOfASecondWithinBounds)
{
    FakeTime time;
    EXPECT_EQ(time.limit(1000000).blockSize(), 20000U);
    EXPECT_EQ(time.limit(100).blockSize(), 1024U);
    EXPECT_EQ(time.limit(1000000000).blockSize(), 256U * 1024);
}

TEST(RateLimit, EachTakePaysForItsBytesAndIdleTimeEarnsNothing)
{
    FakeTime time;
    RateLimit limit = time.limit(1000);
    limit.take(500);
    limit.take(1500);
    EXPECT_EQ(time.waits, (std::vector<Clock::duration>{500ms, 1500ms}));
    EXPECT_EQ(time.now, Clock::time_point() + 1002s);
    // Ten idle seconds give no credit: the next bytes cost their full time again.
    time.now += 10s;
    limit.take(250);
    EXPECT_EQ(time.waits.back(), 250ms);
    limit.take(0);
    EXPECT_EQ(time.waits.size(), 3U);
}

// Two transfers drawing from one budget share the rate: the second one's bytes are due after
// the first one's, however the two interleave.
TEST(RateLimit, TransfersSharingTheBudgetShareTheRate)
{
    Clock::time_point now = Clock::time_point() + 1000s;
    std::vector<Clock::time_point> dues;
    RateLimit limit(
        1000, [&now] { return now; }, [&dues](Clock::time_point until) { dues.push_back(until); });
    // Both read a block at the same moment, neither has waited yet.
    limit.take(1000);
    limit.take(1000);
    limit.take(500);
    ASSERT_EQ(dues.size(), 3U);
    EXPECT_EQ(dues[0], now + 1s);
    EXPECT_EQ(dues[1], now + 2s);
    EXPECT_EQ(dues[2], now + 2500ms);
}
