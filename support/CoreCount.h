#pragma once

// The processors this process may run on: its CPU affinity (what taskset or a cgroup's cpuset
// leave it), at least 1. Read once; tests may set it.
unsigned usableCores();
// Whether a helper thread can run beside the thread that started it. On one core it cannot: it
// only takes turns with that thread, and the hand-over between them costs more CPU than the
// overlap saves, so the work is done in turn instead.
bool threadsRunBeside();
// Sets the count usableCores gives (tests only); 0 reads the affinity again.
void setUsableCoresForTests(unsigned cores);
