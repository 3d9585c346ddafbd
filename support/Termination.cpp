/*
 * Holds the storage for the termination request, zero at process start.
 */
#include "support/Termination.h"

volatile sig_atomic_t terminated = 0;
volatile sig_atomic_t terminationSignal = 0;
