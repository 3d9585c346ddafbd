#pragma once

// What the benchmark drivers read of their own process: a steady clock and the memory
// figures the kernel keeps in /proc/self/status.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

// Seconds of the steady clock; only differences mean anything.
inline double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One field of /proc/self/status in KiB ("VmRSS:" the resident set now, "VmHWM:" its peak so
// far); 0 when the field is missing.
inline long statusKb(const char *field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = field;
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::atol(line.c_str() + prefix.size());
    }
    return 0;
}

inline double mebibytes(long kb)
{
    return static_cast<double>(kb) / 1024.0;
}

}  // namespace bench
