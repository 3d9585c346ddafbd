#pragma once

#include <cstdint>
#include <optional>
#include <string>

// When a device of a fleet may install and reboot, what its link may carry and how a new
// repository revision spreads over the fleet. Every part is off (today's behaviour) unless
// the configuration sets it.

// Minutes of a day, 0 to 1439.
using DayMinute = int;

// Days of the week and a daily time range, local time: a window opens on each listed day at
// start and lasts until end, on the next day when end is not after start (a range over
// midnight; end equal to start lasts a whole day). A time after midnight belongs to the window
// of the day before.
struct MaintenanceWindowSetting {
    bool set = false;
    unsigned days = 0x7f;  // bit n: the window opens on weekday n (0 Sunday, as struct tm counts)
    DayMinute start = 0;
    DayMinute end = 0;
    bool downloadAhead = false;  // outside the window, fetch and verify the packages into the cache
};

enum class RebootPolicy {
    WHEN_NEEDED,  // reboot after an installation (the default)
    NEVER,        // never reboot, as --no-reboot
};

struct RebootSetting {
    RebootPolicy policy = RebootPolicy::WHEN_NEEDED;
    int delayMinutes = 1;         // the grace period before the reboot ("shutdown -r +N")
    std::optional<DayMinute> at;  // or the local time of day of the reboot ("shutdown -r HH:MM")
    bool delayed() const { return at.has_value() || delayMinutes != 1; }
};

struct LinkSetting {
    std::uint64_t bandwidthLimit = 0;           // bytes per second for package downloads; 0: none
    std::optional<std::uint64_t> meteredLimit;  // on a metered link, larger downloads wait
};

struct RolloutSetting {
    int hours = 0;         // the ramp of a new revision over the fleet; 0: every device at once
    std::string identity;  // what the device's share of the ramp is computed from; empty: the device's own
};

struct FleetSettings {
    MaintenanceWindowSetting window;
    RebootSetting reboot;
    LinkSetting link;
    RolloutSetting rollout;
};

// The largest rollout ramp accepted, in hours (a year).
inline constexpr int MAX_ROLLOUT_HOURS = 8784;
// The longest reboot grace period accepted, in minutes (a week).
inline constexpr int MAX_REBOOT_DELAY_MINUTES = 10080;

// "HH:MM" (00:00 to 23:59) into minutes of the day.
[[nodiscard]] bool parseDayMinute(const std::string &text, DayMinute &minute);
// "mon,wed,fri-sun": three-letter day names, lower case, and ranges of them (over the week's
// end allowed), separated by commas; into the bits of MaintenanceWindowSetting::days.
[[nodiscard]] bool parseWeekDays(const std::string &text, unsigned &days);

struct _xmlNode;
struct Config;
// The sections "maintenance", "reboot", "download" and "rollout" of a configuration file. A
// value that cannot be read fails the file with ERROR "invalid '%s' value '%s' in '%s' element
// on line %ld" (attribute, value, element, line).
[[nodiscard]] bool readMaintenance(Config &config, const _xmlNode *section);
[[nodiscard]] bool readReboot(Config &config, const _xmlNode *section);
[[nodiscard]] bool readDownload(Config &config, const _xmlNode *section);
[[nodiscard]] bool readRollout(Config &config, const _xmlNode *section);
