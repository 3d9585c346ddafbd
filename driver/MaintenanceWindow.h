#pragma once

#include "config/FleetSettings.h"

#include <ctime>
#include <string>

// Whether the local time now lies in a window of the setting (one opens on each listed day).
bool insideWindow(const MaintenanceWindowSetting &window, std::time_t now);
// The first opening of a window after now; the setting lists at least one day.
std::time_t nextOpening(const MaintenanceWindowSetting &window, std::time_t now);
// The next time of day minute after now, local time ("shutdown -r HH:MM" reboots then).
std::time_t nextTimeOfDay(DayMinute minute, std::time_t now);

// "2027-01-09T22:00:00+0100": the local time with its offset, as the records give times.
std::string localTimeText(std::time_t time);
