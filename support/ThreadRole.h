#pragma once

#include <cassert>
#include <thread>

// The thread that started the process: the one that handles signals, the status files and the
// run report (support/QuietThread.h names the others and what each may touch). Taken during
// static initialisation, which runs on that thread before main.
inline const std::thread::id MAIN_THREAD_ID = std::this_thread::get_id();

inline bool onMainThread()
{
    return std::this_thread::get_id() == MAIN_THREAD_ID;
}

// Set on the threads startQuietThread starts (support/QuietThread.h), which work beside the
// main thread and must never wait for it: for example for the string pool it holds.
inline thread_local bool t_bWorkerThread = false;

inline bool onWorkerThread()
{
    return t_bWorkerThread;
}

// For code that may run on the main thread only: debug builds stop at the first call from any
// other thread; release builds pay nothing.
#define ASSERT_ON_MAIN_THREAD() assert(onMainThread())
