#include "support/OrderedWork.h"

#include "support/Logger.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Jobs that end in the reverse of their order (the first sleeps longest), each logging a
// record; the records and the finished calls must still come in job order.
TEST(RunInOrder, RecordsAndFinishedCallsComeInJobOrderWhateverOrderTheJobsEnd)
{
    for (std::size_t workers : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
        LogCapture log;
        std::vector<std::size_t> finished;
        std::mutex mutex;
        std::set<std::size_t> usedWorkers;
        const bool ok = runInOrder(
            6, workers,
            [&](std::size_t job, std::size_t worker) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    usedWorkers.insert(worker);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(workers > 1 ? 10 * (6 - job) : 0));
                logMessage(INFO, "job %zu", job);
                return true;
            },
            [&](std::size_t job, bool jobOk) {
                EXPECT_TRUE(jobOk);
                // the job's records are out before its finished call
                EXPECT_EQ(log.records().back(), "INFO: job " + std::to_string(job));
                finished.push_back(job);
            });
        EXPECT_TRUE(ok);
        EXPECT_EQ(finished, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5})) << workers;
        EXPECT_EQ(log.records(), (std::vector<std::string>{"INFO: job 0", "INFO: job 1", "INFO: job 2", "INFO: job 3",
                                                           "INFO: job 4", "INFO: job 5"}))
            << workers;
        // every worker number is below the number of workers
        for (std::size_t worker : usedWorkers)
            EXPECT_LT(worker, std::min<std::size_t>(workers, 6));
    }
}

TEST(RunInOrder, AfterAFailureNoFurtherJobStartsAndTheRunningOnesEndFirst)
{
    // Job 1 fails at once while job 0 and job 2 still run: both end and are released; no job
    // after those already started begins.
    LogCapture log;
    std::atomic<int> started{0};
    std::vector<std::pair<std::size_t, bool>> finished;
    const bool ok = runInOrder(
        10, 3,
        [&](std::size_t job, std::size_t) {
            ++started;
            if (job == 1) {
                logMessage(ERROR, "job 1 failed");
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            logMessage(INFO, "job %zu", job);
            return true;
        },
        [&](std::size_t job, bool jobOk) { finished.emplace_back(job, jobOk); });
    EXPECT_FALSE(ok);
    EXPECT_LE(started.load(), 4);  // the three first, and at most one that a worker took before the failure
    ASSERT_GE(finished.size(), 2u);
    EXPECT_EQ(finished[0], (std::pair<std::size_t, bool>{0, true}));
    EXPECT_EQ(finished[1], (std::pair<std::size_t, bool>{1, false}));
    const std::vector<std::string> records = log.records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0], "INFO: job 0");
    EXPECT_EQ(records[1], "ERROR: job 1 failed");
    // What follows the failure is in job order too.
    for (std::size_t i = 1; i < finished.size(); ++i)
        EXPECT_EQ(finished[i].first, finished[i - 1].first + 1);
}

}  // namespace
