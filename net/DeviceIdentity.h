#pragma once

#include "net/CredentialStore.h"

#include <string>
#include <vector>

// How the device presents itself to servers: identity from the CPU information file, the
// user-agent text, and the default HTTP credential derived from the EEPROM's secret data.

inline constexpr const char *CPUINFO_PATH = "/proc/cpuinfo";

// Hardware platforms by the CPU information's "Hardware" value.
inline constexpr int PLATFORM_UNKNOWN = 0;
inline constexpr int PLATFORM_TARVEL = 1;   // "Tarvel": two secret data records
inline constexpr int PLATFORM_MORIEL = 2;   // "Moriel"
inline constexpr int PLATFORM_ULMETRA = 3;  // "ulmetra"

// The EEPROM data files holding the secret data, in the order they are tried.
const std::vector<std::string> &secretDataPaths();

struct DeviceIdentity {
    std::string serial;    // "Serial" value, at most 63 characters
    std::string revision;  // "Revision" value, at most 8 characters
    int platform = PLATFORM_UNKNOWN;
};

// Reads serial, revision and platform from the CPU information file; missing values stay empty.
DeviceIdentity readCpuInfo(const std::string &path);
// "base/1.8.2 (product-serial)", or "base/1.8.2" without a serial.
std::string userAgentText(const std::string &base, const std::string &product, const std::string &serial);
// "product-revision", empty without a revision.
std::string defaultUserName(const std::string &product, const std::string &revision);
// The 12-character default password from the secret data records (two on platform 1);
// empty when not enough secret data can be read. Never logged.
std::string deriveDefaultPassword(int platform, const std::vector<std::string> &dataPaths);
// Replaces the store's content with the default credential (path "/", any realm).
bool initDefaultCredentials(CredentialStore &store, const std::string &product, const DeviceIdentity &identity,
                            const std::vector<std::string> &dataPaths);
