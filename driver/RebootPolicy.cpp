#include "driver/RebootPolicy.h"

#include "driver/InstallGate.h"
#include "driver/Lifecycle.h"
#include "driver/MaintenanceWindow.h"
#include "driver/Status.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"
#include "support/TempFile.h"
#include "support/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace {

std::string bootId(const std::string &path)
{
    std::ifstream in(path);
    std::string id;
    in >> id;
    return id;
}

}  // namespace

std::string shutdownTime(const RebootSetting &setting, std::time_t now, std::time_t &when)
{
    if (setting.at) {
        when = nextTimeOfDay(*setting.at, now);
        char text[8];
        std::snprintf(text, sizeof(text), "%02d:%02d", *setting.at / 60 % 24, *setting.at % 60);
        return text;
    }
    when = now + static_cast<std::time_t>(setting.delayMinutes) * 60;
    return "+" + std::to_string(setting.delayMinutes);
}

bool savePendingReboot(std::time_t when, const std::string &path, const std::string &bootIdPath)
{
    const std::string text = std::to_string(static_cast<long long>(when)) + " " + bootId(bootIdPath) + "\n";
    const bool saved = replaceFileDurably(path, text);
    if (!saved && isLogged(WARNING))
        logMessage(WARNING, "failed saving pending reboot '%s' (%s)", path.c_str(), errnoText().c_str());
    return saved;
}

PendingReboot checkPendingReboot(std::time_t now, std::time_t &when, const std::string &path,
                                 const std::string &bootIdPath)
{
    std::ifstream in(path);
    long long due = 0;
    std::string boot;
    if (!(in >> due >> boot))
        return PendingReboot::NONE;
    UpdateStatus status = UpdateStatus::READY;
    if (boot != bootId(bootIdPath) || !readStatus(status) || status != UpdateStatus::REBOOTING) {
        // The device has rebooted since, or someone reset the status: done with.
        (void)unlink(path.c_str());
        return PendingReboot::NONE;
    }
    when = static_cast<std::time_t>(due);
    return now > when + LOST_REBOOT_GRACE ? PendingReboot::LOST : PendingReboot::WAITING;
}

bool pendingRebootDecides(bool mayReboot, int &exitStatus)
{
    std::time_t when = 0;
    const PendingReboot pending = checkPendingReboot(std::time(nullptr), when);
    if (pending == PendingReboot::NONE)
        return false;
    if (pending == PendingReboot::WAITING || !mayReboot) {
        // A check, a test or a run told not to reboot reports the reboot and leaves it be.
        if (isLogged(INFO))
            logMessage(INFO, "a reboot is pending at %s", localTimeText(when).c_str());
        announceDeferral({"reboot-pending", when, {}, std::nullopt});
        exitStatus = 0;
        return true;
    }
    // A clock that jumped, or a shutdown that was cancelled: the installed packages still
    // wait for their reboot, which comes now with the usual minute of grace.
    if (isLogged(WARNING))
        logMessage(WARNING, "the reboot due at %s did not happen; rebooting now", localTimeText(when).c_str());
    (void)unlink(REBOOT_PENDING_FILE);
    exitContext().reboot = RebootSetting();
    exitStatus = EXIT_STATUS_REBOOT;
    return true;
}
