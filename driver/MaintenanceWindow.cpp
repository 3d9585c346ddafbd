#include "driver/MaintenanceWindow.h"

namespace {

constexpr int DAY_MINUTES = 24 * 60;

bool listed(const MaintenanceWindowSetting &window, int weekDay)
{
    return (window.days & (1U << ((weekDay + 7) % 7))) != 0;
}

// The local time at minute of the day that lies days after the date of now; mktime finds the
// offset of that day itself, so a change of daylight saving time in between is taken into account.
std::time_t atMinute(const std::tm &today, int days, DayMinute minute, std::tm &out)
{
    out = today;
    out.tm_mday += days;
    out.tm_hour = minute / 60;
    out.tm_min = minute % 60;
    out.tm_sec = 0;
    out.tm_isdst = -1;
    return std::mktime(&out);
}

}  // namespace

bool insideWindow(const MaintenanceWindowSetting &window, std::time_t now)
{
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr)
        return false;
    const int minute = local.tm_hour * 60 + local.tm_min;
    int length = (window.end - window.start + DAY_MINUTES) % DAY_MINUTES;
    if (length == 0)
        length = DAY_MINUTES;
    // The window of today, or the one that opened yesterday and runs over midnight.
    const int sinceToday = minute - window.start;
    if (sinceToday >= 0 && sinceToday < length && listed(window, local.tm_wday))
        return true;
    const int sinceYesterday = sinceToday + DAY_MINUTES;
    return sinceYesterday < length && listed(window, local.tm_wday - 1);
}

std::time_t nextOpening(const MaintenanceWindowSetting &window, std::time_t now)
{
    std::tm today{};
    if (localtime_r(&now, &today) == nullptr || window.days == 0)
        return now;
    // Today's opening may still come; otherwise one of the next seven days has one.
    for (int days = 0; days <= 7; ++days) {
        std::tm opening{};
        const std::time_t when = atMinute(today, days, window.start, opening);
        if (when > now && listed(window, opening.tm_wday))
            return when;
    }
    return now;
}

std::time_t nextTimeOfDay(DayMinute minute, std::time_t now)
{
    std::tm today{};
    if (localtime_r(&now, &today) == nullptr)
        return now;
    std::tm at{};
    const std::time_t when = atMinute(today, 0, minute, at);
    return when > now ? when : atMinute(today, 1, minute, at);
}

std::string localTimeText(std::time_t time)
{
    std::tm local{};
    char text[64];
    if (localtime_r(&time, &local) == nullptr || std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S%z", &local) == 0)
        return std::to_string(time);
    return text;
}
