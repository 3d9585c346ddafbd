#pragma once

#include "support/CoreCount.h"

#include <pthread.h>

#include <csignal>
#include <system_error>
#include <thread>
#include <utility>

// Starts body on a thread that takes no signal: signals stay with the thread that handles
// them. The thread is not joinable when the system has none to give, or when the process has
// a single core, where a thread beside would only take turns with its starter; the caller
// then does the work in turn (a body that owns what it was given has freed it by then).
template <typename Body>
std::thread startQuietThread(Body &&body)
{
    if (!threadsRunBeside())
        return {};
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread thread;
    try {
        thread = std::thread(std::forward<Body>(body));
    } catch (const std::system_error &) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}
