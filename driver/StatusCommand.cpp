/*
 * Gathers the updater's state from its files and prints it as text or JSON. printStatus derives
 * the state directory and has readStatusSummary fill a StatusSummary, which renderStatus then
 * turns into the output. The summary carries both reports as raw JSON text, and summaryOf reduces
 * them to a few fields wherever those are needed, so the reboot decision and the output rest on
 * the same reduction. Since no lock is taken, the files are read one after another and may belong
 * to different moments of a run in progress. Missing or unreadable input becomes an empty string
 * or null instead of ending the command.
 */
#include "driver/StatusCommand.h"

#include "driver/Lifecycle.h"
#include "driver/ReportHistory.h"
#include "driver/RunReport.h"
#include "support/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// A report larger than this is not read: thousands of updates take a few megabytes.
constexpr off_t MAX_REPORT_BYTES = off_t(64) * 1024 * 1024;

// Returns the whole text or an empty string, so callers need only one check for a report that is
// missing, too large, cut short or not JSON.
std::string readReport(const std::string &path)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO at this path; the S_ISREG test below then
    // rejects it.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > MAX_REPORT_BYTES)
        return std::string();
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    // read may deliver less than was asked for, so the loop goes on from what has arrived. A file
    // that shrank since fstat ends the loop early, and the JSON check then decides about the
    // shorter text.
    while (done < text.size()) {
        const ssize_t got = read(fd.get(), text.data() + done, text.size() - done);
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    text.resize(done);
    return nlohmann::json::accept(text) ? text : std::string();
}

// The PID of the process that holds a write lock on the file, 0 when none does.
int lockHolder(const std::string &path)
{
    // Not for use in the process that holds the lock: F_GETLK does not report a process's own
    // locks, and closing any descriptor of the file drops them.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
        return 0;
    // l_start and l_len stay 0, which covers the file from its start to whatever its end becomes.
    // F_GETLK only asks who would block such a lock and takes none.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd.get(), F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK)
        return 0;
    return static_cast<int>(probe.l_pid);
}

// Gives an empty string for a missing key, a value that is no string, or a JSON value that is no
// object, since find then returns end().
std::string text(const nlohmann::json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The report's summary: what a dashboard shows in a row.
nlohmann::ordered_json summaryOf(const std::string &report)
{
    if (report.empty())
        return nullptr;
    // With exceptions off, bad input gives a discarded value, which fails the is_object test.
    const nlohmann::json parsed = nlohmann::json::parse(report, nullptr, false);
    if (!parsed.is_object())
        return nullptr;
    nlohmann::ordered_json summary;
    summary["outcome"] = text(parsed, "outcome");
    summary["mode"] = text(parsed, "mode");
    summary["started"] = text(parsed, "started");
    summary["ended"] = text(parsed, "ended");
    summary["exitReport"] = text(parsed, "exitReport");
    const auto failure = parsed.find("failure");
    summary["failure"] = failure != parsed.end() && failure->is_object() ? *failure : nlohmann::json(nullptr);
    std::size_t found = 0;
    std::size_t installed = 0;
    const auto updates = parsed.find("updates");
    if (updates != parsed.end() && updates->is_array()) {
        for (const auto &update : *updates) {
            ++found;
            // value() throws on anything but an object, hence the test before it. Entries of
            // [{"done": true}, {}, 7] count as 3 updates, 1 of them done.
            if (update.is_object() && update.value("done", false))
                ++installed;
        }
    }
    summary["updates"] = found;
    summary["done"] = installed;
    return summary;
}

}  // namespace

StatusSummary readStatusSummary(const std::string &stateDir, const std::string &lockPath)
{
    StatusSummary summary;
    const char *status = statusWordIn(stateDir);
    const char *updateState = updateStateWordIn(stateDir);
    // A null word becomes an empty string, which the text output shows as "unknown" and the JSON
    // output as null.
    summary.status = status != nullptr ? status : "";
    summary.updateState = updateState != nullptr ? updateState : "";
    summary.runningPid = lockHolder(lockPath);
    summary.lastRun = readReport(stateDir + "last-run.json");
    // Read only: count and bytes do not matter to a reader.
    const ReportHistory history(stateDir + RUN_REPORT_HISTORY_DIR, 1, 0);
    const std::vector<ReportHistory::Entry> entries = history.entries();
    if (!entries.empty()) {
        // An unreadable newest entry gives an empty string, which leaves lastEntry as empty as if
        // there were no entry.
        std::string newest = readReport(entries.back().path);
        if (newest != summary.lastRun)
            summary.lastEntry = std::move(newest);
    }
    if (!summary.lastRun.empty()) {
        const nlohmann::json parsed = nlohmann::json::parse(summary.lastRun, nullptr, false);
        // The const operator[] needs an existing key, so contains comes first. The pointer refers
        // into parsed and is valid only as long as that lives.
        const nlohmann::json *device = parsed.is_object() && parsed.contains("device") ? &parsed["device"] : nullptr;
        const std::string boot = device != nullptr && device->is_object() ? text(*device, "bootId") : std::string();
        const nlohmann::ordered_json last = summaryOf(summary.lastRun);
        // Installed in this boot: the reboot that makes it take effect has not happened yet.
        summary.rebootDue = !boot.empty() && boot == currentBootId() && text(parsed, "mode") == "update" &&
                            last["done"].get<std::size_t>() > 0;
        // Tied to rebootDue, so that a REBOOTING status left from before a completed reboot is not
        // shown as a reboot under way.
        summary.rebootStarted = summary.rebootDue && summary.status == "REBOOTING";
    }
    return summary;
}

std::string renderStatus(const StatusSummary &summary, bool json)
{
    const nlohmann::ordered_json last = summaryOf(summary.lastRun);
    const nlohmann::ordered_json entry = summaryOf(summary.lastEntry);
    if (json) {
        nlohmann::ordered_json out;
        out["schema"] = RUN_REPORT_SCHEMA;
        out["status"] =
            summary.status.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(summary.status);
        out["updateState"] =
            summary.updateState.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(summary.updateState);
        out["running"] = summary.runningPid != 0;
        out["runningPid"] = summary.runningPid != 0 ? nlohmann::ordered_json(summary.runningPid) : nullptr;
        out["rebootDue"] = summary.rebootDue;
        out["rebootStarted"] = summary.rebootStarted;
        out["lastRun"] = last;
        // Falls back to the last run, so a reader of lastReport need not compare the two; the text
        // output leaves its line out instead.
        out["lastReport"] = entry.is_null() ? last : entry;
        // The replace handler puts U+FFFD in place of invalid UTF-8, where the default one would
        // throw.
        return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    std::string out;
    const auto line = [&out](const std::string &name, const std::string &value) { out += name + ": " + value + "\n"; };
    std::string status = summary.status.empty() ? "unknown" : summary.status;
    if (summary.runningPid != 0)
        status += " (a run is going on, PID " + std::to_string(summary.runningPid) + ")";
    line("status", status);
    line("update state", summary.updateState.empty() ? "none" : summary.updateState);
    // Relies on summaryOf setting every key read here with its type, missing texts as "", because
    // get would throw on another type.
    const auto describe = [&line](const char *name, const nlohmann::ordered_json &report) {
        if (report.is_null()) {
            line(name, "none");
            return;
        }
        line(name, report["outcome"].get<std::string>() + ", mode " + report["mode"].get<std::string>() + ", ended " +
                       report["ended"].get<std::string>() + ", exit " + report["exitReport"].get<std::string>() + ", " +
                       std::to_string(report["done"].get<std::size_t>()) + " of " +
                       std::to_string(report["updates"].get<std::size_t>()) + " updates done");
        const nlohmann::ordered_json &failure = report["failure"];
        if (failure.is_object())
            line("  failure", failure.value("code", "") + ": " + failure.value("text", ""));
    };
    describe("last run", last);
    if (!entry.is_null())
        describe("last report", entry);
    line("reboot due", summary.rebootDue ? (summary.rebootStarted ? "yes, started" : "yes, not started") : "no");
    return out;
}

int printStatus(bool json)
{
    const std::string report = RUN_REPORT_FILE;
    // The directory keeps its slash, as readStatusSummary appends file names directly: "/a/b.json"
    // gives "/a/". Without a slash, npos + 1 wraps to 0 and the directory is empty.
    const StatusSummary summary = readStatusSummary(report.substr(0, report.rfind('/') + 1), LOCK_FILE);
    const std::string out = renderStatus(summary, json);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return 0;
}
