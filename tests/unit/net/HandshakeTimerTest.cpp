#include "net/HandshakeTimer.h"

#include "support/QuietThread.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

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
        EXPECT_TRUE(timer.counting());
        timer.disarm();
        EXPECT_FALSE(timer.counting());
        timer.arm(30);
    }
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(HandshakeTimer, EachTimerInterruptsTheThreadThatArmedIt)
{
    // Transfers on threads of their own, started to take no signal: a stall on one is ended
    // by its own timer, and the thread that waits for it is not disturbed.
    ASSERT_TRUE(HandshakeTimer::installHandler());
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    int readErrno = 0;
    std::thread stalled = startQuietThread([&] {
        HandshakeTimer timer;
        timer.arm(1);
        char byte;
        if (read(pipeFds[0], &byte, 1) < 0)
            readErrno = errno;
    });
    ASSERT_TRUE(stalled.joinable());
    HandshakeTimer idle;
    idle.arm(30);  // a second timer, on this thread, counts on undisturbed
    stalled.join();
    EXPECT_EQ(readErrno, EINTR);
    EXPECT_TRUE(idle.counting());
    close(pipeFds[0]);
    close(pipeFds[1]);
}

}  // namespace
