#pragma once

#include <string>
#include <vector>

// Hooks for the unit tests only: the device files and timeouts the network layer uses, and
// a way to run URLFetcher::init again. No option, file or environment variable of the
// program reaches them; the program always runs with the defaults below.
struct NetTestSeam {
    static std::string cpuInfoPath;                   // "/proc/cpuinfo"
    static std::vector<std::string> secretDataPaths;  // the EEPROM data files
    static std::string credentialsPath;               // "/etc/tovalin/qelpasswd.xml"
    static int readTimeout;                           // seconds, 120
    static int connectTimeout;                        // seconds, 180

    // Puts every value above back to its default and forgets the class-wide set-up.
    static void reset();
};
