#include "driver/Signals.h"

#include "support/Logger.h"

// clang-format off
#include <rpm/rpmutil.h>  // rpmsq.h uses its macros without including it
#include <rpm/rpmsq.h>
// clang-format on

#include <set>

namespace {

// Built during static initialisation, so it exists before any handler is installed.
std::map<int, SignalEntry> s_signalTable;

// The rpm library's signal queue only knows handlers by action; it has no registration
// call that reports whether a signal was already taken. This registry keeps that record:
// registering a signal a second time gives 2 (already registered), unregistering gives 0
// once nothing holds the signal. rpm is told every change, so that a transaction that
// activates its own queue would run our handler for a caught signal and ignore an
// ignored one, instead of putting its defaults over ours.
std::set<int> s_rpmRegistered;

int rpmRegisterSignal(int signal, SignalHandler handler)
{
    if (signal > 0) {
        if (s_rpmRegistered.count(signal) != 0)
            return 2;
        s_rpmRegistered.insert(signal);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        rpmsqSetAction(signal, handler != nullptr ? handler : RPMSQ_IGN);
#pragma GCC diagnostic pop
        return 1;
    }
    const int number = -signal;
    if (s_rpmRegistered.erase(number) != 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        rpmsqSetAction(number, RPMSQ_DFL);
#pragma GCC diagnostic pop
    }
    return 0;
}

// The dispositions installEndingHook replaced, per termination signal; read by the hook.
struct sigaction s_endingPrevious[TERMINATION_SIGNAL_COUNT];
bool s_endingHooked[TERMINATION_SIGNAL_COUNT] = {};

}  // namespace

void onSignal(int signal, siginfo_t *, void *) noexcept
{
    if (terminated == 0) {
        terminationSignal = signal;
        terminated = 1;
    }
}

const std::map<int, SignalEntry> &signalTable()
{
    return s_signalTable;
}

bool isSignalIgnored(int signal)
{
    const auto it = s_signalTable.find(signal);
    return it != s_signalTable.end() && it->second.handler == nullptr;
}

bool installSignal(int signal, bool ignore)
{
    const auto it = s_signalTable.find(signal);
    if (it != s_signalTable.end()) {
        if ((it->second.handler == nullptr) == ignore)
            return true;
        if (!restoreSignal(signal)) {
            if (isLogged(ERROR))
                logMessage(ERROR, "failed uninstalling signal handler to install new one for signal %i", signal);
            return false;
        }
    }

    SignalEntry entry;
    entry.signal = signal;
    entry.handler = ignore ? nullptr : &onSignal;
    if (rpmRegisterSignal(signal, entry.handler) > 1) {
        if (isLogged(ERROR))
            logMessage(ERROR, "handler for signal %i was already installed in rpmlib", signal);
        return false;
    }

    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    if (ignore) {
        action.sa_handler = SIG_IGN;
        action.sa_flags = SA_RESTART;
    } else {
        action.sa_sigaction = &onSignal;
        action.sa_flags = SA_RESTART | SA_SIGINFO;
    }
    if (sigaction(signal, &action, &entry.previous) != 0) {
        const std::string reason = errnoText();
        rpmRegisterSignal(-signal, nullptr);
        if (isLogged(ERROR))
            logMessage(ERROR, "failed installing handler for signal %i (%s)", signal, reason.c_str());
        return false;
    }
    s_signalTable[signal] = entry;
    return true;
}

bool restoreSignal(int signal)
{
    const auto it = s_signalTable.find(signal);
    if (it == s_signalTable.end())
        return true;

    bool ok = true;
    if (sigaction(signal, &it->second.previous, nullptr) != 0) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed uninstalling handler for signal %i (%s)", signal, errnoText().c_str());
        ok = false;
    }
    if (rpmRegisterSignal(-signal, nullptr) != 0) {
        if (isLogged(ERROR))
            logMessage(ERROR, "could not uninstall handler for signal %i from rpm", signal);
        ok = false;
    }
    s_signalTable.erase(it);
    return ok;
}

bool initSignals()
{
    for (const int signal : TERMINATION_SIGNALS) {
        if (!installSignal(signal, false)) {
            if (isLogged(ERROR))
                logMessage(ERROR, "failed intializing signal handlers");
            return false;
        }
    }
    if (!installSignal(SIGPIPE, true)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed intializing signal handlers");
        return false;
    }
    return true;
}

bool ignoreSighup()
{
    if (isSignalIgnored(SIGHUP))
        return true;
    if (!installSignal(SIGHUP, true)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed setting SIGHUP to be ignored");
        return false;
    }
    return true;
}

bool catchTerminationSignals()
{
    // SIGHUP keeps the disposition ignoreSighup gave it.
    bool ok = true;
    for (const int signal : TERMINATION_SIGNALS) {
        if (!ok)
            break;
        ok = (signal == SIGHUP && isSignalIgnored(SIGHUP)) || installSignal(signal, false);
    }
    if (!ok && isLogged(ERROR))
        logMessage(ERROR, "failed disabling termination signals");
    return ok;
}

bool restoreTerminationSignals()
{
    bool ok = true;
    for (const int signal : TERMINATION_SIGNALS) {
        if (!ok)
            break;
        ok = (signal == SIGHUP && isSignalIgnored(SIGHUP)) || restoreSignal(signal);
    }
    if (!ok && isLogged(ERROR))
        logMessage(ERROR, "failed enabling termination signals");
    return ok;
}

void installEndingHook(EndingHook hook)
{
    for (std::size_t i = 0; i < TERMINATION_SIGNAL_COUNT; ++i) {
        struct sigaction current {};
        s_endingHooked[i] = false;
        // Only a signal that would end the process: an ignored or handled one keeps its way.
        if (sigaction(TERMINATION_SIGNALS[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
            (current.sa_flags & SA_SIGINFO) != 0)
            continue;
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        for (const int other : TERMINATION_SIGNALS)
            sigaddset(&action.sa_mask, other);
        action.sa_handler = hook;
        s_endingHooked[i] = sigaction(TERMINATION_SIGNALS[i], &action, &s_endingPrevious[i]) == 0;
    }
}

void removeEndingHook()
{
    for (std::size_t i = 0; i < TERMINATION_SIGNAL_COUNT; ++i) {
        if (s_endingHooked[i])
            sigaction(TERMINATION_SIGNALS[i], &s_endingPrevious[i], nullptr);
        s_endingHooked[i] = false;
    }
}

void endingHookDone(int signal) noexcept
{
    for (std::size_t i = 0; i < TERMINATION_SIGNAL_COUNT; ++i) {
        if (TERMINATION_SIGNALS[i] == signal)
            sigaction(signal, &s_endingPrevious[i], nullptr);
    }
}
