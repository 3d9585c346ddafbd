#pragma once

#include "support/ThreadRole.h"

#include <pthread.h>

#include <csignal>
#include <system_error>
#include <thread>
#include <utility>

// The threads of a run. The main thread does the run and alone handles signals, the
// termination flag and the status files; every other thread is started by startQuietThread,
// takes no asynchronous signal, and touches only what its owner handed it, which outlives it
// (the owner joins it, or stops and drains its ring and then joins it, on every way out):
//   - The inflate thread of a large repository file (RepoXmlFile in repo/RepoXml.cpp) reads and
//     decompresses the file into the slots of a SlotRing; a slot is its own from waitFree() to
//     filled(). Its records (a read error) are held and written by the thread that takes the
//     failed slot, where a read in turn would have written them.
//   - The parse thread of a large repository file (RepoXmlWalker::walk) takes the inflate
//     thread's slots, runs the XML parser and builds each element in an entry of the
//     HandOverQueue, a SlotRing of its own. Its records are held in the entry and written by the
//     walking thread as it takes the entry, so the log reads as one thread's. It interns no
//     pool text: the handlers run on the walking (main) thread, which holds the string pool's
//     Batch for the whole walk of a primary list.
//   - The installed read-ahead (InstalledReadAhead in driver/UpdateRun.cpp) reads the installed
//     headers from the rpm database into buffers and a heap of its own while the primary list is
//     parsed; its records are held until the resolver takes up the read, and its texts go into
//     the string pool on the walking thread, between two packages; it interns nothing itself.
//   - The package download workers (runInOrder in support/OrderedWork.cpp, started by
//     Repository::getPackages) each run whole package downloads on connections of their own
//     (PackageDownloaders) into files of their own (no two packages share a cache file). They
//     share the batch's ItemNotify (its own lock), the partial-download directory (one file
//     per package), the room of unsized packages (a lock of its own) and the delta list (read
//     only). Each job's records are held and written by the calling thread in job order.
// So every record that reaches the logger's observer, which runs driver code (the run report),
// is written on the main thread; the observer's call asserts it (support/ThreadRole.h), and
// the string pool asserts that none of these threads interns while the main thread holds it.
// Besides these hand-overs the threads share only the logger's record lock and the string
// pool's lock. No thread but the main one is running when the run's end forks the reboot:
// each is joined when its owner's work ends, and the package records that outlive
// the run are never freed (buryPackages in driver/Lifecycle.h) rather than freed by a thread.

// The signals a thread raises itself by a fault in its own code (a bad address, an illegal
// instruction, a division by zero). They stay deliverable on every thread: the kernel forces
// a blocked one through its default action, which kills the process before a sanitizer's or
// a debugger's handler can say where the fault was.
inline void removeFaultSignals(sigset_t &set)
{
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        sigdelset(&set, signal);
}

// Starts body on a thread that takes no asynchronous signal: signals sent to the process stay
// with the thread that handles them. The thread is not joinable when the system has none to
// give; the caller then does the work in turn (a body that owns what it was given has freed
// it by then).
template <typename Body>
std::thread startQuietThread(Body &&body)
{
    sigset_t quiet, previous;
    sigfillset(&quiet);
    removeFaultSignals(quiet);
    pthread_sigmask(SIG_SETMASK, &quiet, &previous);
    std::thread thread;
    try {
        thread = std::thread([work = std::forward<Body>(body)]() mutable {
            t_bWorkerThread = true;
            work();
        });
    } catch (const std::system_error &) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}
