#include "package/PoolString.h"

#include "support/QuietThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Clearing invalidates every PoolString of the process, also those of the value tables of the
// other tests in this binary: it runs in a child process of its own.
void clearAndReuse()
{
    for (int i = 0; i < 50000; ++i)
        (void)PoolString("clear-test-" + std::to_string(i));
    (void)PoolString(std::string(1 << 20, 'z'));  // a chunk of its own
    for (std::uint32_t i = 1; i <= 5000; ++i)
        (void)PoolRecord::intern({i, 0, 0, 0});
    if (PoolString::poolCount() < 50001u)
        std::exit(1);
    PoolString::clearPool();
    if (PoolString::poolCount() != 0 || PoolString::poolBytes() != 0)
        std::exit(2);
    // The pool works as before afterwards.
    PoolString a("after-clear");
    PoolString b(std::string("after-") + "clear");
    if (a.id() != b.id() || a.str() != "after-clear" || PoolString::poolCount() != 1)
        std::exit(3);
    if (PoolRecord::intern({7, 0, 0, 0}) != 1 || PoolRecord::words(1)[0] != 7)
        std::exit(4);
    std::exit(0);
}

TEST(PoolStringPool, ClearingForgetsEveryTextAndTheMemory)
{
    EXPECT_EXIT(clearAndReuse(), ::testing::ExitedWithCode(0), "");
}

// Texts on both sides of the short length header's limit, and one with a chunk of its own,
// keep their length and bytes (NUL bytes among them).
TEST(PoolStringPool, LengthsAroundTheShortHeader)
{
    for (std::size_t size : {1u, 2u, 254u, 255u, 256u, 300000u}) {
        std::string text(size, 'x');
        text[size / 2] = '\0';
        text.back() = static_cast<char>(size & 0x7f);
        PoolString pooled(text);
        EXPECT_EQ(pooled.size(), size);
        EXPECT_EQ(pooled.view(), text) << size;
        EXPECT_EQ(pooled.c_str()[size], '\0');
        EXPECT_EQ(PoolString(text).id(), pooled.id());
    }
}

// Records beyond one chunk of them keep their words, equal words give one id, and the zero
// record needs no storage.
TEST(PoolRecordPool, EqualWordsShareAnIdAcrossChunks)
{
    EXPECT_EQ(PoolRecord::intern({}), 0u);
    EXPECT_EQ(PoolRecord::words(0), PoolRecord::Words{});
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < 10000; ++i)
        ids.push_back(PoolRecord::intern({i, 0xfffffffeu, i * 7, 1}));
    for (std::uint32_t i = 0; i < 10000; i += 37) {
        EXPECT_EQ(PoolRecord::words(ids[i]), (PoolRecord::Words{i, 0xfffffffeu, i * 7, 1})) << i;
        EXPECT_EQ(PoolRecord::intern({i, 0xfffffffeu, i * 7, 1}), ids[i]) << i;
    }
    EXPECT_NE(PoolRecord::intern({0, 0, 0, 1}), PoolRecord::intern({0, 0, 1, 0}));
}

TEST(PoolStringPool, BatchHoldsOtherThreadsBack)
{
    std::atomic<bool> interned{false};
    std::thread other;
    std::vector<PoolString> texts;
    {
        PoolString::Batch batch;
        PoolString::Batch nested;  // a batch inside a batch of the same thread is fine
        other = std::thread([&interned] {
            PoolString text("from-the-other-thread");
            interned = text.str() == "from-the-other-thread";
        });
        for (int i = 0; i < 1000; ++i)
            texts.emplace_back("batch-" + std::to_string(i));
        EXPECT_GE(PoolString::poolCount(), 1000u);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(interned);
    }
    other.join();
    EXPECT_TRUE(interned);
    for (int i = 0; i < 1000; i += 99)
        EXPECT_EQ(texts[static_cast<std::size_t>(i)], PoolString("batch-" + std::to_string(i)));
}

#ifndef NDEBUG
// Built with assertions (the thread-checked tree): a worker thread that would wait for the main
// thread's batch stops the process instead of silently serialising the two.
TEST(PoolStringPoolDeathTest, WorkerThreadMayNotInternDuringABatch)
{
    EXPECT_DEATH(
        {
            PoolString::Batch batch;
            std::thread worker = startQuietThread([] { (void)PoolString("from-a-worker"); });
            worker.join();
        },
        "onWorkerThread");
}
#endif

}  // namespace
