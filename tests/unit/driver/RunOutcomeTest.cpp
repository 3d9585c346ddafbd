/*
 * Checks how an update run is judged, recorded and shown again. The first two tests are tables:
 * facts about a run go in and one outcome word must come out, or an error text goes in and a code
 * with a weight must come out. The history tests add reports to a directory and read back which
 * numbered entries remain, once from a single process and once from several at the same time. The
 * status tests write a last run report, and in places a status word or history entries, then check
 * the summary read from them and its rendering. Tests that touch files work in their own temporary
 * directory, so none depends on what another left behind.
 */
#include "driver/RunOutcome.h"

#include "driver/ReportHistory.h"
#include "driver/RunReport.h"
#include "driver/StatusCommand.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace {

struct OutcomeCase {
    const char *name;
    OutcomeFacts facts;
    RunOutcome expected;
};

// Only the exit status is required, so a table row names just the facts up to the last one that is
// true. The flags are all bool and go by position: swapping two still compiles and silently tests
// another case. In facts(1, false, false, false, false, true) the fifth flag is set, which is
// offline.
OutcomeFacts facts(int exitStatus, bool refused = false, bool corrupted = false, bool installed = false,
                   bool found = false, bool offline = false, bool recovered = false, bool deferred = false)
{
    OutcomeFacts f;
    f.exitStatus = exitStatus;
    f.refused = refused;
    f.corrupted = corrupted;
    f.installed = installed;
    f.found = found;
    f.offline = offline;
    f.recovered = recovered;
    f.deferred = deferred;
    return f;
}

}  // namespace

TEST(RunOutcome, TheFirstRuleThatHoldsDecides)
{
    // Rows with several facts set pin the precedence. Exit status 1 with installed and found gives
    // FAILED, so a failure outweighs packages already installed, while the same status with
    // offline or recovered set gives the more specific word.
    const OutcomeCase cases[] = {
        {"nothing found", facts(0), RunOutcome::NONE},
        {"found and left", facts(0, false, false, false, true), RunOutcome::AVAILABLE},
        {"installed", facts(0, false, false, true, true), RunOutcome::UPDATED},
        {"put off on purpose", facts(0, false, false, false, true, false, false, true), RunOutcome::DEFERRED},
        // installing beats deferring: a run that installed some and put off others updated
        {"installed and put off", facts(0, false, false, true, true, false, false, true), RunOutcome::UPDATED},
        {"failed", facts(1, false, false, false, true), RunOutcome::FAILED},
        {"failed after installing", facts(1, false, false, true, true), RunOutcome::FAILED},
        {"unreachable", facts(1, false, false, false, false, true), RunOutcome::OFFLINE},
        {"recovered, then failed", facts(1, false, false, false, false, false, true), RunOutcome::RECOVERED},
        {"refused", facts(1, true), RunOutcome::REFUSED},
        // what the device is matters more than what the run did
        {"refused on a corrupted device", facts(2, true, true), RunOutcome::CORRUPTED},
        {"left corrupted", facts(2, false, true, true, true), RunOutcome::CORRUPTED},
    };
    // Comparing the words instead of the enum values makes a mismatch readable in the test output,
    // and the std::string on one side makes it a comparison of text, not of pointers.
    for (const OutcomeCase &c : cases)
        EXPECT_EQ(outcomeWord(decideOutcome(c.facts)), std::string(outcomeWord(c.expected))) << c.name;
}

TEST(RunOutcome, ErrorTextsGetTheirStableCodeAndWeight)
{
    struct Case {
        const char *text;
        const char *code;
        ErrorWeight weight;
    };
    // Similar openings must still be told apart: "invalid checksum on" gives package-checksum for
    // an .rpm but metadata-checksum for a file under repodata. The weight does not follow from the
    // code either, since metadata, rpm-failed and package-signature each appear once as CAUSE and
    // once as SUMMARY.
    const Case cases[] = {
        {"failed fetching 'repodata/repomd.xml' (Could not connect to server: Connection refused)", "network",
         ErrorWeight::CAUSE},
        {"failed fetching 'repodata/repomd.xml' (404 Not Found)", "server", ErrorWeight::CAUSE},
        {"failed fetching 'a.rpm' (authentication failed on server)", "authentication", ErrorWeight::CAUSE},
        {"invalid checksum on 'alpha-2.0-1.noarch.rpm'", "package-checksum", ErrorWeight::CAUSE},
        {"invalid checksum on 'repodata/abc-primary.xml.gz'", "metadata-checksum", ErrorWeight::CAUSE},
        {"invalid metadata signature", "index-signature", ErrorWeight::CAUSE},
        {"could not update repository data", "metadata", ErrorWeight::SUMMARY},
        {"package installation FAILED", "rpm-failed", ErrorWeight::CAUSE},
        {"hook failed: exit code 3", "hook-failed", ErrorWeight::CAUSE},
        {"not enough space in '/var/cache/updater/base' for the packages: 9 bytes needed, 1 available", "no-space",
         ErrorWeight::CAUSE},
        // the identity file's failure reads like a package's but is no cause
        {"failed opening '/sys/bus/i2c/eeprom' for initialization", "identity", ErrorWeight::INCIDENTAL},
        {"failed opening '/var/cache/updater/base/a.rpm' to check signature", "package-signature", ErrorWeight::CAUSE},
        {"no Serial in '/proc/cpuinfo'", "identity", ErrorWeight::INCIDENTAL},
        {"terminated by signal #15: Terminated", "interrupted", ErrorWeight::CAUSE},
        {"refusing cache directory '/var/cache/updater/' (not owned by root or writable by others)", "cache",
         ErrorWeight::CAUSE},
        {"refusing 'repodata/a-primary.xml.gz': elements nested more than 256 deep", "metadata", ErrorWeight::CAUSE},
        {"package 'a.rpm' is signed by key ID 6f03beeca8e2680a, which is not imported into the rpm database",
         "package-signature", ErrorWeight::SUMMARY},
        {"rpm: Failed dependencies:", "rpm-failed", ErrorWeight::SUMMARY},
        {"invalid 'count' value 'x' in 'history' element on line 3", "configuration", ErrorWeight::CAUSE},
        {"a text nobody wrote", "other", ErrorWeight::CAUSE},
    };
    for (const Case &c : cases) {
        const ErrorClass got = classifyError(c.text);
        EXPECT_EQ(std::string(got.code), c.code) << c.text;
        EXPECT_EQ(got.weight, c.weight) << c.text;
    }
}

TEST(ReportHistory, KeepsTheNewestWithinCountAndBytesAndLeavesOtherFiles)
{
    TempDir root;
    const std::string dir = root.path() + "/history";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    writeFile(dir + "/notes.txt", "kept");
    // Two digits instead of eight, so this must neither be counted, nor removed, nor raise the
    // next number. The first entry added below is still number 1.
    writeFile(dir + "/run-12.json", "not an entry");
    std::string path;
    {
        // 1 << 20 bytes is far more than five short reports need, so only the limit of three
        // entries can remove anything here.
        ReportHistory history(dir, 3, 1 << 20);
        for (int i = 1; i <= 5; ++i) {
            ASSERT_TRUE(history.add("report " + std::to_string(i) + "\n", path));
            // The seven literal zeros make an eight digit number only while i has one digit.
            EXPECT_EQ(path, dir + "/run-0000000" + std::to_string(i) + ".json");
        }
        // Entries come oldest first: after five adds with room for three, the front is report 3
        // and the back is report 5.
        const std::vector<ReportHistory::Entry> entries = history.entries();
        ASSERT_EQ(entries.size(), 3U);
        EXPECT_EQ(readFile(entries.front().path), "report 3\n");
        EXPECT_EQ(readFile(entries.back().path), "report 5\n");
    }
    // 4096 bytes at most: three reports of 1500 bytes do not fit, two do.
    ReportHistory small(dir, 10, 4096);
    // The directory still holds entries 3 to 5 with 9 bytes each. The big reports become 6, 7 and
    // 8; at the third, 6 to 8 alone would take 4500 bytes, so 6 has to go as well and 7 and 8 stay
    // with 3000.
    const std::string big(1500, 'x');
    ASSERT_TRUE(small.add(big, path));
    ASSERT_TRUE(small.add(big, path));
    ASSERT_TRUE(small.add(big, path));
    const std::vector<ReportHistory::Entry> entries = small.entries();
    ASSERT_EQ(entries.size(), 2U);
    // Numbering goes on from the files in the directory, not from the object: this second
    // ReportHistory continues after the 5 written by the first.
    EXPECT_EQ(entries.back().number, 8U);
    // larger than the whole bound alone: left out, nothing removed for it
    EXPECT_FALSE(small.add(std::string(5000, 'y'), path));
    EXPECT_EQ(small.entries().size(), 2U);
    EXPECT_EQ(listDirectory(dir),
              (std::vector<std::string>{"notes.txt", "run-00000007.json", "run-00000008.json", "run-12.json"}));
    // a history switched off adds nothing
    EXPECT_FALSE(ReportHistory(dir, 0, 4096).add("x", path));
}

TEST(ReportHistory, EntryNamesAreExactlyEightDigits)
{
    unsigned number = 0;
    EXPECT_TRUE(ReportHistory::entryNumber("run-00000042.json", number));
    EXPECT_EQ(number, 42U);
    // One deviation per name: seven digits, nine digits, a letter among the digits, a cut suffix,
    // and an extra character in front or behind. The whole name has to match, not just a part of
    // it.
    for (const char *name : {"run-0000042.json", "run-000000042.json", "run-0000004x.json", "run-00000042.jso",
                             ".run-00000042.json", "run-00000042.json~"})
        EXPECT_FALSE(ReportHistory::entryNumber(name, number)) << name;
}

TEST(StatusSummary, ARebootIsDueOnlyForPackagesInstalledInThisBoot)
{
    // The reports below carry this id to count as written in the current boot, so the test stops
    // if there is none.
    const std::string boot = currentBootId();
    ASSERT_FALSE(boot.empty());
    // The arguments are pasted into the JSON without escaping, so they must not contain quotes or
    // backslashes.
    const auto report = [](const std::string &mode, const std::string &bootId, bool done, const char *outcome) {
        return std::string("{\"schema\": 2, \"mode\": \"") + mode + "\", \"outcome\": \"" + outcome +
               "\", \"started\": \"s\", \"ended\": \"e\", \"exitReport\": \"OK\", \"failure\": null,"
               " \"device\": {\"bootId\": \"" +
               bootId + "\"}, \"updates\": [{\"name\": \"a\", \"done\": " + (done ? "true" : "false") + "}]}\n";
    };
    struct Case {
        const char *name;
        std::string lastRun;
        const char *status;
        bool due;
        bool started;
    };
    // A reboot is due when an update run in this boot has a package marked done. The third row
    // differs from the second only in its boot id, and that alone turns due to false. The status
    // word decides only whether the reboot has started: the first two rows share one report.
    const Case cases[] = {
        {"installed in this boot, reboot requested", report("update", boot, true, "updated"), "REBOOTING\n", true,
         true},
        {"installed in this boot with --no-reboot", report("update", boot, true, "updated"), "READY\n", true, false},
        {"installed before the last boot", report("update", "another-boot", true, "updated"), "READY\n", false, false},
        {"tested only", report("test", boot, true, "available"), "READY\n", false, false},
        {"nothing installed", report("update", boot, false, "failed"), "READY\n", false, false},
        {"a report that is no JSON", "{\"mode\": \n", "READY\n", false, false},
    };
    for (const Case &c : cases) {
        TempDir dir;
        writeFile(dir.file("last-run.json"), c.lastRun);
        writeFile(dir.file("status"), c.status);
        // Nothing creates the lock file, which is why no running process is expected in any row.
        const StatusSummary summary = readStatusSummary(dir.path() + "/", dir.file("lock"));
        EXPECT_EQ(summary.rebootDue, c.due) << c.name;
        EXPECT_EQ(summary.rebootStarted, c.started) << c.name;
        EXPECT_EQ(summary.runningPid, 0) << c.name;
        // With true the rendering is JSON, and parse throws if it is malformed, which fails the
        // test.
        const nlohmann::json shown = nlohmann::json::parse(renderStatus(summary, true));
        EXPECT_EQ(shown["rebootDue"], c.due) << c.name;
        // The word "schema" occurs in every report built by the lambda but not in the broken one,
        // so it tells which rows must show a null lastRun.
        EXPECT_EQ(shown["lastRun"].is_null(), c.lastRun.find("schema") == std::string::npos) << c.name;
    }
}

TEST(StatusSummary, TheNewestHistoryEntryShowsWhenItIsAnotherRunsReport)
{
    TempDir dir;
    const std::string updated = "{\"outcome\": \"updated\", \"mode\": \"update\", \"updates\": []}\n";
    const std::string refused = "{\"outcome\": \"refused\", \"mode\": \"update\", \"failure\": {\"code\": "
                                "\"rebooting\", \"text\": \"machine is rebooting after update, cannot start\"}}\n";
    writeFile(dir.file("last-run.json"), updated);
    ASSERT_EQ(mkdir(dir.file("history").c_str(), 0755), 0);
    // The same text as last-run.json, as when the newest entry records that very run.
    writeFile(dir.file("history/run-00000001.json"), updated);
    StatusSummary summary = readStatusSummary(dir.path() + "/", dir.file("lock"));
    EXPECT_EQ(summary.lastEntry, "");  // the same run: shown once
    // A higher number makes this the newest entry, and its text differs from last-run.json, so the
    // summary must now carry it verbatim beside the last run.
    writeFile(dir.file("history/run-00000002.json"), refused);
    summary = readStatusSummary(dir.path() + "/", dir.file("lock"));
    EXPECT_EQ(summary.lastEntry, refused);
    const std::string text = renderStatus(summary, false);
    EXPECT_NE(text.find("last run: updated, mode update"), std::string::npos) << text;
    EXPECT_NE(text.find("last report: refused, mode update"), std::string::npos) << text;
    EXPECT_NE(text.find("  failure: rebooting: machine is rebooting after update, cannot start\n"), std::string::npos)
        << text;
}

TEST(ReportHistory, ProcessesAddingAtOnceNeverReplaceEachOthersEntries)
{
    // Each writer links its entry under the next free number; a number another writer took
    // meanwhile is passed over, never replaced. Eight processes add 25 entries each at
    // once: all 200 texts must be there, each once.
    TempDir root;
    // Unlike in the first history test, the directory is not made here, so the writers also meet
    // while it does not exist yet.
    const std::string dir = root.path() + "/history";
    constexpr int WRITERS = 8;
    constexpr int EACH = 25;
    std::vector<pid_t> children;
    // Nothing is ever written to this pipe. Children block in read until every copy of the write
    // end is closed, then get 0 for end of file.
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    for (int writer = 0; writer < WRITERS; ++writer) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each child inherits a copy of the write end. If it stayed open, the child's own read
            // would never see the end of file.
            close(start[1]);
            char go;
            // all start together when the pipe closes
            if (read(start[0], &go, 1) < 0)
                _exit(2);
            // Both limits lie far above 200 short entries, so nothing is pruned and a missing text
            // can only mean a lost or replaced entry.
            ReportHistory history(dir, 1000, std::uint64_t(1) << 30);
            std::string path;
            for (int i = 0; i < EACH; ++i) {
                if (!history.add(std::to_string(writer) + "-" + std::to_string(i) + "\n", path))
                    _exit(1);
            }
            // _exit leaves without running the exit handlers or flushing the output buffers copied
            // from the parent. The exit status is how a child reports its result.
            _exit(0);
        }
        children.push_back(pid);
    }
    close(start[0]);
    // This releases the writers, so it has to come before the waitpid loop; otherwise parent and
    // children would wait for each other.
    close(start[1]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::vector<ReportHistory::Entry> entries = ReportHistory(dir, 1000, std::uint64_t(1) << 30).entries();
    // A set drops duplicates, so its size reaches 200 only if all texts differ, while the entry
    // count alone would not notice one text stored twice.
    std::set<std::string> texts;
    for (const ReportHistory::Entry &entry : entries)
        texts.insert(readFile(entry.path));
    EXPECT_EQ(entries.size(), std::size_t(WRITERS * EACH));
    EXPECT_EQ(texts.size(), std::size_t(WRITERS * EACH));
    // every writer's own entries in its order: numbers rise with each add of one process
    for (int writer = 0; writer < WRITERS; ++writer) {
        unsigned last = 0;
        for (int i = 0; i < EACH; ++i) {
            const std::string text = std::to_string(writer) + "-" + std::to_string(i) + "\n";
            const auto found = std::find_if(entries.begin(), entries.end(), [&text](const ReportHistory::Entry &e) {
                return readFile(e.path) == text;
            });
            // An assertion that ends the test, because found is dereferenced next.
            ASSERT_NE(found, entries.end()) << text;
            // Gaps are fine, since other writers take numbers in between: 4 followed by 9 passes,
            // 9 followed by 4 does not.
            EXPECT_GT(found->number, last) << text;
            last = found->number;
        }
    }
}
