#include "driver/Signals.h"

#include "ForkedChild.h"
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
// clang-format off
#include <rpm/rpmutil.h>  // rpmsq.h uses its macros without including it
#include <rpm/rpmsq.h>
// clang-format on

#include <cstdlib>
#include <vector>

// Every test changes dispositions only inside a forked child, so the test binary keeps its own.

namespace {

void *handlerOf(SignalHandler handler)
{
    return reinterpret_cast<void *>(handler);
}

void *const DEFAULT = reinterpret_cast<void *>(SIG_DFL);
void *const IGNORED = reinterpret_cast<void *>(SIG_IGN);

struct SignalSequence {
    const char *name;
    std::vector<int> sent;
    int recorded;
};

class TerminationFlagTest : public ::testing::TestWithParam<SignalSequence> {};

}  // namespace

TEST_P(TerminationFlagTest, KeepsTheFirstSignal)
{
    const SignalSequence &sequence = GetParam();
    const ChildOutcome outcome = runInChild([&](const ChildLink &) {
        if (!initSignals())
            return 100;
        if (terminated != 0)
            return 101;
        // A signal a process sends itself is delivered before kill returns, so every one
        // of them reaches the handler on its own.
        for (const int signal : sequence.sent)
            kill(getpid(), signal);
        return terminated == 1 ? static_cast<int>(terminationSignal) : 102;
    });
    ASSERT_TRUE(outcome.exited) << "child died by signal " << outcome.signal;
    EXPECT_EQ(outcome.exitCode, sequence.recorded);
    EXPECT_TRUE(outcome.records.empty()) << outcome.text();
}

INSTANTIATE_TEST_SUITE_P(Sequences, TerminationFlagTest,
                         ::testing::Values(SignalSequence{"TwoSigterm", {SIGTERM, SIGTERM}, SIGTERM},
                                           SignalSequence{"SigintThenSigterm", {SIGINT, SIGTERM}, SIGINT},
                                           SignalSequence{"SigquitThenSigint", {SIGQUIT, SIGINT}, SIGQUIT},
                                           SignalSequence{"SighupFirst", {SIGHUP, SIGTERM, SIGINT}, SIGHUP}),
                         [](const auto &paramInfo) { return std::string(paramInfo.param.name); });

TEST(SignalsTest, SignalFromAnotherProcessOnlySetsTheFlag)
{
    const ChildOutcome outcome = runInChild(
        [](const ChildLink &link) {
            if (!initSignals())
                return 100;
            link.ready();
            link.waitForParent();
            return terminated == 1 ? static_cast<int>(terminationSignal) : 101;
        },
        [](const ParentLink &link) {
            ASSERT_TRUE(link.waitReady());
            kill(link.pid, SIGQUIT);
            link.release();
        });
    ASSERT_TRUE(outcome.exited) << "child died by signal " << outcome.signal;
    EXPECT_EQ(outcome.exitCode, SIGQUIT);
}

TEST(SignalsTest, InitSignalsCatchesTerminationAndIgnoresSigpipe)
{
    const ChildOutcome outcome = runInChild([](const ChildLink &) {
        if (!initSignals())
            return 100;
        for (const int signal : TERMINATION_SIGNALS) {
            struct sigaction action {};
            sigaction(signal, nullptr, &action);
            if (action.sa_sigaction != &onSignal || (action.sa_flags & SA_SIGINFO) == 0 ||
                (action.sa_flags & SA_RESTART) == 0)
                return signal;
        }
        struct sigaction pipeAction {};
        sigaction(SIGPIPE, nullptr, &pipeAction);
        if (pipeAction.sa_handler != SIG_IGN || !isSignalIgnored(SIGPIPE) || isSignalIgnored(SIGTERM))
            return 50;
        // A write into a pipe nobody reads fails with EPIPE instead of ending the process.
        int fds[2];
        if (pipe(fds) != 0)
            return 51;
        close(fds[0]);
        const ssize_t written = write(fds[1], "x", 1);
        if (written != -1 || errno != EPIPE)
            return 52;
        return signalTable().size() == 5 ? 0 : 53;
    });
    ASSERT_TRUE(outcome.exited) << "child died by signal " << outcome.signal;
    EXPECT_EQ(outcome.exitCode, 0);
}

TEST(SignalsTest, CatchAndRestoreAlternateAndGiveBackTheStartingDispositions)
{
    const ChildOutcome outcome = runInChild([](const ChildLink &) {
        // The process was started with SIGQUIT ignored (as under nohup-like callers).
        signal(SIGQUIT, SIG_IGN);
        if (!initSignals())
            return 100;
        for (int round = 0; round < 3; ++round) {
            if (!restoreTerminationSignals())
                return 10 + round;
            if (currentHandler(SIGINT) != DEFAULT || currentHandler(SIGTERM) != DEFAULT ||
                currentHandler(SIGHUP) != DEFAULT || currentHandler(SIGQUIT) != IGNORED)
                return 20 + round;
            if (!catchTerminationSignals())
                return 30 + round;
            if (currentHandler(SIGINT) != handlerOf(&onSignal) || currentHandler(SIGQUIT) != handlerOf(&onSignal))
                return 40 + round;
            terminated = 0;
            kill(getpid(), SIGINT);
            if (terminated != 1 || terminationSignal != SIGINT)
                return 50 + round;
        }
        if (!restoreTerminationSignals())
            return 60;
        // Restored: SIGTERM ends the process as it would have before the start.
        kill(getpid(), SIGTERM);
        return 61;
    });
    EXPECT_TRUE(outcome.signaled) << "exit code " << outcome.exitCode;
    EXPECT_EQ(outcome.signal, SIGTERM);
}

TEST(SignalsTest, InstallingTheSameRegimeTwiceKeepsTheOriginalPrevious)
{
    const ChildOutcome outcome = runInChild([](const ChildLink &) {
        if (!installSignal(SIGUSR1, false) || !installSignal(SIGUSR1, false))
            return 1;
        // Had the second call saved the disposition again, "previous" would be onSignal now.
        if (!restoreSignal(SIGUSR1) || currentHandler(SIGUSR1) != DEFAULT)
            return 2;
        if (signalTable().count(SIGUSR1) != 0)
            return 3;
        // Restoring a signal without an entry is a no-op.
        return restoreSignal(SIGUSR1) ? 0 : 4;
    });
    ASSERT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exitCode, 0);
}

TEST(SignalsTest, SighupStaysIgnoredOnceIgnored)
{
    const ChildOutcome outcome = runInChild([](const ChildLink &) {
        if (!initSignals() || !ignoreSighup() || !ignoreSighup())
            return 100;
        if (!isSignalIgnored(SIGHUP) || currentHandler(SIGHUP) != IGNORED)
            return 1;
        if (!restoreTerminationSignals() || currentHandler(SIGHUP) != IGNORED)
            return 2;
        if (!catchTerminationSignals() || currentHandler(SIGHUP) != IGNORED)
            return 3;
        kill(getpid(), SIGHUP);
        if (terminated != 0)
            return 4;
        // The ignored entry still remembers the disposition from before the process started,
        // not the handler that caught SIGHUP until ignoreSighup.
        if (!restoreSignal(SIGHUP) || currentHandler(SIGHUP) != DEFAULT)
            return 5;
        return 0;
    });
    ASSERT_TRUE(outcome.exited) << "child died by signal " << outcome.signal;
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_TRUE(outcome.records.empty()) << outcome.text();
}

TEST(SignalsTest, SigpipeIsIgnoredHereButDefaultInChildPrograms)
{
    const ChildOutcome outcome = runInChild([](const ChildLink &) {
        if (!initSignals() || currentHandler(SIGPIPE) != IGNORED)
            return 100;
        // cat reports the dispositions it was started with.
        ChildProcess cat("cat");
        cat.addArg("/proc/self/status");
        if (!cat.run() || !cat.exited() || cat.exitCode() != 0)
            return 101;
        return 0;
    });
    ASSERT_TRUE(outcome.exited);
    ASSERT_EQ(outcome.exitCode, 0) << outcome.text();
    std::string ignoredMask;
    for (const std::string &record : outcome.records)
        if (record.rfind("INFO:   SigIgn:", 0) == 0)
            ignoredMask = record.substr(record.find_last_of(" \t") + 1);
    ASSERT_FALSE(ignoredMask.empty()) << outcome.text();
    const unsigned long long mask = std::strtoull(ignoredMask.c_str(), nullptr, 16);
    EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0U) << "SigIgn " << ignoredMask;
}

TEST(SignalsTest, SwitchingRegimesRepeatedlyKeepsTheRpmRegistryConsistent)
{
    // The rpm library is told about every caught or ignored signal, and a restore hands the
    // signal back: installing the same signal again after a restore must work.
    const ChildOutcome outcome = runInChild([](const ChildLink &) {
        for (int round = 0; round < 3; ++round) {
            if (!installSignal(SIGTERM, false) || !installSignal(SIGTERM, true) || !restoreSignal(SIGTERM))
                return 1 + round;
        }
        return currentHandler(SIGTERM) == DEFAULT ? 0 : 10;
    });
    ASSERT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_TRUE(outcome.records.empty()) << outcome.text();
}

TEST(SignalsTest, RpmSignalQueueHandsCaughtSignalsToUsAndKeepsIgnoredOnesIgnored)
{
    // While a transaction runs, rpm puts its own handlers in place and later calls the action
    // registered for each signal: ours for caught signals, nothing for ignored ones.
    const ChildOutcome outcome = runInChild([](const ChildLink &) {
        if (!initSignals() || !ignoreSighup())
            return 100;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        rpmsqActivate(1);
        raise(SIGHUP);
        raise(SIGPIPE);
        raise(SIGTERM);
        rpmsqPoll();
        const bool recorded = terminated == 1 && terminationSignal == SIGTERM;
        rpmsqActivate(0);
#pragma GCC diagnostic pop
        if (!recorded)
            return 1;
        // rpm gives the dispositions back once its transaction ends.
        if (currentHandler(SIGTERM) != handlerOf(&onSignal) || currentHandler(SIGHUP) != IGNORED)
            return 2;
        return 0;
    });
    ASSERT_TRUE(outcome.exited) << "child died by signal " << outcome.signal;
    EXPECT_EQ(outcome.exitCode, 0);
}

// The ending hook goes only where a termination signal would end the process, hands the
// signal its default back before the signal takes its course, and leaves no trace once removed.
static void recordHook(int signal)
{
    endingHookDone(signal);
    raise(signal);
}

TEST(SignalsTest, EndingHookTakesOnlyTheSignalsThatWouldEndTheProcess)
{
    const ChildOutcome ended = runInChild([](const ChildLink &) {
        signal(SIGQUIT, SIG_IGN);
        installEndingHook(&recordHook);
        if (currentHandler(SIGTERM) != reinterpret_cast<void *>(&recordHook) || currentHandler(SIGQUIT) != IGNORED)
            return 1;
        removeEndingHook();
        if (currentHandler(SIGTERM) != DEFAULT || currentHandler(SIGQUIT) != IGNORED)
            return 2;
        installEndingHook(&recordHook);
        // The hook runs, then the signal's default ends the child.
        raise(SIGTERM);
        return 3;
    });
    EXPECT_TRUE(ended.signaled);
    EXPECT_EQ(ended.signal, SIGTERM);
}
