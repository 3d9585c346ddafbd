#pragma once

#include <csignal>
#include <cstddef>

// The termination request: 0 until the first SIGHUP, SIGINT, SIGTERM or SIGQUIT arrives while
// caught, then 1 for the rest of the process; terminationSignal holds that first signal's number.
// Written only by the driver's signal handler (on the main thread, the only one that takes
// these signals), read by the flow of every folder between its long steps.
extern volatile sig_atomic_t terminated;
extern volatile sig_atomic_t terminationSignal;

// The signals that ask the process to end, in the order every table of them keeps: the
// handlers, the wait that they cut short, the run report's texts per signal.
inline constexpr int TERMINATION_SIGNALS[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT};
inline constexpr std::size_t TERMINATION_SIGNAL_COUNT = sizeof(TERMINATION_SIGNALS) / sizeof(TERMINATION_SIGNALS[0]);
