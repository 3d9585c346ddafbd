#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct Config;
class Repository;

// Result of a hook, of one pass and of the whole run. The non-negative values are
// also the process exit statuses; REBOOT asks the exit path to reboot the device.
enum class RunResult : int {
    OK = 0,         // nothing to do, report made, tested or installed
    ERROR = 1,      // the run failed to do its work
    FATAL = 2,      // the device may be corrupted
    REBOOT = -1,    // packages were installed and the device must reboot
    FAILED = -2,    // the pass failed in a way that updating the updater alone may cure
    DEFERRED = -3,  // not the time to install (see InstallGate); the run ends with status 0
};

// Ordered sets of exact package (or group) names handed to the resolver.
using NameSet = std::set<std::string>;

// Runs the device's hook script "/usr/lib/updater/hook" with the stage word, the
// updater version and, when given, the data text; env adds variables ("NAME=value") to
// the hook's environment.
// Why the hook at path cannot be started ("'path' is missing", "... is not executable",
// "... names the interpreter '...', which is missing"); empty when no such fault is found.
std::string hookStartFault(const std::string &path);

[[nodiscard]] RunResult runHook(const std::string &stage, const std::string &data = "",
                                const std::vector<std::string> &env = {});

// One update pass against the repository, with the pass's own copy of the
// configuration. count receives the update count (0 unless the pass got as far as
// its report). A check pass given bytesNeeded counts there what its updates would fetch.
[[nodiscard]] RunResult runUpdate(const Config &config, const NameSet &includeSet, const NameSet &excludeSet,
                                  const NameSet &excludeGroups, const NameSet &pullSet, Repository &repository,
                                  unsigned &count, std::uint64_t *bytesNeeded = nullptr);

// The update run after the start-up status check: the init hook, the active
// repository, the random delay, the passes, the update state and the final status.
// packageNames are the package names of the command line (empty for a full run).
// Returns the value for exitPath(): 0 OK, 1 ERROR, 2 FATAL, or -1 (REBOOT) when
// packages were installed and the device must reboot (exitPath then reboots and
// turns it into 0 or 2).
[[nodiscard]] int performUpdateRun(const Config &config, const NameSet &packageNames);
