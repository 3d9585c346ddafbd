/*
 * Checks the JSON report of a run: which updates, errors and repository data it lists, and how its
 * text is laid out. The fixture gives each test a temporary root and a freshly reset runReport(),
 * the one shared report object. A test calls begin and arm, adds its notes, and then either calls
 * finish, which writes the file that written() parses back, or render, which returns the text
 * directly. Log messages reach the report through an observer that the test sets on theLogger().
 */
#include "driver/RunReport.h"

#include "driver/Status.h"
#include "package/Package.h"
#include "support/Logger.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

// The architecture defaults to empty. The installed packages of the first test use that, and an
// armv7hl update must still find the kernel it replaces among them.
Package package(const char *name, EVR evr, const char *arch = "")
{
    Package p;
    p.m_sName = name;
    p.m_evr = evr;
    p.m_sArch = arch;
    return p;
}

class RunReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdir makes one level per call, so the parents come first. ASSERT ends the set-up at the
        // first failure.
        ASSERT_EQ(mkdir((m_root.path() + "/var").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((m_root.path() + "/var/lib").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((m_root.path() + "/var/lib/updater").c_str(), 0755), 0);
        setStatusRootForTests(m_root.path());
        // The report object outlives a test, so what an earlier test noted has to go before this
        // one starts.
        runReport().reset();
        runReport().setPathForTests(m_root.path() + RUN_REPORT_FILE);
    }
    void TearDown() override
    {
        setStatusRootForTests("");
        runReport().reset();
        // The observers set in these tests add to runReport(). Left in place, one would put the
        // log lines of a later test into that test's report.
        theLogger().setObserver(nullptr, FATAL);
    }

    // parse throws on malformed JSON, which fails the test, so each call also checks that the file
    // is valid.
    nlohmann::json written() { return nlohmann::json::parse(readFile(m_root.path() + RUN_REPORT_FILE)); }

    TempDir m_root;
};

}  // namespace

TEST_F(RunReportTest, UpdatesKeepTheirLastPassAndTheVersionTheyReplace)
{
    RunReport &report = runReport();
    PackageList installed;
    installed.insert(package("kernel", EVR(0, "5.10", "1")));
    // The highest of the three kernels stands neither first nor last. Version parts compare as
    // numbers, 15 > 10 > 4, so "from" must be 5.15-2; comparing them as text would pick 5.4.
    installed.insert(package("kernel", EVR(0, "5.15", "2")));
    installed.insert(package("kernel", EVR(0, "5.4", "9")));
    installed.insert(package("tool", EVR(0, "1.0", "1")));
    PackageList offered;  // the repository's records, which the sets name
    UpdateSet check;
    check.insert(offered.insert(package("kernel", EVR(0, "6.1", "1"), "armv7hl")));
    // An epoch other than 0 is shown and an empty release leaves no dash, so this becomes "2:1.1".
    check.insert(offered.insert(package("tool", EVR(2, "1.1", ""), "noarch")));
    check.insert(offered.insert(package("fresh", EVR(0, "1.0", "1"), "noarch")));
    UpdateSet install;
    install.insert(offered.insert(package("kernel", EVR(0, "6.1", "1"), "armv7hl")));

    report.begin();
    report.arm("update");
    report.beginPass(0);
    report.noteUpdates(check, &installed);
    report.beginPass(1);
    // The kernel is noted again in pass 1 and its entry moves there, while fresh and tool keep
    // pass 0.
    report.noteUpdates(install, &installed);
    // Marks the updates of the current pass as done. Pass 1 holds just the kernel, so fresh and
    // tool stay at false.
    report.passSucceeded();
    // The braces hold the exit status, the reboot flag and the signal, in that order.
    ASSERT_TRUE(report.finish({0, true, 0}));

    const nlohmann::json expected = nlohmann::json::parse(R"([
        {"name": "fresh", "arch": "noarch", "from": "", "to": "1.0-1", "pass": 0, "done": false},
        {"name": "kernel", "arch": "armv7hl", "from": "5.15-2", "to": "6.1-1", "pass": 1, "done": true},
        {"name": "tool", "arch": "noarch", "from": "1.0-1", "to": "2:1.1", "pass": 0, "done": false}])");
    const nlohmann::json json = written();
    EXPECT_EQ(json["updates"], expected) << json.dump(2);
    EXPECT_EQ(json["mode"], "update");
    EXPECT_EQ(json["exitReport"], "OK");
    EXPECT_EQ(json["reboot"], true);
    EXPECT_TRUE(json["repository"].is_null());
    // The words of the files; no file, or no known word in it, is null.
    EXPECT_TRUE(json["status"].is_null());
    EXPECT_TRUE(json["updateState"].is_null());
    writeFile(m_root.path() + STATUS_FILE, "REBOOTING\n");
    // "complete" is no word known for the update state, so the value stays null although the file
    // now exists.
    writeFile(m_root.path() + UPDATE_STATE_FILE, "complete\n");
    // render reads the status files anew and takes the end time as its second argument, so it can
    // be asked again after finish.
    const nlohmann::json again = nlohmann::json::parse(report.render({0, true, 0}, 0));
    EXPECT_EQ(again["status"], "REBOOTING");
    EXPECT_TRUE(again["updateState"].is_null());
    EXPECT_EQ(again["ended"], "1970-01-01T00:00:00Z");
    // Written once: the exit path may pass twice when a raised signal lets the process live.
    EXPECT_TRUE(report.finish({1, false, 0}));
    // The second finish reports success but leaves the file alone: exitStatus is still the 0 of
    // the first call, not 1.
    EXPECT_EQ(written()["exitStatus"], 0);
}

TEST_F(RunReportTest, BothBuildsOfANameInstalledInTwoArchitecturesAreListed)
{
    RunReport &report = runReport();
    PackageList installed;
    // The two builds have different installed versions, so a lookup by name alone would show up:
    // x86_64 must come from 1.0-1 and i686 from 1.5-1.
    installed.insert(package("lib", EVR(0, "1.0", "1"), "x86_64"));
    installed.insert(package("lib", EVR(0, "1.5", "1"), "i686"));
    PackageList offered;
    UpdateSet updates;
    updates.insert(offered.insert(package("lib", EVR(0, "2.0", "1"), "x86_64")));
    updates.insert(offered.insert(package("lib", EVR(0, "2.0", "1"), "i686")));
    report.begin();
    report.arm("update");
    report.beginPass(0);
    report.noteUpdates(updates, &installed);
    report.beginPass(1);
    // Noting the same set again must move both entries to pass 1, not add two more. Without
    // passSucceeded they stay not done.
    report.noteUpdates(updates, &installed);
    ASSERT_TRUE(report.finish({0, false, 0}));
    const nlohmann::json expected = nlohmann::json::parse(R"([
        {"name": "lib", "arch": "i686", "from": "1.5-1", "to": "2.0-1", "pass": 1, "done": false},
        {"name": "lib", "arch": "x86_64", "from": "1.0-1", "to": "2.0-1", "pass": 1, "done": false}])");
    EXPECT_EQ(written()["updates"], expected) << written().dump(2);
}

TEST_F(RunReportTest, ErrorsAreBoundedAndAnyBytesGiveValidJson)
{
    RunReport &report = runReport();
    report.begin();
    report.arm("check");
    LogCapture log;  // records at TRACE and above, standard error off
    // The observer's level keeps the warning below out of the report, while ERROR and FATAL get
    // in.
    theLogger().setObserver([](int, const char *text) { runReport().addError(text); }, ERROR);
    logMessage(WARNING, "not an error");
    logMessage(ERROR, "bad byte \xff in '%s'", "name");
    logMessage(FATAL, "ends with a newline\n");
    // With the two messages above, MAX_ERRORS + 5 errors arrive. The first MAX_ERRORS are kept and
    // the last 5 are just counted in errorsOmitted.
    for (std::size_t i = 0; i < RunReport::MAX_ERRORS + 3; ++i)
        logMessage(ERROR, "error %zu", i);
    report.noteIndex({{"primary", RepoDataEntry{}}});
    report.setRepository("base", "http://example.com/repo/");
    ASSERT_TRUE(report.finish({1, false, 15}));

    const nlohmann::json json = written();
    ASSERT_EQ(json["errors"].size(), RunReport::MAX_ERRORS);
    // JSON text must be UTF-8, so the stray byte ff is replaced by U+FFFD, the bytes ef bf bd.
    EXPECT_EQ(json["errors"][0], "bad byte \xef\xbf\xbd in 'name'");
    EXPECT_EQ(json["errors"][1], "ends with a newline\n");
    EXPECT_EQ(json["errors"][2], "error 0");
    EXPECT_EQ(json["errorsOmitted"], 5);
    EXPECT_EQ(json["signal"], 15);
    EXPECT_EQ(json["exitReport"], "ERROR");
    EXPECT_EQ(json["repository"]["id"], "base");
    // An index without timestamps has no time.
    EXPECT_TRUE(json["repository"]["indexTimestamp"].is_null());
}

// The report is written out directly, laid out as nlohmann's indented dump of the same values
// would be: a dump of the parsed text gives the text back byte for byte, for empty and full
// arrays alike and for texts that need escaping.
TEST_F(RunReportTest, TheTextIsLaidOutAsAnIndentedDump)
{
    RunReport &report = runReport();
    report.begin();
    report.arm("check");
    const std::string empty = report.render({0, false, 0}, 0);
    EXPECT_NE(empty.find("\"updates\": [],\n"), std::string::npos) << empty;

    LogCapture log;
    theLogger().setObserver([](int, const char *text) { runReport().addError(text); }, ERROR);
    // JSON demands escapes for the quote, the backslash and control characters below 0x20, but not
    // for DEL (0x7f).
    logMessage(ERROR, "quote \" backslash \\ tab \t bell \a del \x7f");
    // e2 82 begins a three-byte sequence that is cut short. The two bytes together become one
    // U+FFFD, while the complete c3 a9 passes unchanged.
    logMessage(ERROR, "bad byte \xff, cut sequence \xe2\x82 and \xc3\xa9");
    report.setRepository("base", "http://example.com/\"repo\"/");
    report.noteIndex({{"primary", RepoDataEntry{"primary", "", "", {}, {}, 1766087460, 0}}});
    PackageList installed;
    installed.insert(package("t\xc3\xa9l\xc3\xa9", EVR(0, "1.0", "1")));
    PackageList offered;
    UpdateSet updates;
    updates.insert(offered.insert(package("t\xc3\xa9l\xc3\xa9", EVR(1, "2.0", "1"), "armv7hl")));
    updates.insert(offered.insert(package("plain", EVR(0, "1.0", "1"), "noarch")));
    report.noteUpdates(updates, &installed);
    const std::string full = report.render({2, true, 15}, 1766087460);

    for (const std::string &text : {empty, full}) {
        // ordered_json keeps the keys in the order of the text. Plain json would sort them, and
        // the dump could not match.
        const auto parsed = nlohmann::ordered_json::parse(text);
        EXPECT_EQ(text, parsed.dump(2) + "\n");
    }
    const auto parsed = nlohmann::ordered_json::parse(full);
    EXPECT_EQ(parsed["errors"][0], "quote \" backslash \\ tab \t bell \a del \x7f");
    EXPECT_EQ(parsed["errors"][1], "bad byte \xef\xbf\xbd, cut sequence \xef\xbf\xbd and \xc3\xa9");
    // Updates are listed by name, so "plain" comes first and the accented name is at index 1.
    EXPECT_EQ(parsed["updates"][1]["from"], "1.0-1");
    EXPECT_EQ(parsed["repository"]["indexTimestamp"], 1766087460);
    EXPECT_EQ(parsed["signal"], 15);
}

TEST_F(RunReportTest, NotArmedWritesNothingAndTimesAreUTC)
{
    // Without arm there is nothing to write, and finish counts that as success.
    EXPECT_TRUE(runReport().finish({0, false, 0}));
    EXPECT_EQ(readFile(m_root.path() + RUN_REPORT_FILE), "");
    EXPECT_EQ(isoTimeUTC(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(isoTimeUTC(1766087460), "2025-12-18T19:51:00Z");
    // The formatter does its own calendar arithmetic (the signal handler may not call the C
    // library's): compare it with gmtime around leap days, century years and year ends.
    for (const std::time_t day : {951782400L /* 2000-02-29 */, 4107456000L /* 2100-02-28 */, 1709164800L, 1735603200L,
                                  4102358400L, 253402128000L /* 9999-12-30 */}) {
        // The offsets reach both neighbouring days and the seconds next to midnight. For
        // 2100-02-28, adding 86400 must give 2100-03-01, since 2100 is no leap year.
        for (const std::time_t offset : {-86400L, -1L, 0L, 1L, 43199L, 86399L, 86400L}) {
            const std::time_t when = day + offset;
            struct tm parts {};
            char expected[32];
            ASSERT_NE(gmtime_r(&when, &parts), nullptr);
            ASSERT_GT(strftime(expected, sizeof(expected), "%Y-%m-%dT%H:%M:%SZ", &parts), 0U);
            EXPECT_EQ(isoTimeUTC(when), expected) << when;
        }
    }
}
