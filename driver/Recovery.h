#pragma once

// The start-up status check with the recovery of an interrupted installation. A start that
// finds UPDATING or CORRUPTED, or an install journal whatever the status says, either refuses
// the run (recovery off) or finishes the journal's transaction with rpm, proves the result
// from the rpm database and lets the ordinary run go on.

struct Config;

inline constexpr const char *RECOVERY_FAILURES_FILE = "/var/lib/updater/recovery-failures";
// Failed recoveries of one journal after which the device stays CORRUPTED.
inline constexpr int MAX_RECOVERY_FAILURES = 3;

// In place of statusAllowsRun: true when the run may start (after a recovery, when one was
// needed and succeeded); false with the exit status the run ends with. forced is the
// operator's --recover, which recovers whatever config.recoverInstalls says and however often
// a recovery failed before.
[[nodiscard]] bool startupAllowsRun(const Config &config, bool forced, int &exitStatus);

// True once startupAllowsRun recovered an installation in this process.
bool installationRecovered();
