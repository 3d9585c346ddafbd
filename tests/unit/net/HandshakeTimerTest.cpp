#include "net/HandshakeTimer.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

itimerval pending()
{
    itimerval value{};
    getitimer(ITIMER_REAL, &value);
    return value;
}

TEST(HandshakeTimer, ArmedTimerInterruptsABlockedReadAndDisarmingStopsIt)
{
    ASSERT_TRUE(HandshakeTimer::installHandler());
    ASSERT_TRUE(HandshakeTimer::installHandler());  // once is enough; again does no harm
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    {
        HandshakeTimer timer;
        timer.arm(1);
        EXPECT_TRUE(timer.armed());
        const auto start = std::chrono::steady_clock::now();
        char byte;
        // Nothing is ever written: only the timer's signal can end the read.
        EXPECT_EQ(read(pipeFds[0], &byte, 1), -1);
        EXPECT_EQ(errno, EINTR);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        timer.disarm();
        EXPECT_FALSE(timer.armed());
    }
    {
        HandshakeTimer timer;
        timer.arm(30);
        EXPECT_GT(pending().it_value.tv_sec, 0);
        timer.disarm();
        EXPECT_EQ(pending().it_value.tv_sec, 0);
        EXPECT_EQ(pending().it_value.tv_usec, 0);
        timer.arm(30);
    }
    // Going out of scope disarms too.
    EXPECT_EQ(pending().it_value.tv_sec, 0);
    EXPECT_EQ(pending().it_value.tv_usec, 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

}  // namespace
