/*
 * Tests how the updater's status and update state are stored in two one-word files, and how the
 * stored status decides whether a run may start. The fixture builds a device root in a temporary
 * directory and points the code at it. A test then plants file contents or an obstacle, calls the
 * read, save or startup function, and compares the return value, the log records and what is left
 * on disk. The root and the cached update state belong to the process, so setting the root again,
 * which also drops the cache, stands for a new start. Cases that change user or limit file sizes
 * run in a forked child, so the test process keeps its own privileges and limits. The last test
 * kills children in the middle of saving and requires both files to hold a complete name after
 * each kill.
 */
#include "driver/Status.h"

#include "ForkedChild.h"
#include "testsupport/TestSupport.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The record after each CORRUPTED refusal: what the operator can do.
const char *const CORRUPTED_HELP =
    "INFO: an installation was interrupted or failed half way: check the device (rpm -Va, /var/log/updater/lastlog), "
    "repair or reinstall its software, then write READY into '/var/lib/updater/status' to allow updates again";

namespace {

// The index of a name is the numeric value of its UpdateStatus: READY is 0 and REBOOTING is 8. The
// tests cast loop counters to the enum and rely on this, so a new status has to go into the enum
// and this list at the same position.
const std::vector<std::string> STATUS_NAMES = {"READY",    "DELAYING", "ANALYZING", "DOWNLOADING", "TESTING",
                                               "UPDATING", "PKGSDONE", "CORRUPTED", "REBOOTING"};

// A device root in a temporary directory with the state directory in place.
class StatusFiles : public ::testing::Test {
protected:
    // mkdir creates one level at a time, so the order from the outer to the inner directory
    // matters. The root is set last, when the state directory is in place.
    void SetUp() override
    {
        ASSERT_EQ(mkdir((m_root.path() + "/var").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((m_root.path() + "/var/lib").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(stateDir().c_str(), 0755), 0);
        setStatusRootForTests(m_root.path());
    }
    // The root outlives the fixture object, so it is reset here to keep a later test from working
    // in this test's directory.
    void TearDown() override { setStatusRootForTests(""); }

    std::string stateDir() const { return m_root.path() + "/var/lib/updater"; }
    std::string statusFile() const { return m_root.path() + STATUS_FILE; }
    std::string stateFile() const { return m_root.path() + UPDATE_STATE_FILE; }
    // access follows symbolic links, so a link that leads nowhere counts as absent.
    bool exists(const std::string &path) const { return access(path.c_str(), F_OK) == 0; }

    // An unopenable directory gives an empty set, which then fails the comparison with the
    // expected names. The names "." and ".." are left out so that tests can list exactly the files
    // they expect.
    std::set<std::string> dirEntries() const
    {
        std::set<std::string> names;
        DIR *dir = opendir(stateDir().c_str());
        if (dir == nullptr)
            return names;
        while (const dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.insert(name);
        }
        closedir(dir);
        return names;
    }

    // Returns 0 when stat fails. Two failures would compare equal, so check that the file exists
    // before relying on equal inodes.
    ino_t inodeOf(const std::string &path) const
    {
        struct stat info {};
        return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    }

    TempDir m_root;
};

// ---- readStatus ----

struct StatusContent {
    // Becomes the suffix of the generated test name, so it must be unique within the suite and use
    // only letters, digits and underscores.
    const char *name;
    std::string content;
    bool ok;
    // Compared only when ok is true; rows that expect a refusal carry READY as a filler.
    UpdateStatus status;
    std::string record;  // the one record expected, "" for none
};

// WithParamInterface does not derive from testing::Test, so it can be combined with a fixture that
// already does.
class ReadStatusTest : public StatusFiles, public ::testing::WithParamInterface<StatusContent> {};

TEST_P(ReadStatusTest, ReadsTheFirstWord)
{
    const StatusContent &row = GetParam();
    writeFile(statusFile(), row.content);
    LogCapture log;
    // Starts at REBOOTING so that a read that reports success without setting the status is
    // noticed in the rows for other values.
    UpdateStatus status = UpdateStatus::REBOOTING;
    EXPECT_EQ(readStatus(status), row.ok);
    if (row.ok) {
        EXPECT_EQ(status, row.status);
    }
    if (row.record.empty())
        EXPECT_TRUE(log.records().empty()) << log.text();
    else
        EXPECT_EQ(log.records(), std::vector<std::string>{row.record});
}

// The first nine rows pair each name with its index: value 3 gives the content "DOWNLOADING\n" and
// expects DOWNLOADING. In the long word, 5 + 40 = 45 characters are stored and 5 + 26 = 31 of them
// appear in the record.
std::vector<StatusContent> statusContents()
{
    std::vector<StatusContent> rows;
    // The row keeps only a pointer to the name. That is valid because STATUS_NAMES is constant and
    // lives as long as the program.
    for (size_t value = 0; value < STATUS_NAMES.size(); ++value)
        rows.push_back(
            {STATUS_NAMES[value].c_str(), STATUS_NAMES[value] + "\n", true, static_cast<UpdateStatus>(value), ""});
    rows.push_back({"WithoutNewline", "UPDATING", true, UpdateStatus::UPDATING, ""});
    // Leading white space, including a newline, is skipped and the word ends at the next blank.
    // The READY on the following line therefore has no effect.
    rows.push_back(
        {"LeadingBlanksAndTrailingText", "\n  PKGSDONE since 12:00\nREADY\n", true, UpdateStatus::PKGSDONE, ""});
    rows.push_back({"LowerCase", "ready\n", false, UpdateStatus::READY, "ERROR: unknown status 'ready'"});
    // The whole word has to match; beginning with a valid name is not enough.
    rows.push_back({"Prefix", "READYING\n", false, UpdateStatus::READY, "ERROR: unknown status 'READYING'"});
    rows.push_back({"Empty", "", false, UpdateStatus::READY, "DEBUG: failed reading from status file"});
    // Blanks alone yield no word, so this ends like the empty file with a read failure and not
    // with an unknown status.
    rows.push_back({"OnlyBlanks", " \n\t\n", false, UpdateStatus::READY, "DEBUG: failed reading from status file"});
    // A word longer than 31 characters is cut and then names nothing.
    rows.push_back({"LongWord", "READY" + std::string(40, 'Y'), false, UpdateStatus::READY,
                    "ERROR: unknown status 'READY" + std::string(26, 'Y') + "'"});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Contents, ReadStatusTest, ::testing::ValuesIn(statusContents()),
                         [](const auto &paramInfo) { return std::string(paramInfo.param.name); });

// A missing file is the one case without a readable word that counts as success. The status starts
// as CORRUPTED, so the READY seen afterwards must have been set by the call.
TEST_F(StatusFiles, MissingStatusFileIsReady)
{
    LogCapture log;
    UpdateStatus status = UpdateStatus::CORRUPTED;
    EXPECT_TRUE(readStatus(status));
    EXPECT_EQ(status, UpdateStatus::READY);
    EXPECT_TRUE(log.records().empty()) << log.text();
}

TEST_F(StatusFiles, StatusFileThatIsADirectoryIsUnreadable)
{
    // A directory can be opened for reading but not read, so this reaches the read failure and not
    // the open failure, which has a different record.
    ASSERT_EQ(mkdir(statusFile().c_str(), 0755), 0);
    LogCapture log;
    UpdateStatus status;
    EXPECT_FALSE(readStatus(status));
    EXPECT_EQ(log.records(), std::vector<std::string>{"DEBUG: failed reading from status file"});
}

// Only a file that does not exist means READY. An open that fails for another reason, here ELOOP,
// must be reported as a failure, or a damaged entry would pass as a normal first start.
TEST_F(StatusFiles, StatusFileThatCannotBeOpenedIsUnreadable)
{
    // A link to itself exists but can never be opened (also for root).
    ASSERT_EQ(symlink("status", statusFile().c_str()), 0);
    LogCapture log;
    UpdateStatus status;
    EXPECT_FALSE(readStatus(status));
    EXPECT_EQ(log.records(),
              std::vector<std::string>{"DEBUG: cannot read from status file: Too many levels of symbolic links"});
}

TEST_F(StatusFiles, StatusFileWithoutReadPermissionIsUnreadable)
{
    writeFile(statusFile(), "READY\n");
    ASSERT_EQ(chmod(statusFile().c_str(), 0), 0);
    // Lets the other user pass through the root directory, so that the denial comes from the mode
    // of the status file itself.
    ASSERT_EQ(chmod(m_root.path().c_str(), 0755), 0);
    // Root reads everything: look at the file as an unprivileged user.
    const ChildOutcome outcome = runInChild([](const ChildLink &) {
        // The group has to change first, because after setuid the process no longer has the right
        // to change it. Exit code 100 marks a failed setup and cannot be confused with the two
        // results below.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return 100;
        UpdateStatus status;
        // The codes are inverted on purpose: 0 means that the read was refused as expected, 1 that
        // it succeeded.
        return readStatus(status) ? 1 : 0;
    });
    ASSERT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_TRUE(outcome.hasRecord("DEBUG: cannot read from status file: Permission denied")) << outcome.text();
}

TEST_F(StatusFiles, LeftoverTemporaryFileIsIgnored)
{
    writeFile(statusFile(), "PKGSDONE\n");
    writeFile(statusFile() + ".Xa3k9Q", "UPDATING\n");
    writeFile(statusFile() + ".b7Tz0W", "");
    UpdateStatus status;
    ASSERT_TRUE(readStatus(status));
    EXPECT_EQ(status, UpdateStatus::PKGSDONE);
    // A save replaces the status file only; the stale temporaries stay harmless.
    ASSERT_TRUE(saveStatus(UpdateStatus::ANALYZING, false));
    ASSERT_TRUE(readStatus(status));
    EXPECT_EQ(status, UpdateStatus::ANALYZING);
}

// A name is removed when it is one of the three known file names followed by a dot and six letters
// or digits. The kept names each miss one condition: "tmp" is too short, "Xa3k9Q7" has seven
// characters, "Xa3-9Q" contains a dash, "hook" is a foreign prefix and "update-state" has no
// suffix.
TEST_F(StatusFiles, StartupCheckRemovesTemporaryFilesOfInterruptedWrites)
{
    writeFile(statusFile(), "READY\n");
    // What a power cut between the creation of a temporary file and its rename leaves behind.
    for (const char *name : {"status.Xa3k9Q", "update-state.b7Tz0W", "last-run.json.q1W2e3"})
        writeFile(stateDir() + "/" + name, "UPDATING\n");
    // Not ours, or not a temporary file of ours: kept.
    for (const char *name : {"status.tmp", "status.Xa3k9Q7", "status.Xa3-9Q", "hook.Xa3k9Q", "update-state"})
        writeFile(stateDir() + "/" + name, "");
    // This name fits the pattern, but it belongs to a directory, and the cleanup must leave
    // directories alone.
    ASSERT_EQ(mkdir((stateDir() + "/status.D1r2c3").c_str(), 0755), 0);

    LogCapture capture;
    int exitStatus = 0;
    ASSERT_TRUE(statusAllowsRun(exitStatus));
    EXPECT_EQ(dirEntries(), (std::set<std::string>{"status", "status.tmp", "status.Xa3k9Q7", "status.Xa3-9Q",
                                                   "hook.Xa3k9Q", "update-state", "status.D1r2c3"}));
    EXPECT_TRUE(capture.contains("DEBUG: removed temporary file '" + stateDir() +
                                 "/status.Xa3k9Q' left by an interrupted write"))
        << capture.text();
}

// ---- saveStatus ----

TEST_F(StatusFiles, SaveWritesTheNameWithMode0644AndLeavesNoTemporaryFile)
{
    // With this mask a mode given only at creation would shrink from 0644 to 0600. The test passes
    // only if the mode is set regardless of the mask.
    const mode_t oldMask = umask(077);
    for (size_t value = 0; value < STATUS_NAMES.size(); ++value) {
        const UpdateStatus status = static_cast<UpdateStatus>(value);
        // Even values ask for the directory sync and odd ones do not, so both paths have to
        // produce the same file.
        ASSERT_TRUE(saveStatus(status, value % 2 == 0)) << STATUS_NAMES[value];
        EXPECT_TRUE(fileContainsExactly(statusFile(), STATUS_NAMES[value] + "\n"));
        struct stat info {};
        ASSERT_EQ(stat(statusFile().c_str(), &info), 0);
        // 07777 strips the file type bits from st_mode and keeps the permission, set-id and sticky
        // bits.
        EXPECT_EQ(info.st_mode & 07777, 0644U);
        UpdateStatus read;
        ASSERT_TRUE(readStatus(read));
        EXPECT_EQ(read, status);
    }
    // The mask applies to the whole process, so the old one is put back for the tests that follow.
    umask(oldMask);
    // CORRUPTED was among them, so the update state is there too; nothing else is.
    EXPECT_EQ(dirEntries(), (std::set<std::string>{"status", "update-state"}));
}

// The valid range is 0 to 8, so 9 is the first value above it and -1 the first below. The value is
// checked before a file is touched: the old content stays and no temporary file appears.
TEST_F(StatusFiles, InvalidStatusValueWritesNothing)
{
    writeFile(statusFile(), "TESTING\n");
    for (const int value : {9, -1, 100}) {
        LogCapture log;
        EXPECT_FALSE(saveStatus(static_cast<UpdateStatus>(value), true));
        EXPECT_EQ(log.records(), std::vector<std::string>{"ERROR: invalid status value " + std::to_string(value)});
    }
    EXPECT_TRUE(fileContainsExactly(statusFile(), "TESTING\n"));
    EXPECT_EQ(dirEntries(), std::set<std::string>{"status"});
}

// CORRUPTED forces the sync even with syncDir false, and it also saves the update state, which
// syncs on its own. The last row therefore counts 1 + 1 = 2, while the rows with the state already
// cached count 1.
TEST_F(StatusFiles, DirectorySyncOnRequestAndAlwaysForCorrupted)
{
    struct Row {
        UpdateStatus status;
        bool syncDir;
        bool stateAlreadyCorrupted;
        size_t syncs;  // the status file's, plus one when the update state is replaced too
    };
    for (const Row &row : {Row{UpdateStatus::ANALYZING, false, false, 0}, Row{UpdateStatus::UPDATING, true, false, 1},
                           Row{UpdateStatus::CORRUPTED, false, true, 1}, Row{UpdateStatus::CORRUPTED, true, true, 1},
                           Row{UpdateStatus::CORRUPTED, false, false, 2}}) {
        // Drops the cached update state before each row. In the last row the state file still says
        // CORRUPTED from the rows before, yet it is written again, because the cache decides about
        // skipping and not the file.
        setStatusRootForTests(m_root.path());
        // Done before the capture begins, so that the sync of this preparation is not counted.
        if (row.stateAlreadyCorrupted)
            saveUpdateState(UpdateState::CORRUPTED);
        LogCapture log;
        ASSERT_TRUE(saveStatus(row.status, row.syncDir));
        const std::vector<std::string> records = log.records();
        EXPECT_EQ(static_cast<size_t>(std::count(records.begin(), records.end(), "TRACE: synced status dir")),
                  row.syncs)
            << statusName(row.status) << " syncDir " << row.syncDir << "\n"
            << log.text();
    }
}

// Saving needs an existing state directory. It fails at the creation of the temporary file and
// must not build the path itself.
TEST_F(StatusFiles, MissingStatusDirectoryFailsWithoutCreatingIt)
{
    TempDir empty;
    setStatusRootForTests(empty.path());
    LogCapture log;
    EXPECT_FALSE(saveStatus(UpdateStatus::READY, false));
    EXPECT_EQ(log.records(),
              std::vector<std::string>{"DEBUG: failed creating status temporary file: No such file or directory"});
    EXPECT_FALSE(exists(empty.path() + "/var"));
}

TEST_F(StatusFiles, FailedRenameKeepsNoTemporaryFileAndStillMarksCorruption)
{
    // A directory in the way of the status file: everything works up to the rename.
    ASSERT_EQ(mkdir(statusFile().c_str(), 0755), 0);
    writeFile(statusFile() + "/keep", "x");
    LogCapture log;
    // The result is false because the status file was not replaced, even though the update state
    // was saved. A caller must not read false as "nothing was written".
    EXPECT_FALSE(saveStatus(UpdateStatus::CORRUPTED, false));
    EXPECT_TRUE(log.contains("DEBUG: failed saving status: Is a directory")) << log.text();
    EXPECT_EQ(dirEntries(), (std::set<std::string>{"status", "update-state"}));
    // The temporary file was created, so the corruption still reaches the update state.
    EXPECT_TRUE(fileContainsExactly(stateFile(), "CORRUPTED\n"));
}

TEST_F(StatusFiles, FailedWriteKeepsThePreviousStatus)
{
    writeFile(statusFile(), "PKGSDONE\n");
    struct Row {
        // "DOWNLOADING\n" has 12 bytes. With a limit of 0 the write fails with EFBIG; with 3 it
        // stores 3 bytes and returns a short count without an error, which the code has to detect
        // by comparing lengths.
        rlim_t fileSizeLimit;
        std::string record;
    };
    // A file size limit makes write fail outright (0 bytes allowed) or stop short, as a
    // full disk would.
    for (const Row &row : {Row{0, "DEBUG: failed writing status to temp file: File too large"},
                           Row{3, "DEBUG: incomplete write to status temp file"}}) {
        const ChildOutcome outcome = runInChild(
            [&](const ChildLink &) {
                // Exceeding the limit raises SIGXFSZ, whose default action ends the process.
                // Ignored, it lets write return the error under test.
                signal(SIGXFSZ, SIG_IGN);
                const struct rlimit limit = {row.fileSizeLimit, row.fileSizeLimit};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                    return 100;
                // As above, 0 stands for the expected failure. The log records travel through a
                // pipe, because the size limit would also hit a regular file.
                return saveStatus(UpdateStatus::DOWNLOADING, true) ? 1 : 0;
            },
            {}, RecordsVia::PIPE);
        ASSERT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_EQ(outcome.records, std::vector<std::string>{row.record});
        EXPECT_TRUE(fileContainsExactly(statusFile(), "PKGSDONE\n"));
        // The temporary file has to be removed after a failed write as well, or failed saves would
        // pile up files.
        EXPECT_EQ(dirEntries(), std::set<std::string>{"status"});
    }
}

// ---- checkStartupStatus ----

struct StartupRow {
    UpdateStatus status;
    // When this is true, exitStatus in the row is ignored, because the call must then leave the
    // caller's variable alone.
    bool allowed;
    int exitStatus;
    // Compared as a whole and in order, so an extra record at these levels fails the row too.
    std::vector<std::string> records;
    std::string statusAfter;
};

class StartupStatusTest : public StatusFiles, public ::testing::WithParamInterface<StartupRow> {};

TEST_P(StartupStatusTest, DecidesWhetherARunMayStart)
{
    const StartupRow &row = GetParam();
    const std::string name = statusName(row.status);
    writeFile(statusFile(), name + "\n");
    // Marking an interrupted update as CORRUPTED also logs a TRACE record for the directory sync.
    // Capturing at INFO keeps it out of the exact comparison below.
    LogCapture log(INFO);
    // 77 is a marker that no refusal uses. An allowed run must leave it untouched, and a refused
    // one must replace it with 1 or 2.
    int exitStatus = 77;
    EXPECT_EQ(statusAllowsRun(exitStatus), row.allowed);
    EXPECT_EQ(exitStatus, row.allowed ? 77 : row.exitStatus);
    EXPECT_EQ(log.records(), row.records);
    EXPECT_TRUE(fileContainsExactly(statusFile(), row.statusAfter + "\n"));
    // Only UPDATING is turned into CORRUPTED by a save, which writes the update state as well. A
    // status that already says CORRUPTED is refused without creating that file.
    if (row.status != UpdateStatus::UPDATING) {
        EXPECT_FALSE(exists(stateFile()));
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    EveryStatus, StartupStatusTest,
    ::testing::Values(
        StartupRow{UpdateStatus::READY, true, 0, {}, "READY"},
        StartupRow{UpdateStatus::DELAYING, true, 0, {}, "DELAYING"},
        StartupRow{UpdateStatus::ANALYZING, true, 0, {}, "ANALYZING"},
        StartupRow{UpdateStatus::DOWNLOADING, true, 0, {}, "DOWNLOADING"},
        StartupRow{UpdateStatus::TESTING, true, 0, {}, "TESTING"},
        StartupRow{UpdateStatus::UPDATING,
                   false,
                   2,
                   {"FATAL: a previous update was interrupted; SYSTEM MAY BE CORRUPTED! Aborting", CORRUPTED_HELP},
                   "CORRUPTED"},
        StartupRow{UpdateStatus::PKGSDONE, true, 0, {}, "PKGSDONE"},
        StartupRow{UpdateStatus::CORRUPTED, false, 2, {"FATAL: system is corrupted cannot update", CORRUPTED_HELP}, "CORRUPTED"},
        StartupRow{UpdateStatus::REBOOTING,
                   false,
                   1,
                   {"INFO: machine is rebooting after update, cannot start"},
                   "REBOOTING"}),
    [](const auto &paramInfo) { return std::string(statusName(paramInfo.param.status)); });
// clang-format on

TEST_F(StatusFiles, InterruptedUpdateMarksBothFilesCorruptedAndBlocksTheNextStart)
{
    writeFile(statusFile(), "UPDATING");
    int exitStatus = 0;
    {
        // The records of this first refusal are checked elsewhere; the scope ends the capture
        // before the next one is opened.
        LogCapture quiet;
        EXPECT_FALSE(statusAllowsRun(exitStatus));
    }
    EXPECT_EQ(exitStatus, 2);
    EXPECT_TRUE(fileContainsExactly(statusFile(), "CORRUPTED\n"));
    EXPECT_TRUE(fileContainsExactly(stateFile(), "CORRUPTED\n"));

    // The next start, in a new process with a fresh cache.
    setStatusRootForTests(m_root.path());
    LogCapture log(INFO);
    exitStatus = 0;
    EXPECT_FALSE(statusAllowsRun(exitStatus));
    EXPECT_EQ(exitStatus, 2);
    // The second refusal has a different first record: the file now says CORRUPTED, so the start
    // is refused for that and no longer for the interruption.
    EXPECT_EQ(log.records(), (std::vector<std::string>{"FATAL: system is corrupted cannot update", CORRUPTED_HELP}));
    EXPECT_EQ(readUpdateState(), UpdateState::CORRUPTED);
}

// The refusal must not depend on being able to record it. The file still says UPDATING afterwards,
// so the next start detects the interruption again.
TEST_F(StatusFiles, InterruptedUpdateWithUnwritableStatusStillRefuses)
{
    writeFile(statusFile(), "UPDATING\n");
    const ChildOutcome outcome = runInChild(
        [](const ChildLink &) {
            signal(SIGXFSZ, SIG_IGN);
            const struct rlimit limit = {0, 0};
            setrlimit(RLIMIT_FSIZE, &limit);
            int exitStatus = 0;
            // Passes the status chosen by the check on as the exit code, with 100 for a run that
            // was wrongly allowed.
            return statusAllowsRun(exitStatus) ? 100 : exitStatus;
        },
        {}, RecordsVia::PIPE);
    ASSERT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_TRUE(outcome.hasRecord("WARNING: failed updating status file")) << outcome.text();
    EXPECT_TRUE(fileContainsExactly(statusFile(), "UPDATING\n"));
}

// Covers both kinds of failed read, no word and an unknown word. They refuse with exit status 1,
// whereas corruption gives 2.
TEST_F(StatusFiles, UnreadableStatusCannotBeRecovered)
{
    for (const std::string content : {"", "ready\n"}) {
        writeFile(statusFile(), content);
        LogCapture log(ERROR);
        int exitStatus = 0;
        EXPECT_FALSE(statusAllowsRun(exitStatus));
        EXPECT_EQ(exitStatus, 1);
        EXPECT_TRUE(log.contains("ERROR: cannot recover status, aborting")) << log.text();
    }
}

// ---- update state ----

struct StateContent {
    const char *name;
    std::string content;
    UpdateState state;
    std::string record;
};

class ReadUpdateStateTest : public StatusFiles, public ::testing::WithParamInterface<StateContent> {};

// Unlike readStatus, this read has no separate failure result. Whatever cannot be used becomes
// NONE, and the log record alone tells the cases apart.
TEST_P(ReadUpdateStateTest, ReadsTheFirstWord)
{
    const StateContent &row = GetParam();
    writeFile(stateFile(), row.content);
    LogCapture log;
    EXPECT_EQ(readUpdateState(), row.state);
    if (row.record.empty())
        EXPECT_TRUE(log.records().empty()) << log.text();
    else
        EXPECT_EQ(log.records(), std::vector<std::string>{row.record});
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Contents, ReadUpdateStateTest,
    ::testing::Values(StateContent{"Available", "AVAILABLE\n", UpdateState::AVAILABLE, ""},
                      StateContent{"Pending", "PENDING\n", UpdateState::PENDING, ""},
                      StateContent{"Complete", "COMPLETE", UpdateState::COMPLETE, ""},
                      StateContent{"Corrupted", "CORRUPTED\n", UpdateState::CORRUPTED, ""},
                      StateContent{"NoneIsNeverAName", "NONE\n", UpdateState::NONE,
                                   "WARNING: unknown update state 'NONE'"},
                      StateContent{"LowerCase", "complete\n", UpdateState::NONE,
                                   "WARNING: unknown update state 'complete'"},
                      StateContent{"Empty", "", UpdateState::NONE, "DEBUG: failed reading from update state file"}),
    [](const auto &paramInfo) { return std::string(paramInfo.param.name); });
// clang-format on

TEST_F(StatusFiles, UpdateStateMissingOrUnopenableIsNone)
{
    {
        // A missing file is normal and stays silent. The scope closes this capture before the
        // second one, which expects a record for the link that cannot be opened.
        LogCapture log;
        EXPECT_EQ(readUpdateState(), UpdateState::NONE);
        EXPECT_TRUE(log.records().empty()) << log.text();
    }
    ASSERT_EQ(symlink("update-state", stateFile().c_str()), 0);
    LogCapture log;
    EXPECT_EQ(readUpdateState(), UpdateState::NONE);
    EXPECT_EQ(log.records(),
              std::vector<std::string>{"DEBUG: cannot read from update state file: Too many levels of symbolic links"});
}

TEST_F(StatusFiles, UpdateStateIsWrittenOnlyWhenItChanges)
{
    saveUpdateState(UpdateState::PENDING);
    EXPECT_TRUE(fileContainsExactly(stateFile(), "PENDING\n"));
    const ino_t first = inodeOf(stateFile());
    // Every write replaces the file: an unchanged inode proves that nothing was written.
    saveUpdateState(UpdateState::PENDING);
    EXPECT_EQ(inodeOf(stateFile()), first);
    saveUpdateState(UpdateState::COMPLETE);
    EXPECT_TRUE(fileContainsExactly(stateFile(), "COMPLETE\n"));
    // The replacement exists beside the old file until the rename, so the two cannot share an
    // inode number.
    EXPECT_NE(inodeOf(stateFile()), first);

    // A value read from the file counts as the cached one too.
    writeFile(stateFile(), "AVAILABLE\n");
    const ino_t written = inodeOf(stateFile());
    // The cache holds COMPLETE at this point. Getting AVAILABLE shows that a read goes to the file
    // and then refreshes the cache, which is why the save below is skipped.
    EXPECT_EQ(readUpdateState(), UpdateState::AVAILABLE);
    saveUpdateState(UpdateState::AVAILABLE);
    EXPECT_EQ(inodeOf(stateFile()), written);
    EXPECT_EQ(dirEntries(), std::set<std::string>{"update-state"});
    struct stat info {};
    ASSERT_EQ(stat(stateFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644U);
}

// NONE stands for the absence of a usable state, and the reader rejects the word, so a request to
// save it is dropped with a warning.
TEST_F(StatusFiles, NoneIsNeverSaved)
{
    LogCapture log;
    saveUpdateState(UpdateState::NONE);
    EXPECT_EQ(log.records(), std::vector<std::string>{"WARNING: ignoring request to save NONE as update state"});
    EXPECT_FALSE(exists(stateFile()));
}

TEST_F(StatusFiles, FailedUpdateStateSaveLeavesTheCacheSoTheNextSaveRetries)
{
    TempDir empty;
    setStatusRootForTests(empty.path());
    {
        LogCapture log;
        // The cache may take the new value only after a successful write. If it did so on failure,
        // the second save below would look unchanged and be skipped, and the file would never
        // appear.
        saveUpdateState(UpdateState::COMPLETE);
        EXPECT_EQ(log.records(), std::vector<std::string>{
                                     "WARNING: failed to open update state file for save: No such file or directory"});
    }
    // Same root, cache kept: once the directory is there the same value is written.
    ASSERT_EQ(system(("mkdir -p " + empty.path() + "/var/lib/updater").c_str()), 0);
    saveUpdateState(UpdateState::COMPLETE);
    EXPECT_TRUE(fileContainsExactly(empty.path() + UPDATE_STATE_FILE, "COMPLETE\n"));
}

TEST_F(StatusFiles, FailedUpdateStateWriteKeepsThePreviousFile)
{
    writeFile(stateFile(), "PENDING\n");
    const ChildOutcome outcome = runInChild(
        [](const ChildLink &) {
            signal(SIGXFSZ, SIG_IGN);
            const struct rlimit limit = {0, 0};
            setrlimit(RLIMIT_FSIZE, &limit);
            saveUpdateState(UpdateState::COMPLETE);
            // saveUpdateState reports failure only through the log, so the exit code carries no
            // result and the records are checked instead.
            return 0;
        },
        {}, RecordsVia::PIPE);
    ASSERT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.records,
              std::vector<std::string>{"WARNING: failed writing to update state file: File too large"});
    EXPECT_TRUE(fileContainsExactly(stateFile(), "PENDING\n"));
    EXPECT_EQ(dirEntries(), std::set<std::string>{"update-state"});
}

// ---- crash safety ----

bool isOneName(const std::string &content, const std::vector<std::string> &names)
{
    // The comparison includes the newline, so an empty file, a cut name or "READY" without its
    // newline counts as incomplete.
    for (const std::string &name : names)
        if (content == name + "\n")
            return true;
    return false;
}

TEST_F(StatusFiles, KilledAtRandomPointsWhileSavingAlwaysLeavesACompleteFile)
{
    constexpr int KILLS = 400;
    const std::vector<std::string> stateNames = {"AVAILABLE", "PENDING", "COMPLETE", "CORRUPTED"};
    // Both files must exist before the first kill, since each round reads them even if the child
    // died before finishing a save.
    ASSERT_TRUE(saveStatus(UpdateStatus::READY, true));
    saveUpdateState(UpdateState::AVAILABLE);
    std::mt19937 random(std::random_device{}());
    int survived = 0;
    int killedWhileSaving = 0;
    for (int kill = 0; kill < KILLS; ++kill) {
        // Between 0 and 2999 microseconds, so that kills fall at different steps of a save.
        const auto delay = std::chrono::microseconds(random() % 3000);
        const auto seed = static_cast<unsigned>(random());
        runInChild(
            [seed](const ChildLink &link) {
                std::mt19937 childRandom(seed);
                // Sent after the setup, so that the delay in the parent is spent on the saving
                // loop.
                link.ready();
                // Saves until it is killed: every status, with and without the directory
                // sync, and update states that keep changing.
                for (unsigned round = 0;; ++round) {
                    (void)saveStatus(static_cast<UpdateStatus>(childRandom() % 9), childRandom() % 2 == 0);
                    saveUpdateState(static_cast<UpdateState>(round % 3));
                }
                return 0;
            },
            [&](const ParentLink &link) {
                ASSERT_TRUE(link.waitReady());
                std::this_thread::sleep_for(delay);
                ::kill(link.pid, SIGKILL);
            });
        const std::string status = readFile(statusFile());
        const std::string state = readFile(stateFile());
        ASSERT_TRUE(isOneName(status, STATUS_NAMES)) << "after kill " << kill << ": \"" << status << "\"";
        ASSERT_TRUE(isOneName(state, stateNames)) << "after kill " << kill << ": \"" << state << "\"";
        UpdateStatus read;
        ASSERT_TRUE(readStatus(read));
        ++survived;
        // Temporary files left by the kill show that it landed inside a save.
        const std::set<std::string> entries = dirEntries();
        // Two entries are the real files, so a third is a temporary one. A kill before its
        // creation or after the rename leaves none, so the count is a lower bound; it depends on
        // timing and is reported, not asserted.
        if (entries.size() > 2)
            ++killedWhileSaving;
        // Clears the leftovers so that the next round starts from two entries and does not count
        // this kill again.
        for (const std::string &entry : entries)
            if (entry != "status" && entry != "update-state")
                unlink((stateDir() + "/" + entry).c_str());
        // The child changed the files from its own process, so whatever this process has cached no
        // longer describes them.
        setStatusRootForTests(m_root.path());
    }
    EXPECT_EQ(survived, KILLS);
    // Stores the counts in the test report, next to the line printed for someone watching the run.
    RecordProperty("kills_survived", survived);
    RecordProperty("kills_inside_a_save", killedWhileSaving);
    std::cout << "[ KILLS    ] " << survived << " SIGKILLs survived, " << killedWhileSaving
              << " of them left a temporary file behind\n";
}

}  // namespace
