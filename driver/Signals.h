#pragma once

#include "support/Termination.h"

#include <csignal>
#include <map>

using SignalHandler = void (*)(int, siginfo_t *, void *);

// One signal whose disposition this process changed.
struct SignalEntry {
    int signal = 0;
    SignalHandler handler = nullptr;  // onSignal when caught, null when ignored
    struct sigaction previous {};     // the disposition before the change
};

// The handler of caught signals: records the first termination request, nothing else.
void onSignal(int signal, siginfo_t *info, void *context) noexcept;

// True when the signal table holds the signal as ignored.
bool isSignalIgnored(int signal);
// Makes the signal caught (ignore false) or ignored (ignore true).
[[nodiscard]] bool installSignal(int signal, bool ignore);
// Gives the signal back the disposition it had before installSignal; drops its entry.
[[nodiscard]] bool restoreSignal(int signal);

// Start-up regime: SIGHUP, SIGINT, SIGTERM, SIGQUIT caught, SIGPIPE ignored.
[[nodiscard]] bool initSignals();
// SIGHUP ignored from here on (catch and restore leave it alone afterwards).
[[nodiscard]] bool ignoreSighup();
// SIGINT, SIGTERM, SIGQUIT (and SIGHUP unless ignored) only set the flag.
[[nodiscard]] bool catchTerminationSignals();
// SIGINT, SIGTERM, SIGQUIT (and SIGHUP unless ignored) act as before the process started.
[[nodiscard]] bool restoreTerminationSignals();

// While the termination signals act as before the process started, a signal that would end the
// process may still leave a word behind first: installEndingHook gives each termination signal
// whose disposition is the default one the hook (async-signal-safe code only), with all of them
// blocked while it runs; the others keep theirs. The hook ends with endingHookDone(signal),
// which gives the signal back that default, and then raises it. removeEndingHook gives the
// signals still hooked their previous disposition back; call it before catching them again.
using EndingHook = void (*)(int signal);
void installEndingHook(EndingHook hook);
void removeEndingHook();
void endingHookDone(int signal) noexcept;

// The signal table, ordered by signal number (for inspection by tests).
const std::map<int, SignalEntry> &signalTable();
