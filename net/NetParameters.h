#pragma once

#include <string>
#include <vector>

// The device files and the timeouts the network layer works with. The program reads them as
// they are set here: the CPU information, the EEPROM data files and the credentials file of
// the device, and the read and connect timeouts of every session (the handshake timer too).
// The unit tests point the paths into their own directories and shorten the timeouts; no
// option, file or environment variable of a product build reaches them.
struct NetParameters {
    static std::string s_sCpuInfoPath;                   // "/proc/cpuinfo"
    static std::vector<std::string> s_vSecretDataPaths;  // the EEPROM data files
    static std::string s_sCredentialsPath;               // "/etc/tovalin/qelpasswd.xml"
    static int s_iReadTimeout;                           // seconds, 120
    static int s_iConnectTimeout;                        // seconds, 180

    // Puts every value above back to its default and forgets the class-wide fetcher set-up,
    // so that URLFetcher::init runs again.
    static void reset();
#ifdef UPDATER_TEST_SEAMS
    // Test builds only: the end-to-end tests of stalled servers shorten the timeouts of the
    // real binary through UPDATER_TEST_READ_TIMEOUT and UPDATER_TEST_CONNECT_TIMEOUT.
    static void applyTestEnvironment();
#endif
};
