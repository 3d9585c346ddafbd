#include "support/CoreCount.h"

#include "support/QuietThread.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <memory>

namespace {

class CoreCount : public ::testing::Test {
protected:
    void TearDown() override { setUsableCoresForTests(0); }
};

TEST_F(CoreCount, FollowsTheAffinity)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    setUsableCoresForTests(0);
    EXPECT_EQ(usableCores(), static_cast<unsigned>(CPU_COUNT(&set)));
}

// On one core the work is done in turn, and what the body owned is freed before the caller
// goes on, as when the system has no thread to give.
TEST_F(CoreCount, OneCoreStartsNoThread)
{
    auto owned = std::make_shared<int>(1);
    std::weak_ptr<int> watch = owned;
    bool ran = false;
    setUsableCoresForTests(1);
    std::thread none = startQuietThread([&ran, held = std::move(owned)] { ran = *held == 1; });
    EXPECT_FALSE(none.joinable());
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired());

    setUsableCoresForTests(2);
    std::thread beside = startQuietThread([&ran] { ran = true; });
    ASSERT_TRUE(beside.joinable());
    beside.join();
    EXPECT_TRUE(ran);
}

}  // namespace
