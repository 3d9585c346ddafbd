#pragma once

#include <string>

// The stage the last run reached; the status file holds the name.
enum class UpdateStatus : int {
    READY = 0,
    DELAYING = 1,
    ANALYZING = 2,
    DOWNLOADING = 3,
    TESTING = 4,
    UPDATING = 5,
    PKGSDONE = 6,
    CORRUPTED = 7,
    REBOOTING = 8,
};

// The outcome of the last full update run; the update-state file holds the name.
enum class UpdateState : int {
    NONE = -1,  // no file, or one that cannot be read; never written
    AVAILABLE = 0,
    PENDING = 1,
    COMPLETE = 2,
    CORRUPTED = 3,
};

// The directory of the state files: the status, the update state and the run report.
constexpr const char *STATE_DIR = "/var/lib/updater";
constexpr const char *STATUS_FILE = "/var/lib/updater/status";
constexpr const char *UPDATE_STATE_FILE = "/var/lib/updater/update-state";

// "READY" .. "REBOOTING"; null outside the range.
const char *statusName(UpdateStatus status);
// "NONE", "AVAILABLE" .. "CORRUPTED"; null outside the range.
const char *updateStateName(UpdateState state);

// True with the status read, or READY when there is no status file; false when the file
// exists but cannot be read or holds no known name.
[[nodiscard]] bool readStatus(UpdateStatus &status);
// Replaces the status file crash-safely; syncDir also makes the directory entry durable
// (always done for CORRUPTED). CORRUPTED also sets the update state. Callers that get false
// log WARNING "failed updating status file" and go on unless told otherwise.
[[nodiscard]] bool saveStatus(UpdateStatus status, bool syncDir);

// Reads the update-state file into the cache and returns it (NONE when missing or unreadable).
UpdateState readUpdateState();
// Writes the update-state file (crash-safely) when the state differs from the cached one.
void saveUpdateState(UpdateState state);

// True when a run may start with this status; false with the exit status the run ends with.
[[nodiscard]] bool checkStartupStatus(UpdateStatus status, int &exitStatus);
// readStatus for the start-up: a failure gives ERROR "cannot recover status, aborting" and
// the exit status 1.
[[nodiscard]] bool recoverStatus(UpdateStatus &status, int &exitStatus);
// recoverStatus after the temporary files left by interrupted writes were removed.
[[nodiscard]] bool readStartupStatus(UpdateStatus &status, int &exitStatus);
// The start-up status check as a whole: readStatus (failure: ERROR "cannot recover status,
// aborting", exit status 1) and checkStartupStatus. True when the run may start.
[[nodiscard]] bool statusAllowsRun(int &exitStatus);

// Tests only: files are looked up below this directory instead of the root ("" = the root).
// Also forgets the cached update state.
void setStatusRootForTests(const std::string &root);
