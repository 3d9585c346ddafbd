#include "support/Logger.h"

#include "testsupport/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <rpm/rpmlog.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Puts the logger back as the process starts with it, and again afterwards.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { theLogger().reset(); }
    // Runs after a failed ASSERT as well, so outputs pointing into a deleted temporary directory
    // are not left for the next test.
    void TearDown() override { theLogger().reset(); }
};

// Sends standard error to a file while it lives.
class StderrCapture {
public:
    // Redirects descriptor 2 itself and not the stdio stream, so output that bypasses stdio is
    // captured too.
    StderrCapture()
    {
        // Text still buffered from before would otherwise end up in the capture file.
        fflush(stderr);
        m_iSaved = dup(2);
        int fd = open(m_dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        // Descriptor 2 now refers to the open file, so the first number is no longer needed.
        close(fd);
    }
    ~StderrCapture() { restore(); }
    // Ends the capture before reading, so the text is complete. Later output goes to the real
    // standard error again, and a second call returns the same text.
    std::string text()
    {
        restore();
        return readFile(m_dir.file("stderr"));
    }

private:
    // Called by both text() and the destructor; m_iSaved at -1 marks the work as done, so the
    // saved descriptor is closed once. The flush has to come before dup2, or buffered text would
    // go to the real standard error.
    void restore()
    {
        if (m_iSaved >= 0) {
            fflush(stderr);
            dup2(m_iSaved, 2);
            close(m_iSaved);
            m_iSaved = -1;
        }
    }
    // Destroyed after the destructor's body has run restore(), so the file outlives the
    // redirection.
    TempDir m_dir;
    int m_iSaved = -1;
};

TEST_F(LoggerTest, StartsWithInfoToStandardErrorOnly)
{
    // A separate object shows what the constructor sets; theLogger() has already been through
    // reset().
    Logger fresh;
    EXPECT_EQ(fresh.threshold(), INFO);
    EXPECT_TRUE(fresh.toStderr());
    EXPECT_FALSE(fresh.toSyslog());
    EXPECT_TRUE(fresh.files().empty());
    EXPECT_EQ(fresh.ident(), "");
}

// The logger adds a newline whatever the text ends with, so a message with its own newline is
// followed by an empty line. An empty text still gets the level, the colon and the blank.
TEST_F(LoggerTest, StandardErrorRecordsAreLevelColonBlankText)
{
    StderrCapture capture;
    logMessage(INFO, "update %s has %d packages", "pass 1", 3);
    logMessage(DEBUG, "dropped at the initial threshold");
    logMessage(ERROR, "ends with a newline\n");
    logMessage(FATAL, "%s", "");
    EXPECT_EQ(capture.text(), "INFO: update pass 1 has 3 packages\n"
                              "ERROR: ends with a newline\n\n"
                              "FATAL: \n");
}

TEST_F(LoggerTest, StandardErrorCanBeSwitchedOff)
{
    StderrCapture capture;
    theLogger().setStderr(false);
    logMessage(FATAL, "not shown");
    EXPECT_EQ(capture.text(), "");
}

// A caller may log first and look at errno afterwards, so writing a record has to leave the value
// as it was. errnoText() then describes that same value.
TEST_F(LoggerTest, RecordsDoNotChangeErrno)
{
    TempDir dir;
    ASSERT_TRUE(theLogger().addLogFile(dir.file("log"), TRACE, false));
    theLogger().setStderr(false);
    errno = ENOENT;
    logMessage(INFO, "something");
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(errnoText(), "No such file or directory");
}

// A global threshold, a file's minimum and the lines that get through both.
struct FileLevelCase {
    LogLevel threshold;
    LogLevel minLevel;
    std::vector<std::string> expected;
};

class FileLevels : public LoggerTest, public ::testing::WithParamInterface<FileLevelCase> {};

// The stricter of the two limits decides. Threshold WARNING (3) with minimum TRACE (0) lets 3 to 5
// through; threshold DEBUG (1) with minimum ERROR (4) leaves 4 and 5.
TEST_P(FileLevels, FileGetsWhatPassesBothThresholdAndItsMinimum)
{
    const FileLevelCase &c = GetParam();
    TempDir dir;
    theLogger().setStderr(false);
    theLogger().setThreshold(c.threshold);
    ASSERT_TRUE(theLogger().addLogFile(dir.file("log"), c.minLevel, false));
    // The levels are consecutive numbers from 0 to 5, so the loop meets each one and the number in
    // the text equals the level.
    for (int level = TRACE; level <= FATAL; ++level)
        logMessage(level, "record %d", level);
    std::string expected;
    for (const std::string &line : c.expected)
        expected += line + "\n";
    EXPECT_TRUE(fileContainsExactly(dir.file("log"), expected));
}

INSTANTIATE_TEST_SUITE_P(
    Levels, FileLevels,
    ::testing::Values(
        FileLevelCase{TRACE, INFO, {"INFO: record 2", "WARNING: record 3", "ERROR: record 4", "FATAL: record 5"}},
        FileLevelCase{TRACE,
                      TRACE,
                      {"TRACE: record 0", "DEBUG: record 1", "INFO: record 2", "WARNING: record 3", "ERROR: record 4",
                       "FATAL: record 5"}},
        FileLevelCase{WARNING, TRACE, {"WARNING: record 3", "ERROR: record 4", "FATAL: record 5"}},
        FileLevelCase{DEBUG, ERROR, {"ERROR: record 4", "FATAL: record 5"}}));

// The TRACE record reaches neither file: a file's low minimum cannot bring back what the threshold
// has dropped.
TEST_F(LoggerTest, SeveralFilesEachWithItsOwnMinimum)
{
    TempDir dir;
    theLogger().setStderr(false);
    theLogger().setThreshold(DEBUG);
    ASSERT_TRUE(theLogger().addLogFile(dir.file("all"), TRACE, false));
    ASSERT_TRUE(theLogger().addLogFile(dir.file("errors"), ERROR, false));
    logMessage(TRACE, "below the threshold");
    logMessage(DEBUG, "detail");
    logMessage(ERROR, "failure");
    EXPECT_TRUE(fileContainsExactly(dir.file("all"), "DEBUG: detail\nERROR: failure\n"));
    EXPECT_TRUE(fileContainsExactly(dir.file("errors"), "ERROR: failure\n"));
}

TEST_F(LoggerTest, AddingAPathTwiceKeepsOneOutputAndItsContent)
{
    TempDir dir;
    std::string path = dir.file("log");
    theLogger().setStderr(false);
    theLogger().setThreshold(TRACE);
    ASSERT_TRUE(theLogger().addLogFile(path, TRACE, true));
    logMessage(DEBUG, "first");
    // Asks for truncation and a higher minimum: only the minimum changes.
    ASSERT_TRUE(theLogger().addLogFile(path, WARNING, false));
    // The path identifies the output. A second entry for it would write each record twice.
    EXPECT_EQ(theLogger().files().size(), 1u);
    logMessage(INFO, "not for this file any more");
    logMessage(WARNING, "second");
    EXPECT_TRUE(fileContainsExactly(path, "DEBUG: first\nWARNING: second\n"));
}

// The last argument chooses between appending (true) and truncating (false) when a path is added
// for the first time.
TEST_F(LoggerTest, AppendKeepsAnOldFileAndTruncateEmptiesIt)
{
    TempDir dir;
    theLogger().setStderr(false);
    writeFile(dir.file("appended"), "old\n");
    writeFile(dir.file("truncated"), "old\n");
    ASSERT_TRUE(theLogger().addLogFile(dir.file("appended"), INFO, true));
    ASSERT_TRUE(theLogger().addLogFile(dir.file("truncated"), INFO, false));
    logMessage(INFO, "new");
    EXPECT_TRUE(fileContainsExactly(dir.file("appended"), "old\nINFO: new\n"));
    EXPECT_TRUE(fileContainsExactly(dir.file("truncated"), "INFO: new\n"));
}

TEST_F(LoggerTest, AFileThatCannotBeOpenedIsReportedAndNotAdded)
{
    TempDir dir;
    // Gives the error record somewhere to go: the file that fails to open cannot report its own
    // failure.
    LogCapture log;
    std::string path = dir.file("missing/log");
    EXPECT_FALSE(theLogger().addLogFile(path, TRACE, true));
    EXPECT_EQ(log.records(),
              std::vector<std::string>{"ERROR: cannot open log file " + path + ": No such file or directory"});
    EXPECT_EQ(theLogger().files().size(), 1u);  // only the capture's own file
}

// The result tells whether the path was among the outputs, so a second removal gives false.
// Removing stops the writing but leaves the file and its content on disk.
TEST_F(LoggerTest, RemoveLogFile)
{
    TempDir dir;
    theLogger().setStderr(false);
    ASSERT_TRUE(theLogger().addLogFile(dir.file("log"), TRACE, false));
    EXPECT_FALSE(theLogger().removeLogFile(dir.file("never-added")));
    EXPECT_EQ(theLogger().files().size(), 1u);
    logMessage(INFO, "kept");
    EXPECT_TRUE(theLogger().removeLogFile(dir.file("log")));
    EXPECT_TRUE(theLogger().files().empty());
    logMessage(INFO, "after removal");
    EXPECT_TRUE(fileContainsExactly(dir.file("log"), "INFO: kept\n"));
    EXPECT_FALSE(theLogger().removeLogFile(dir.file("log")));
}

// Numbers below TRACE and above FATAL must not reach past the known levels: -1, 6 and 100 become
// "UNKNOWN" with the lowest syslog priority.
TEST_F(LoggerTest, LevelNamesAndSyslogPriorities)
{
    struct {
        int level;
        const char *name;
        int priority;
    } cases[] = {{-1, "UNKNOWN", LOG_DEBUG}, {TRACE, "TRACE", LOG_DEBUG},       {DEBUG, "DEBUG", LOG_DEBUG},
                 {INFO, "INFO", LOG_INFO},   {WARNING, "WARNING", LOG_WARNING}, {ERROR, "ERROR", LOG_ERR},
                 {FATAL, "FATAL", LOG_CRIT}, {6, "UNKNOWN", LOG_DEBUG},         {100, "UNKNOWN", LOG_DEBUG}};
    for (const auto &c : cases) {
        EXPECT_STREQ(levelName(c.level), c.name) << c.level;
        EXPECT_EQ(syslogPriority(c.level), c.priority) << c.level;
    }
}

TEST_F(LoggerTest, ARecordAtAnUnknownLevelIsWrittenWithThatName)
{
    TempDir dir;
    theLogger().setStderr(false);
    ASSERT_TRUE(theLogger().addLogFile(dir.file("log"), TRACE, false));
    // 6 is one above FATAL, so it passes the threshold and the file's minimum by plain comparison,
    // and just the name falls back.
    logMessage(6, "beyond fatal");
    EXPECT_TRUE(fileContainsExactly(dir.file("log"), "UNKNOWN: beyond fatal\n"));
}

// Shared by the two word parsers, so the result is an int that holds either a level or a facility.
struct WordCase {
    const char *word;
    int result;
    // Whether the word is refused, which means one ERROR record and the default value in result.
    bool error;
};

// The match is exact: case counts, blanks are not trimmed, and the accepted word is "warn", so
// "warning" falls back to INFO with an error like any unknown word.
TEST_F(LoggerTest, ParseLogLevel)
{
    const WordCase cases[] = {{"trace", TRACE, false},  {"debug", DEBUG, false}, {"info", INFO, false},
                              {"warn", WARNING, false}, {"error", ERROR, false}, {"fatal", FATAL, false},
                              {"warning", INFO, true},  {"Debug", INFO, true},   {"", INFO, true},
                              {"info ", INFO, true}};
    for (const WordCase &c : cases) {
        LogCapture log;
        EXPECT_EQ(parseLogLevel(c.word), c.result) << c.word;
        std::vector<std::string> expected;
        if (c.error)
            expected.push_back(std::string("ERROR: unrecognized logger level '") + c.word + "' using 'info'");
        EXPECT_EQ(log.records(), expected);
    }
}

// A facility is its syslog code shifted left by three bits, which leaves room for the priority:
// local0 is 16 << 3 = 128 and local7 is 23 << 3 = 184. "kern" is refused although syslog defines
// such a facility.
TEST_F(LoggerTest, ParseSyslogFacility)
{
    const WordCase cases[] = {{"daemon", LOG_DAEMON, false}, {"user", LOG_USER, false},    {"local0", 128, false},
                              {"local1", 136, false},        {"local2", 144, false},       {"local3", 152, false},
                              {"local4", 160, false},        {"local5", 168, false},       {"local6", 176, false},
                              {"local7", 184, false},        {"local8", LOG_DAEMON, true}, {"Daemon", LOG_DAEMON, true},
                              {"kern", LOG_DAEMON, true},    {"", LOG_DAEMON, true}};
    for (const WordCase &c : cases) {
        LogCapture log;
        EXPECT_EQ(parseSyslogFacility(c.word), c.result) << c.word;
        std::vector<std::string> expected;
        if (c.error)
            expected.push_back(std::string("ERROR: unrecognized syslog facility '") + c.word + "' using 'daemon'");
        EXPECT_EQ(log.records(), expected);
    }
    EXPECT_EQ(LOG_DAEMON, 24);
    EXPECT_EQ(LOG_USER, 8);
}

TEST_F(LoggerTest, RpmPrioritiesMapToLevels)
{
    // The index is the rpm priority, numbered as in syslog from 0 (emergency) to 7 (debug). The
    // last two entries and the -1 below lie outside that range and become ERROR, which the default
    // threshold does not drop.
    const LogLevel expected[] = {FATAL, FATAL, FATAL, ERROR, WARNING, INFO, INFO, DEBUG, ERROR, ERROR};
    for (int priority = 0; priority < 10; ++priority)
        EXPECT_EQ(rpmPriorityLevel(priority), expected[priority]) << priority;
    EXPECT_EQ(rpmPriorityLevel(-1), ERROR);
}

// Real records of the rpm library, through the callback it was given.
TEST_F(LoggerTest, RpmLibraryRecordsArriveThroughTheBridge)
{
    installRpmLogBridge();
    {
        LogCapture log(INFO);
        // The bridge puts "rpmlib: " in front and removes one trailing newline, since the logger
        // adds its own; the next record has none and comes out alike.
        rpmlog(RPMLOG_ERR, "cannot open %s\n", "Packages");
        rpmlog(RPMLOG_WARNING, "no newline here");
        rpmlog(RPMLOG_DEBUG, "dropped at the default threshold\n");
        EXPECT_EQ(log.text(), "ERROR: rpmlib: cannot open Packages\n"
                              "WARNING: rpmlib: no newline here\n");
    }
    {
        // rpm itself passes debug records on only at debug verbosity.
        int verbosity = rpmlogSetMask(0);
        // The call above with 0 returned the current mask without changing it. This one sets the
        // bits of all priorities up to debug.
        rpmlogSetMask(RPMLOG_UPTO(RPMLOG_DEBUG));
        LogCapture log(DEBUG);
        rpmlog(RPMLOG_DEBUG, "opening db\n");
        // One of the two newlines is removed and the other stays in the text, which gives the
        // empty record at the end.
        rpmlog(RPMLOG_CRIT, "two newlines\n\n");
        // The mask is global to the rpm library, so leaving it at debug would affect later tests.
        rpmlogSetMask(verbosity);
        EXPECT_EQ(log.records(),
                  (std::vector<std::string>{"DEBUG: rpmlib: opening db", "FATAL: rpmlib: two newlines", ""}));
    }
}

// rpm by default prints errors to standard error itself. The exact comparison fails if that output
// appears beside the logger's.
TEST_F(LoggerTest, RpmRecordsNeverReachStandardErrorTwice)
{
    installRpmLogBridge();
    StderrCapture capture;
    rpmlog(RPMLOG_ERR, "only once\n");
    EXPECT_EQ(capture.text(), "ERROR: rpmlib: only once\n");
}

std::vector<std::string> s_observed;

void observe(int level, const char *text);

// A burst gathers what goes to standard error and the files and writes it at its end, the
// same bytes in the same order; a long burst writes as it goes; the observer is not held up.
TEST_F(LoggerTest, BurstWritesTheSameRecordsAtItsEnd)
{
    TempDir dir;
    ASSERT_TRUE(theLogger().addLogFile(dir.file("all"), TRACE, false));
    ASSERT_TRUE(theLogger().addLogFile(dir.file("warnings"), WARNING, false));
    s_observed.clear();
    theLogger().setObserver(observe, ERROR);
    StderrCapture capture;
    {
        Logger::Burst burst;
        logMessage(INFO, "first %d", 1);
        logMessage(ERROR, "second");
        {
            Logger::Burst nested;
            logMessage(WARNING, "third");
        }
        EXPECT_EQ(readFile(dir.file("all")), "");
        EXPECT_EQ(readFile(dir.file("warnings")), "");
        EXPECT_EQ(s_observed, (std::vector<std::string>{"ERROR second"}));
    }
    EXPECT_EQ(readFile(dir.file("all")), "INFO: first 1\nERROR: second\nWARNING: third\n");
    EXPECT_EQ(readFile(dir.file("warnings")), "ERROR: second\nWARNING: third\n");
    std::string expected = "INFO: first 1\nERROR: second\nWARNING: third\n";
    {
        Logger::Burst burst;
        const std::string line(1000, 'y');
        while (expected.size() < 2 * Logger::BURST_BYTES) {
            logMessage(INFO, "%s", line.c_str());
            expected += "INFO: " + line + "\n";
        }
        EXPECT_GT(readFile(dir.file("all")).size(), Logger::BURST_BYTES);
    }
    EXPECT_EQ(readFile(dir.file("all")), expected);
    EXPECT_EQ(capture.text(), expected);
    theLogger().setObserver(nullptr, FATAL);
}

void observe(int level, const char *text)
{
    s_observed.push_back(std::string(levelName(level)) + " " + text);
}

// Work done ahead on a thread of its own: its records (the rpm library's among them) wait for
// release, which writes them whole and in order where it is called; dropped ones never appear.
TEST_F(LoggerTest, HeldRecordsAppearOnlyWhereTheyAreReleased)
{
    installRpmLogBridge();
    s_observed.clear();
    theLogger().setObserver(observe, ERROR);
    const std::string longText(3000, 'x');
    LogCapture log(DEBUG);
    HeldRecords kept;
    HeldRecords dropped;
    std::thread ahead([&] {
        {
            HeldRecords::Scope scope(kept);
            logMessage(DEBUG, "read %d headers", 3);
            logMessage(TRACE, "below the threshold");
            rpmlog(RPMLOG_ERR, "damaged header #%d\n", 7);
            logMessage(INFO, "%s", longText.c_str());
            {
                HeldRecords::Scope inner(dropped);
                logMessage(ERROR, "never shown");
            }
            logMessage(WARNING, "after the inner scope");
        }
        logMessage(INFO, "outside any scope");
    });
    ahead.join();
    logMessage(INFO, "before the release");
    EXPECT_EQ(log.records(), (std::vector<std::string>{"INFO: outside any scope", "INFO: before the release"}));
    EXPECT_TRUE(s_observed.empty());
    EXPECT_FALSE(kept.empty());

    kept.release();
    dropped.drop();
    dropped.release();
    EXPECT_EQ(log.records(), (std::vector<std::string>{"INFO: outside any scope", "INFO: before the release",
                                                       "DEBUG: read 3 headers", "ERROR: rpmlib: damaged header #7",
                                                       "INFO: " + longText, "WARNING: after the inner scope"}));
    EXPECT_EQ(s_observed, (std::vector<std::string>{"ERROR rpmlib: damaged header #7"}));
    EXPECT_TRUE(kept.empty());
    theLogger().setObserver(nullptr, FATAL);
}

// No fixture here, so the test resets the logger itself; the message can be matched only if
// standard error is switched on. The call must end the process, which EXPECT_EXIT runs separately,
// and the anchors ^ and $ allow no other output there. GoogleTest runs suites whose names end in
// "DeathTest" ahead of the others.
TEST(OutOfMemoryDeathTest, LogsFatalAndExitsWithStatusTwo)
{
    theLogger().reset();
    EXPECT_EXIT(outOfMemory(), ::testing::ExitedWithCode(2), "^FATAL: out of memory, aborting execution\n$");
}

}  // namespace

namespace {

// A log file at a path that others may have prepared (a --log-to file in /tmp): what is at
// the path, whether records land in it, and that no other file is changed through it.
TEST_F(LoggerTest, ChosenLogFileIsNeverAnotherUsersLinkOrASecondName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the cases need files of another user";
    struct Case {
        const char *what;
        std::function<void(const std::string &log, const std::string &victim)> make;
        bool opened;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"nothing", [](const std::string &, const std::string &) {}, true},
        {"root's own file", [](const std::string &log, const std::string &) { writeFile(log, "earlier\n"); }, true},
        {"another user's link", [](const std::string &log, const std::string &victim) { ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0); ASSERT_EQ(lchown(log.c_str(), 65534, 65534), 0); }, false},
        {"root's own link", [](const std::string &log, const std::string &) { ASSERT_EQ(symlink("/dev/null", log.c_str()), 0); }, true},
        {"a second name of root's file", [](const std::string &log, const std::string &victim) { ASSERT_EQ(link(victim.c_str(), log.c_str()), 0); }, false},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string log = dir.file("updater.log");
        const std::string victim = dir.file("shadow");
        writeFile(victim, "precious\n");
        c.make(log, victim);
        theLogger().setStderr(false);
        for (const bool append : {true, false}) {
            EXPECT_EQ(theLogger().addLogFile(log, TRACE, append), c.opened);
            logMessage(INFO, "fetching 'https://user:secret@host/repo/'");
            (void)theLogger().removeLogFile(log);
        }
        EXPECT_TRUE(fileContainsExactly(victim, "precious\n"));
        if (c.opened && readFile(log) != "") {
            EXPECT_TRUE(fileContainsExactly(log, "INFO: fetching 'https://host/repo/'\n"));
        }
    }
}

}  // namespace
