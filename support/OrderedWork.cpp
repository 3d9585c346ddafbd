/*
 * Worker threads claim job indexes from a shared counter, while the calling thread walks the same
 * indexes upwards and hands out each result. One mutex guards the job states, the counter, the
 * stop flag and the count of live workers; the condition variable announces ended jobs and ended
 * workers. With fewer than two usable workers a plain loop does the jobs instead.
 */
#include "support/OrderedWork.h"

#include "support/Logger.h"
#include "support/QuietThread.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

bool runInTurn(std::size_t count, const std::function<bool(std::size_t, std::size_t)> &job,
               const std::function<void(std::size_t, bool)> &finished)
{
    for (std::size_t index = 0; index < count; ++index) {
        const bool ok = job(index, 0);
        finished(index, ok);
        if (!ok)
            return false;
    }
    return true;
}

enum class JobState { WAITING, RUNNING, SUCCEEDED, FAILED };

}  // namespace

bool runInOrder(std::size_t count, std::size_t workers, const std::function<bool(std::size_t, std::size_t)> &job,
                const std::function<void(std::size_t, bool)> &finished)
{
    // A count of 0 gives 0 workers and ends in runInTurn, which returns true without a call.
    workers = std::min(workers, count);
    if (workers <= 1)
        return runInTurn(count, job, finished);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<JobState> states(count, JobState::WAITING);
    std::vector<HeldRecords> records(count);
    std::size_t next = 0;
    bool stopped = false;
    std::size_t running = 0;  // workers whose loop has not ended

    auto work = [&](std::size_t worker) {
        for (;;) {
            std::size_t index;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopped || next == count)
                    break;
                // Claimed in ascending order, so the started jobs form a prefix: while one is
                // still WAITING, no later one has started.
                index = next++;
                states[index] = JobState::RUNNING;
            }
            bool ok;
            {
                const HeldRecords::Scope scope(records[index]);
                ok = job(index, worker);
            }
            std::lock_guard<std::mutex> lock(mutex);
            // Set after the scope above has ended, so the calling thread never releases records
            // the job is still adding to.
            states[index] = ok ? JobState::SUCCEEDED : JobState::FAILED;
            stopped = stopped || !ok;
            changed.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        changed.notify_all();
    };

    std::vector<std::thread> threads;
    for (std::size_t worker = 0; worker < workers; ++worker) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++running;
        }
        std::thread thread = startQuietThread([&work, worker] { work(worker); });
        if (!thread.joinable()) {
            std::lock_guard<std::mutex> lock(mutex);
            --running;
            break;
        }
        threads.push_back(std::move(thread));
    }
    if (threads.empty())
        return runInTurn(count, job, finished);

    // Jobs are released in order as they end; a job that never started ends the release.
    bool allSucceeded = true;
    std::size_t released = 0;
    std::unique_lock<std::mutex> lock(mutex);
    while (released < count) {
        // With 3 jobs and 2 workers, if job 0 fails while job 1 runs, job 2 stays WAITING; once
        // running reaches 0 the wait ends, and the loop breaks with released at 2.
        changed.wait(lock, [&] {
            return states[released] == JobState::SUCCEEDED || states[released] == JobState::FAILED ||
                   (running == 0 && states[released] == JobState::WAITING);
        });
        if (states[released] == JobState::WAITING)
            break;
        const bool ok = states[released] == JobState::SUCCEEDED;
        // Unlocked for the callback, so that workers can go on claiming and ending jobs meanwhile.
        lock.unlock();
        records[released].release();
        finished(released, ok);
        allSucceeded = allSucceeded && ok;
        ++released;
        lock.lock();
    }
    lock.unlock();
    // The threads use this function's locals by reference, so they must end before it returns.
    for (std::thread &thread : threads)
        thread.join();
    return allSucceeded && released == count;
}
