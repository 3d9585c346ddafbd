#pragma once

#include "repo/Repository.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

class PackageList;
class UpdateSet;

// The machine-readable account of the last run that took the instance lock, for the fleet
// management of a device: replaced crash-safely on the exit path.
inline constexpr const char *RUN_REPORT_FILE = "/var/lib/updater/last-run.json";
// The mode of the report (and of the signal handler's report).
inline constexpr unsigned REPORT_MODE = 0600;

// One package an update pass chose.
struct ReportedUpdate {
    std::string name;
    std::string arch;
    std::string from;  // the installed version; empty for a package new to the device
    std::string to;
    int pass = 0;       // the last pass whose update set held it
    bool done = false;  // that pass installed it (or tested it, in test mode) with success
};

// Why a run ended without installing although it may have found updates: not the time for
// it. The run ends with exit status 0; a deferral is never a failure.
struct Deferral {
    std::string reason;                  // "window", "rollout", "metered", "hook", "reboot-pending"
    std::optional<std::time_t> until;    // when the run may act, when known
    std::string detail;                  // the hook's last line of output, or what the rule saw
    std::optional<std::uint64_t> bytes;  // "metered": the bytes the updates would have needed
};

// How the run ended, as the exit path knows it.
struct RunEnd {
    int exitStatus = 1;   // 0, 1 or 2
    bool reboot = false;  // the reboot was started
    int signal = 0;       // the termination signal raised again after the report, 0: none
};

// What the run has collected so far, and the writing of the report. One per process
// (runReport()); the driver feeds it at a handful of points.
class RunReport {
public:
    // At most this many ERROR and FATAL texts are kept; the rest are only counted.
    static constexpr std::size_t MAX_ERRORS = 100;

    // The start of the process: the start time, and the ERROR and FATAL records from now on.
    void begin();
    // The run holds the instance lock: the report is written on the exit path.
    void arm(const std::string &mode);
    bool armed() const { return m_bArmed; }

    void setRepository(const std::string &id, const std::string &uri);
    // The index the run loaded: its time is the newest timestamp of its data entries.
    void noteIndex(const RepoDataMap &dataFiles);
    void beginPass(int pass) { m_iPass = pass; }
    // The update set of the current pass, with the installed versions it replaces.
    void noteUpdates(const UpdateSet &updates, const PackageList *installed);
    // rpm installed (or tested) the current pass's update set.
    void passSucceeded();
    void addError(const char *text);
    // The run was deferred (the first deferral counts); a reboot was started for a later time.
    void noteDeferred(const Deferral &deferral);
    void noteRebootAt(std::time_t when) { m_rebootAt = when; }
    const std::optional<Deferral> &deferred() const { return m_deferred; }

    // The report as JSON text (ended is the time of the end, in seconds since the epoch).
    std::string render(const RunEnd &end, std::time_t ended) const;
    // Writes the report when the run was armed: a temporary file, fsync, rename, directory
    // sync. WARNING "failed writing run report" on failure; the run's result stays as it is.
    bool finish(const RunEnd &end);

    // While a download lets the termination signals act as they did before the process
    // started, such a signal ends the process at once and the exit path never runs. So that
    // the run still leaves its report, armSignalReport keeps the report of that end rendered
    // (again whenever an error is added) and has each of those signals that would end the
    // process write it, with async-signal-safe calls only, before it takes its course.
    // disarmSignalReport gives the signals back the disposition they had; call it before
    // catching them again.
    void armSignalReport();
    void disarmSignalReport();

    const std::vector<ReportedUpdate> &updates() const { return m_vUpdates; }
    const std::vector<std::string> &errors() const { return m_vErrors; }

    // Tests only: the report goes to this path; reset() forgets everything collected.
    void setPathForTests(const std::string &path) { m_sPath = path; }
    void reset();

private:
    void renderSignalReports();

    std::string m_sPath = RUN_REPORT_FILE;
    bool m_bSignalReport = false;
    bool m_bArmed = false;
    std::time_t m_tStarted = 0;
    std::string m_sMode;
    bool m_bHaveRepository = false;
    std::string m_sRepositoryId;
    std::string m_sRepositoryURI;
    std::optional<std::uint64_t> m_indexTimestamp;
    int m_iPass = 0;
    std::vector<ReportedUpdate> m_vUpdates;
    std::vector<std::string> m_vErrors;
    std::size_t m_iErrorsOmitted = 0;
    std::optional<Deferral> m_deferred;
    std::optional<std::time_t> m_rebootAt;
};

// The report of this process.
RunReport &runReport();

// "2026-12-18T19:51:00Z" for the time in seconds since the epoch.
std::string isoTimeUTC(std::time_t time);
