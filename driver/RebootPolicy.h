#pragma once

#include "config/FleetSettings.h"

#include <ctime>
#include <string>

// A reboot started for a later time: when it is due and in which boot it was started, so that
// a run before it does not install on top of it and a reboot that never came is not lost.
inline constexpr const char *REBOOT_PENDING_FILE = "/var/lib/updater/reboot-pending";
inline constexpr const char *BOOT_ID_FILE = "/proc/sys/kernel/random/boot_id";
// How long past its time a pending reboot may be late before a run takes it for lost.
inline constexpr std::time_t LOST_REBOOT_GRACE = 600;

// The time argument of "shutdown -r" for the setting ("+N", or "HH:MM" local time) and when
// that is from now.
std::string shutdownTime(const RebootSetting &setting, std::time_t now, std::time_t &when);

// Records a reboot due at when, in this boot, crash-safely; false after a WARNING.
bool savePendingReboot(std::time_t when, const std::string &path = REBOOT_PENDING_FILE,
                       const std::string &bootIdPath = BOOT_ID_FILE);

enum class PendingReboot {
    NONE,     // no reboot of this boot is pending: the start-up goes on as ever
    WAITING,  // the reboot is still to come: the run is deferred until then
    LOST,     // its time is long past and the device still runs: reboot now
};
// Before the start-up status check: a REBOOTING status with a pending reboot of this boot.
// A record of an earlier boot is done with and removed. when gets the reboot's time.
PendingReboot checkPendingReboot(std::time_t now, std::time_t &when, const std::string &path = REBOOT_PENDING_FILE,
                                 const std::string &bootIdPath = BOOT_ID_FILE);

// The start-up's use of it: true when the pending reboot decides the run, with the exit
// status for the exit path (0 deferred, or the reboot's own status to reboot now, which only
// a run that may reboot, mayReboot, gets).
[[nodiscard]] bool pendingRebootDecides(bool mayReboot, int &exitStatus);
