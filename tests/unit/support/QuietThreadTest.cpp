#include "support/QuietThread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>

namespace {

sigset_t maskOfAQuietThread()
{
    sigset_t mask;
    sigemptyset(&mask);
    std::thread thread = startQuietThread([&] { pthread_sigmask(SIG_BLOCK, nullptr, &mask); });
    thread.join();
    return mask;
}

// Signals sent to the process stay with the thread that handles them; a fault in the quiet
// thread's own code is its own.
TEST(QuietThread, BlocksTheProcessSignalsButNotItsOwnFaults)
{
    const sigset_t mask = maskOfAQuietThread();
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE, SIGALRM, SIGCHLD})
        EXPECT_EQ(sigismember(&mask, signal), 1) << signal;
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        EXPECT_EQ(sigismember(&mask, signal), 0) << signal;
}

extern "C" void exitOnFault(int)
{
    static const char text[] = "fault handled\n";
    (void)!write(STDERR_FILENO, text, sizeof text - 1);
    _exit(3);
}

// A fault signal meant for the quiet thread reaches the process's handler, as a sanitizer's
// or a debugger's would, instead of staying pending until the thread ends.
TEST(QuietThreadDeathTest, AFaultInTheThreadReachesTheHandler)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct sigaction action {};
            action.sa_handler = exitOnFault;
            sigemptyset(&action.sa_mask);
            sigaction(SIGSEGV, &action, nullptr);
            std::thread thread = startQuietThread([] { pthread_kill(pthread_self(), SIGSEGV); });
            thread.join();
            std::exit(0);
        },
        testing::ExitedWithCode(3), "fault handled");
}

#if defined(__SANITIZE_ADDRESS__)
// In a sanitizer build, a bad write in a quiet thread ends the process with the sanitizer's
// report of where it was.
TEST(QuietThreadDeathTest, ABadWriteInTheThreadGivesTheSanitizersReport)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::thread thread = startQuietThread([] {
                // Not null, which the undefined-behaviour checks would report first: an
                // address in the page no process maps, read at run time so that the compiler
                // sees no constant bad address to warn about.
                volatile std::uintptr_t where = 16;
                volatile int *address = reinterpret_cast<volatile int *>(where);
                *address = 1;
            });
            thread.join();
        },
        "AddressSanitizer: SEGV");
}
#endif

}  // namespace
