#pragma once

#include <cstddef>
#include <functional>

// Runs jobs 0 .. count-1 on up to `workers` threads at once, and makes them read as if they ran
// one after another: the records a job logs are held while it runs and written, followed by
// the call of finished for it, on the calling thread in job order, each once the job and every
// job before it are done. After a job fails no further job starts; the jobs already running
// end first, and their records and finished calls follow, still in job order.
//
// A job gets its index and the number of the worker that runs it (below `workers`), so that
// each worker can keep state of its own (connections, say) that no other thread touches. With
// one worker, or when no thread can be started, the jobs run on the calling thread, their
// records written as they come.
//
// True when every job ran and succeeded.
bool runInOrder(std::size_t count, std::size_t workers,
                const std::function<bool(std::size_t job, std::size_t worker)> &job,
                const std::function<void(std::size_t job, bool ok)> &finished);
