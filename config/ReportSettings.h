#pragma once

#include <cstdint>
#include <string>

// Where the run reports go besides /var/lib/updater/last-run.json: the history beside it and
// the push to the fleet's management after every run. The "report" element of a
// configuration file sets them; push is off until configured.
struct ReportSettings {
    int historyCount = 20;                                    // reports kept; 0: no history
    std::uint64_t historyBytes = std::uint64_t{1024} * 1024;  // the history's files together never hold more
    std::string pushCommand;                                  // run with the report's path; empty: none
    std::string pushURL;                                      // the report is POSTed there; empty: none
    int pushTimeout = 30;  // seconds for the command, and for the POST with its retries
    int pushAttempts = 3;  // POST attempts at most
};

struct _xmlNode;
struct Config;

// Reads the "report" element of a configuration file; false (with the ERROR) on a value
// that is not a number in its range.
[[nodiscard]] bool readReportSettings(Config &config, const _xmlNode *section);
