/*
 * Turns four configuration sections into config.fleet, and the reboot policy into config.noReboot
 * as well. The section readers fetch attributes as text, parse them through the shared helpers and
 * hand a bad value to invalid(), whose false result travels up as the failure of the file.
 * Maintenance, reboot and rollout store their fleet values as a whole at the end, so a later
 * element replaces an earlier one entirely. The download reader instead merges, keeping the limits
 * that its element does not mention.
 */
#include "config/FleetSettings.h"

#include "config/Config.h"
#include "config/XmlAccess.h"
#include "support/Logger.h"

#include <libxml/tree.h>

#include <charconv>
#include <cstring>
#include <limits>

namespace {

// The position is the weekday number and so the bit number in MaintenanceWindowSetting::days; the
// order must start with Sunday.
constexpr const char *DAY_NAMES[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

int dayIndex(std::string_view name)
{
    for (int day = 0; day < 7; ++day) {
        if (name == DAY_NAMES[day])
            return day;
    }
    return -1;
}

// The whole text must be the number: blanks, a plus sign or trailing characters fail. With
// trailing characters value has already been written, so callers parse into a local.
template <class Number>
bool parseNumber(std::string_view text, Number &value)
{
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc() && ptr == end;
}

// Reports a value that cannot be read, with where it stands, and fails the file.
bool invalid(const xmlNode *element, const char *attribute, const std::string &value)
{
    if (isLogged(ERROR))
        logMessage(ERROR, "invalid '%s' value '%s' in '%s' element on line %ld", attribute, value.c_str(),
                   reinterpret_cast<const char *>(element->name), xmlGetLineNo(element));
    // The constant false lets callers return this call directly or put it after ||.
    return false;
}

bool readBoolean(const xmlNode *element, const char *attribute, bool &value)
{
    std::string text;
    if (!optionalAttribute(element, attribute, text))
        return true;
    if (text != "true" && text != "false")
        return invalid(element, attribute, text);
    value = text == "true";
    return true;
}

// A required attribute that is absent is refused in the same way as an unreadable one.
bool readDayMinute(const xmlNode *element, const char *attribute, DayMinute &minute, bool required)
{
    std::string text;
    if (!optionalAttribute(element, attribute, text))
        return !required || invalid(element, attribute, text);
    return parseDayMinute(text, minute) || invalid(element, attribute, text);
}

// Both bounds are inclusive. An absent attribute succeeds and leaves value untouched, so a caller
// starting with an empty optional can tell absent from given.
template <class Number>
bool readNumber(const xmlNode *element, const char *attribute, Number low, Number high, std::optional<Number> &value)
{
    std::string text;
    if (!optionalAttribute(element, attribute, text))
        return true;
    Number number{};
    if (!parseNumber(text, number) || number < low || number > high)
        return invalid(element, attribute, text);
    value = number;
    return true;
}

}  // namespace

bool parseDayMinute(const std::string &text, DayMinute &minute)
{
    // Both parts need two characters: 7:30 is refused, 07:30 is read.
    if (text.size() != 5 || text[2] != ':')
        return false;
    int hours = 0;
    int minutes = 0;
    if (!parseNumber(std::string_view(text).substr(0, 2), hours) ||
        !parseNumber(std::string_view(text).substr(3, 2), minutes) || hours > 23 || minutes > 59)
        return false;
    // 22:30 becomes 22 * 60 + 30 = 1350.
    minute = hours * 60 + minutes;
    return true;
}

bool parseWeekDays(const std::string &text, unsigned &days)
{
    unsigned bits = 0;
    std::string_view rest(text);
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        const std::size_t dash = item.find('-');
        const int first = dayIndex(item.substr(0, dash));
        const int last = dash == std::string_view::npos ? first : dayIndex(item.substr(dash + 1));
        // An empty item has no day index, so an empty text, a trailing comma or an open range such
        // as fri- fails the whole list.
        if (first < 0 || last < 0)
            return false;
        // fri-mon runs over the week's end.
        for (int day = first;; day = (day + 1) % 7) {
            // fri-mon sets bits 5, 6, 0 and 1, giving 0x63. Both ends lie in 0 to 6, so the walk
            // reaches last within one week; days listed twice merge.
            bits |= 1U << day;
            if (day == last)
                break;
        }
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    days = bits;
    return true;
}

bool readMaintenance(Config &config, const xmlNode *section)
{
    MaintenanceWindowSetting window;
    window.set = true;
    std::string days;
    if (optionalAttribute(section, "days", days) && !parseWeekDays(days, window.days))
        return invalid(section, "days", days);
    if (!readDayMinute(section, "from", window.start, true) || !readDayMinute(section, "to", window.end, true) ||
        !readBoolean(section, "download-ahead", window.downloadAhead))
        return false;
    // Stored only after every attribute was accepted; a refused section leaves the earlier window
    // in force.
    config.fleet.window = window;
    return true;
}

bool readReboot(Config &config, const xmlNode *section)
{
    RebootSetting reboot;
    std::string policy;
    if (optionalAttribute(section, "policy", policy)) {
        if (policy == "when-needed")
            reboot.policy = RebootPolicy::WHEN_NEEDED;
        else if (policy == "never")
            reboot.policy = RebootPolicy::NEVER;
        else
            return invalid(section, "policy", policy);
    }
    // "never" is --no-reboot written into the file (the option still adds to either). The
    // element replaces an earlier file's as a whole, so one without a policy is "when-needed".
    config.noReboot = reboot.policy == RebootPolicy::NEVER;
    // Kept optional so that a written delay of 1 differs from the default 1: together with at it
    // is still refused.
    std::optional<int> delay;
    if (!readNumber(section, "delay", 1, MAX_REBOOT_DELAY_MINUTES, delay))
        return false;
    std::string at;
    if (optionalAttribute(section, "at", at)) {
        // A time of day and a grace period contradict each other.
        DayMinute minute = 0;
        if (delay || !parseDayMinute(at, minute))
            return invalid(section, "at", at);
        reboot.at = minute;
    }
    reboot.delayMinutes = delay.value_or(1);
    config.fleet.reboot = reboot;
    return true;
}

bool readDownload(Config &config, const xmlNode *section)
{
    constexpr std::uint64_t MAX_BYTES = std::numeric_limits<std::uint64_t>::max();
    std::optional<std::uint64_t> limit;
    // A bandwidth limit starts at 1 because 0 is the stored form of no limit. A metered limit of 0
    // is a real value, told from an unset one by the optional.
    if (!readNumber(section, "bandwidth-limit", std::uint64_t{1}, MAX_BYTES, limit) ||
        !readNumber(section, "metered-limit", std::uint64_t{0}, MAX_BYTES, config.fleet.link.meteredLimit))
        return false;
    if (limit)
        config.fleet.link.bandwidthLimit = *limit;
    return true;
}

bool readRollout(Config &config, const xmlNode *section)
{
    std::optional<int> hours;
    std::string identity;
    if (!readNumber(section, "hours", 0, MAX_ROLLOUT_HOURS, hours))
        return false;
    // hours is mandatory, yet 0 is accepted and puts every device in at once.
    if (!hours) {
        std::string none;
        return invalid(section, "hours", none);
    }
    // Leaving identity out is accepted; writing it with an empty value is not.
    if (optionalAttribute(section, "identity", identity) && identity.empty())
        return invalid(section, "identity", identity);
    config.fleet.rollout.hours = *hours;
    config.fleet.rollout.identity = identity;
    return true;
}
