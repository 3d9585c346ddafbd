#pragma once

#include <string>

// What "updater --status" shows, gathered without the lock and without writing anything, so
// that it also works while a run goes on.
struct StatusSummary {
    std::string status;       // the status file's word, empty when missing or unknown
    std::string updateState;  // the same for the update-state file
    int runningPid = 0;       // the instance that holds the lock, 0: none
    std::string lastRun;      // last-run.json as read, empty when missing or not JSON
    std::string lastEntry;    // the newest history entry, when it is no copy of lastRun
    bool rebootDue = false;   // the last run installed packages in this boot
    bool rebootStarted = false;
};

// Reads the state files, the report and the history below stateDir (with its "/").
StatusSummary readStatusSummary(const std::string &stateDir, const std::string &lockPath);
// The summary as text lines, or as one JSON object.
std::string renderStatus(const StatusSummary &summary, bool json);
// The status command: prints the summary to standard output; returns the exit status (0).
int printStatus(bool json);
