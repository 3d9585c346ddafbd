#pragma once

#include "config/FleetSettings.h"
#include "driver/InstanceLock.h"

#include <cstdio>
#include <memory>
#include <string>

class PackageList;

struct Config;
typedef struct poptContext_s *poptContext;

constexpr const char *LAST_RUN_LOG = "/var/log/updater/lastlog";
constexpr const char *OS_RELEASE_FILE = "/etc/os-release";
constexpr const char *OS_RELEASE_FALLBACK = "/usr/lib/os-release";
constexpr const char *NO_UPDATE_KEY = "QEL_NO_UPDATE=";
constexpr const char *RANDOM_DEVICE = "/dev/urandom";

// The update run's result asking for a reboot (RunResult::REBOOT).
constexpr int EXIT_STATUS_REBOOT = -1;
// The update run failed after a pass installed packages that need the reboot: the device
// reboots, and the exit status is 1 (or 2 when the reboot cannot be started).
constexpr int EXIT_STATUS_REBOOT_AFTER_ERROR = -3;

// Truncates the last-run log and sends INFO and above to it.
void openLastRunLog();
// True when the os-release file disables updates; reason gets the key's value.
[[nodiscard]] bool readUpdateSwitch(std::string &reason);
// Waits a random 0..maxWaitTime seconds with the status DELAYING; false without random data.
[[nodiscard]] bool randomDelay(int maxWaitTime);
// The delay randomDelay waits for the number r drawn from rand().
long long randomDelaySeconds(int maxWaitTime, long long r);

// What the exit path shuts down and whether it reports; filled in by the start-up.
struct ExitContext {
    poptContext rpmContext = nullptr;  // from rpmcliInit, handed to rpmcliFini
    FILE *devNull = nullptr;           // the rpm library's log stream, closed here
    bool quiet = false;                // no "--- EXIT %s ---" record
    RebootSetting reboot;              // when the reboot comes ("shutdown -r +1" by default)
};
// The process-wide exit context that exitPath(int) uses.
ExitContext &exitContext();

// Keeps the run's package records, reachable, until the process ends, and never frees them:
// tens of thousands of records take milliseconds to free, which the exit path need not spend,
// and a thread freeing them beside it would still run when the exit path forks the reboot.
void buryPackages(std::unique_ptr<PackageList> packages);

// Final steps of main: library shutdown, reboot for EXIT_STATUS_REBOOT, exit report, restored
// termination signals, a recorded signal raised again. Returns the value main returns.
int exitPath(int exitStatus);
int exitPath(int exitStatus, ExitContext &context);
// "telinit u", then "shutdown -r +1" in the background (or the time the reboot setting of the
// exit context gives, with the pending reboot recorded), status REBOOTING. Returns 0 or 2.
int rebootDevice();
// "OK", "ERROR", "FATAL" for 0, 1, 2; "UNKNOWN" otherwise.
const char *exitWord(int exitStatus);

// Tests only: the lock file, last-run log and os-release files are looked up below this
// directory instead of the root ("" = the root).
void setLifecycleRootForTests(const std::string &root);
// The device path as the lifecycle files are looked up (below the tests' root, if one is set).
std::string rooted(const char *path);
