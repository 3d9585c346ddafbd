#include "support/CoreCount.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>

namespace {

// 0 until read: the affinity does not change during a run.
std::atomic<unsigned> s_cores{0};

unsigned readCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
    // Without an affinity to go by (a machine with more processors than the set holds), the
    // processors online.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace

unsigned usableCores()
{
    unsigned cores = s_cores.load(std::memory_order_relaxed);
    if (cores == 0) {
        cores = readCores();
        s_cores.store(cores, std::memory_order_relaxed);
    }
    return cores;
}

bool threadsRunBeside()
{
    return usableCores() > 1;
}

void setUsableCoresForTests(unsigned cores)
{
    s_cores.store(cores, std::memory_order_relaxed);
}
