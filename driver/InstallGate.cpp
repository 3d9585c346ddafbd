/*
 * Decides from the fleet settings, the clock and a marker file whether updates wait, and says why.
 * holdUpdates returns the first rule that holds them, with windowClosed as its last step, which
 * can also be asked alone. announceDeferral turns the resulting Deferral into a log record and a
 * note in the run report.
 */
#include "driver/InstallGate.h"

#include "config/Config.h"
#include "driver/MaintenanceWindow.h"
#include "driver/Rollout.h"
#include "repo/Repository.h"
#include "support/Logger.h"

#include <sys/stat.h>

#include <cinttypes>

bool holdsUpdates(const Config &config)
{
    const FleetSettings &fleet = config.fleet;
    return fleet.window.set || fleet.rollout.hours > 0 || fleet.link.meteredLimit.has_value();
}

bool meteredRuleApplies(const Config &config, const std::string &marker)
{
    struct stat info {};
    // Without a limit the marker is not looked at. A marker that is a dangling link still counts,
    // as lstat does not follow it; a failed lstat means not metered.
    return config.fleet.link.meteredLimit.has_value() && lstat(marker.c_str(), &info) == 0;
}

std::optional<Deferral> holdUpdates(const Config &config, const Repository &repository, std::uint64_t bytesNeeded,
                                    std::time_t now, const std::string &marker)
{
    const FleetSettings &fleet = config.fleet;
    if (fleet.rollout.hours > 0) {
        const std::uint64_t revision = newestTimestamp(repository.dataFiles());
        if (const std::optional<std::time_t> due = rolloutWait(fleet.rollout, revision, now)) {
            if (isLogged(INFO))
                logMessage(INFO, "rollout of revision %" PRIu64 " not yet due on this device", revision);
            return Deferral{"rollout", *due, std::to_string(revision), std::nullopt};
        }
    }
    // meteredRuleApplies comes first because it proves that the limit has a value to dereference.
    // The limit itself is allowed: with 1000, an update of 1000 bytes passes and one of 1001
    // waits.
    if (meteredRuleApplies(config, marker) && bytesNeeded > *fleet.link.meteredLimit) {
        if (isLogged(INFO))
            logMessage(INFO, "metered link: the updates need %" PRIu64 " bytes, more than the %" PRIu64 " allowed",
                       bytesNeeded, *fleet.link.meteredLimit);
        return Deferral{"metered", std::nullopt, "the link is metered", bytesNeeded};
    }
    return windowClosed(config, now);
}

std::optional<Deferral> windowClosed(const Config &config, std::time_t now)
{
    const MaintenanceWindowSetting &window = config.fleet.window;
    if (!window.set || insideWindow(window, now))
        return std::nullopt;
    if (isLogged(INFO))
        logMessage(INFO, "outside the maintenance window");
    return Deferral{"window", nextOpening(window, now), {}, std::nullopt};
}

Deferral hookDeferral(const std::string &lastLine)
{
    if (isLogged(INFO))
        logMessage(INFO, "init hook asked to wait: %s", lastLine.c_str());
    return Deferral{"hook", std::nullopt, lastLine, std::nullopt};
}

void announceDeferral(const Deferral &deferral)
{
    // Rollout and window deferrals carry a time. The others are told apart by the reason text, so
    // "metered" must match what holdUpdates writes, and any further reason without a time would be
    // announced as the hook's.
    if (isLogged(INFO)) {
        std::string until;
        if (deferral.until)
            until = localTimeText(*deferral.until);
        else if (deferral.reason == "metered")
            until = "the link is not metered";
        else
            until = "the init hook allows them";
        logMessage(INFO, "updates deferred until %s", until.c_str());
    }
    // Noted whatever the log level is.
    runReport().noteDeferred(deferral);
}
