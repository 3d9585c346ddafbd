/*
 * Checks the progress records ItemNotify writes while a batch of files is fetched, and the byte
 * count shared between notifiers. The fixture swaps the static clock for testClock, so tests move
 * time by adding seconds to s_now instead of waiting. The byte test stands outside the fixture and
 * resets the shared count before and after itself.
 */
#include "repo/ItemNotify.h"

#include "support/Logger.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::time_t s_now = 1000;
std::time_t testClock()
{
    return s_now;
}

class ItemNotifyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock is static, so the previous one is kept and put back in TearDown; otherwise
        // later tests would run on a clock that stands still.
        m_previous = ItemNotify::s_clock;
        ItemNotify::s_clock = testClock;
        s_now = 1000;
    }
    void TearDown() override { ItemNotify::s_clock = m_previous; }

    std::time_t (*m_previous)() = nullptr;
};

TEST_F(ItemNotifyTest, BatchUnderAMinuteWritesNothing)
{
    LogCapture log;
    ItemNotify notifier(2);
    // One second short of the minute: even the second itemDone, which completes the batch of two,
    // writes no final record, because nothing was shown before it.
    s_now += 59;
    notifier.notify(TransferStatus::RECEIVING, -1, -1);
    notifier.itemDone();
    notifier.itemDone();
    EXPECT_TRUE(log.records().empty()) << log.text();
    EXPECT_FALSE(notifier.m_bShown);
    EXPECT_FALSE(notifier.m_bFinished);
}

TEST_F(ItemNotifyTest, AtMostOneRecordAMinuteThenTheFinalOne)
{
    LogCapture log;
    ItemNotify notifier(3);
    s_now += 60;
    notifier.notify(TransferStatus::CONNECTING, -1, -1);  // shown: a minute has passed
    s_now += 30;
    notifier.itemDone();  // within the minute: nothing
    s_now += 30;
    notifier.notify(TransferStatus::RECEIVING, -1, -1);  // shown again
    notifier.itemDone();
    notifier.itemDone();  // all done after a shown record: final
    notifier.notify(TransferStatus::DISCONNECTED, -1, -1);
    s_now += 600;
    notifier.notify(TransferStatus::RECEIVING, -1, -1);  // finished: nothing more
    EXPECT_EQ(log.records(), (std::vector<std::string>{"INFO: downloading... (0/3)", "INFO: downloading... (1/3)",
                                                       "INFO: downloaded (3/3)"}));
    EXPECT_TRUE(notifier.m_bFinished);
}

TEST_F(ItemNotifyTest, FilteredProgressStillCountsAsShown)
{
    ItemNotify notifier(1);
    {
        // At this level the INFO record is filtered out, yet m_bShown and m_tLast must move on, or
        // the final record below would be missing.
        LogCapture log(WARNING);
        s_now += 120;
        notifier.notify(TransferStatus::RECEIVING, -1, -1);
        EXPECT_TRUE(log.records().empty());
    }
    EXPECT_TRUE(notifier.m_bShown);
    EXPECT_EQ(notifier.m_tLast, s_now);
    LogCapture log;
    notifier.itemDone();
    EXPECT_EQ(log.records(), (std::vector<std::string>{"INFO: downloaded (1/1)"}));
}

}  // namespace

TEST(ItemNotifyBytes, EveryRequestsBodyCountsOnce)
{
    ItemNotify::resetReceivedBytes();
    auto received = [](ItemNotify &notifier, std::int64_t progress) {
        notifier.notify(TransferStatus::RECEIVING, progress, 1000);
    };
    {
        ItemNotify notifier(2);
        notifier.transferStarted("repodata/repomd.xml");
        received(notifier, 100);
        // Progress grows within one body, so 100 then 300 counts 300, not 400. The fall to 50
        // marks a new body, which ends at 200 and adds 200.
        received(notifier, 300);
        // a retry of the same file starts its body again
        received(notifier, 50);
        received(notifier, 200);
        notifier.notify(TransferStatus::DISCONNECTED, -1, -1);
        notifier.transferEnded();
        // the next file's first block may be larger than what the last one ended with
        notifier.transferStarted("repodata/primary.xml.gz");
        received(notifier, 1000);
        notifier.transferEnded();
    }
    ItemNotify other(1);
    received(other, 7);
    EXPECT_EQ(ItemNotify::receivedBytes(), 300u + 200u + 1000u + 7u);
    ItemNotify::resetReceivedBytes();
}
