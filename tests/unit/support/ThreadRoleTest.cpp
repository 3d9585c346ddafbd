#include "support/ThreadRole.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ThreadRoleTest, OnlyTheThreadThatStartedTheProcessIsTheMainOne)
{
    EXPECT_TRUE(onMainThread());
    bool elsewhere = true;
    std::thread([&] { elsewhere = onMainThread(); }).join();
    EXPECT_FALSE(elsewhere);
}

#ifndef NDEBUG
// Built with assertions (the thread-checked tree), a main-thread-only call from another thread
// stops the process there.
TEST(ThreadRoleDeathTest, AssertionStopsACallFromAnotherThread)
{
    EXPECT_DEATH(std::thread([] { ASSERT_ON_MAIN_THREAD(); }).join(), "onMainThread");
}
#endif

}  // namespace
