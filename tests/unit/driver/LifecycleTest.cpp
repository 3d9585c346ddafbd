/*
 * Tests what surrounds an update run: the instance lock, the last-run log, the update switch, the
 * random delay, the exit path and the reboot. Each fixture test gets its own device root in a
 * temporary directory. Whatever takes the lock, installs signal handlers or ends the process runs
 * in forked children; these inherit the root, report through exit code and log records, and meet
 * the parent at ready() and release(). A child has to install its handlers before ready(), because
 * the parent may send a signal straight after it.
 */
#include "driver/Lifecycle.h"

#include "ForkedChild.h"
#include "driver/Signals.h"
#include "driver/Status.h"
#include "package/Package.h"
#include "testsupport/TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A device root in a temporary directory: lock, log, state and release-file directories.
class DeviceRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Parents come before their children. The lock directory itself is left out, so that the
        // code under test has to make it.
        for (const char *dir : {"/run", "/var", "/var/lock", "/var/log", "/var/log/updater", "/var/lib",
                                "/var/lib/updater", "/etc", "/usr", "/usr/lib", "/bin"})
            ASSERT_EQ(mkdir((m_root.path() + dir).c_str(), 0755), 0) << dir;
        // Both roots are process-wide; a forked child gets them as they are at the fork.
        setLifecycleRootForTests(m_root.path());
        setStatusRootForTests(m_root.path());
    }
    void TearDown() override
    {
        setLifecycleRootForTests("");
        setStatusRootForTests("");
    }

    std::string path(const std::string &devicePath) const { return m_root.path() + devicePath; }
    std::string lockFile() const { return path(LOCK_FILE); }
    static std::string pidLine(pid_t pid)
    {
        char line[32];
        // The PID is padded to ten characters, and with the newline the line has 11 bytes: PID
        // 1234 gives six blanks, "1234" and the newline.
        snprintf(line, sizeof(line), "%10i\n", static_cast<int>(pid));
        return line;
    }

    TempDir m_root;
};

// ---- instance lock ----

// Holds the lock in a child until released, and runs contender while it is held.
ChildOutcome whileLockHeld(const std::function<void(const ParentLink &holder)> &contender)
{
    return runInChild(
        [](const ChildLink &link) {
            // Leaving without ready() makes waitReady() return false in the parent, so the test
            // fails instead of hanging.
            if (!acquireCacheLock(0))
                return 1;
            link.ready();
            // The lock is kept up to here; it goes when the process ends.
            link.waitForParent();
            return 0;
        },
        [&](const ParentLink &holder) {
            ASSERT_TRUE(holder.waitReady()) << "the holder did not get the lock";
            contender(holder);
            // A contender may have released the holder already. A second release does no harm, as
            // a failed send is ignored.
            holder.release();
        });
}

TEST_F(DeviceRoot, LockFileHoldsThePidLineAndIsNotInheritedByChildren)
{
    // Longer than a PID line, so leftovers would show if the old content were not cut off.
    writeFile(lockFile(), std::string(100, 'x'));
    const ChildOutcome outcome = runInChild([&](const ChildLink &) {
        // Without a umask, the file modes are those the code asks for.
        umask(0);
        if (!acquireCacheLock(0))
            return 1;
        // Compared inside the child, which is the process whose PID must be in the file. The
        // different exit codes tell which step failed.
        if (readFile(lockFile()) != pidLine(getpid()))
            return 2;
        // Find the descriptor that holds the lock: it must be close-on-exec.
        DIR *fds = opendir("/proc/self/fd");
        int holding = 0;
        while (const dirent *entry = readdir(fds)) {
            char target[4096];
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            // readlink() adds no terminator, so one byte is kept free for it.
            const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
            // The entries "." and ".." are no links; readlink() fails on them and they are
            // skipped.
            if (length <= 0)
                continue;
            target[length] = '\0';
            if (lockFile() == target) {
                const int fd = atoi(entry->d_name);
                if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
                    return 3;
                ++holding;
            }
        }
        closedir(fds);
        // Exactly one descriptor must be open on the lock file: none would mean that it was
        // closed, and the lock gone with it.
        return holding == 1 ? 0 : 4;
    });
    ASSERT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.text();
    EXPECT_TRUE(outcome.records.empty()) << outcome.text();
    // The file outlives the process with just its PID line; nothing of the 100 old bytes is left.
    EXPECT_EQ(readFile(lockFile()).size(), 11U);
}

TEST_F(DeviceRoot, NewLockFileIsCreatedWithMode0600)
{
    // No other user may open the file: with a read descriptor anyone could hold a read lock
    // and keep every run waiting.
    const ChildOutcome outcome = runInChild([&](const ChildLink &) {
        // With the umask cleared, the 0600 must come from the code: a umask of 077 would hide a
        // file created with 0666.
        umask(0);
        return acquireCacheLock(0) ? 0 : 1;
    });
    ASSERT_EQ(outcome.exitCode, 0) << outcome.text();
    EXPECT_TRUE(outcome.records.empty()) << outcome.text();
    struct stat info {};
    // lstat() does not follow links, so a link to a regular file would not pass.
    ASSERT_EQ(lstat(lockFile().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600U);
}

struct LockWait {
    int lockTimeout;
    // The seconds named in each waiting record, in the order in which they are written.
    std::vector<std::string> infos;
};

class LockTimeoutTest : public DeviceRoot, public ::testing::WithParamInterface<LockWait> {};

TEST_P(LockTimeoutTest, GivesUpAfterTheTimeoutWithAnInfoEveryTenTries)
{
    const LockWait &row = GetParam();
    ChildOutcome contender;
    pid_t holderPid = 0;
    const ChildOutcome holder = whileLockHeld([&](const ParentLink &link) {
        holderPid = link.pid;
        // The codes are turned round: 0 means that the lock was refused, which is the expected
        // outcome here.
        contender = runInChild([&](const ChildLink &) { return acquireCacheLock(row.lockTimeout) ? 1 : 0; });
    });
    EXPECT_EQ(holder.exitCode, 0);
    ASSERT_TRUE(contender.exited);
    EXPECT_EQ(contender.exitCode, 0);
    // With a timeout of 11, one record announces 11 seconds at the first try and another 1 second,
    // ten tries later. A timeout of 2 ends before a second record is due, and 0 or less gives up
    // without any.
    std::vector<std::string> expected;
    for (const std::string &info : row.infos)
        expected.push_back("INFO: cache lock held by another instance, will timeout in " + info + " secs");
    expected.push_back("ERROR: failed acquiring lock file '" + lockFile() + "' (Resource temporarily unavailable)");
    // Then the holder, by the PID the operator waits for or stops.
    expected.push_back("INFO: the lock is held by the process with PID " + std::to_string(holderPid) +
                       " (another update run)");
    EXPECT_EQ(contender.records, expected);
    // The holder's PID line stays: a waiting instance never writes the file.
    EXPECT_EQ(readFile(lockFile()), pidLine(holderPid));
}

INSTANTIATE_TEST_SUITE_P(Timeouts, LockTimeoutTest,
                         ::testing::Values(LockWait{0, {}}, LockWait{-3, {}}, LockWait{2, {"2"}},
                                           LockWait{11, {"11", "1"}}),
                         [](const auto &paramInfo) {
                             const int timeout = paramInfo.param.lockTimeout;
                             // Test names may not contain a minus sign, so -3 becomes "Minus3".
                             return (timeout < 0 ? "Minus" : "") + std::to_string(std::abs(timeout));
                         });

TEST_F(DeviceRoot, WaitingInstanceGetsTheLockWhenTheHolderEnds)
{
    ChildOutcome contender;
    whileLockHeld([&](const ParentLink &holder) {
        contender = runInChild(
            [&](const ChildLink &link) {
                // Sent before the first try, so that the parent's pause starts while the holder
                // still has the lock.
                link.ready();
                if (!acquireCacheLock(10))
                    return 1;
                return readFile(lockFile()) == pidLine(getpid()) ? 0 : 2;
            },
            [&](const ParentLink &link) {
                ASSERT_TRUE(link.waitReady());
                // Long enough for a first try to fail and be logged, and far below the ten seconds
                // of the timeout.
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                holder.release();
            });
    });
    ASSERT_TRUE(contender.exited);
    EXPECT_EQ(contender.exitCode, 0) << contender.text();
    // One waiting record only, as the lock is free long before the tenth try.
    EXPECT_EQ(contender.records,
              (std::vector<std::string>{"INFO: cache lock held by another instance, will timeout in 10 secs",
                                        "INFO: other instance terminated, got cache lock"}));
}

TEST_F(DeviceRoot, TerminationSignalStopsTheLockWaitWithoutError)
{
    ChildOutcome contender;
    whileLockHeld([&](const ParentLink &) {
        contender = runInChild(
            [&](const ChildLink &link) {
                // The handlers come before ready(): a SIGTERM with the default action would kill
                // the child.
                if (!initSignals())
                    return 100;
                link.ready();
                if (acquireCacheLock(60))
                    return 1;
                // Returning without the lock is not enough: the signal must also have been noted
                // as the reason.
                return terminated == 1 && terminationSignal == SIGTERM ? 0 : 2;
            },
            [&](const ParentLink &link) {
                ASSERT_TRUE(link.waitReady());
                // Gives the child time to get into its wait; the timeout of 60 seconds is far
                // away.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                kill(link.pid, SIGTERM);
            });
    });
    ASSERT_TRUE(contender.exited);
    EXPECT_EQ(contender.exitCode, 0) << contender.text();
    // Neither the timeout error nor the holder's PID is logged, since the wait was ended on
    // request.
    EXPECT_EQ(contender.records,
              std::vector<std::string>{"INFO: cache lock held by another instance, will timeout in 60 secs"});
}

TEST_F(DeviceRoot, LockFileThatCannotBeOpened)
{
    {
        TempDir noLockDir;
        // This root is empty, so even /run is missing and the lock directory cannot be made.
        // TearDown resets the root.
        setLifecycleRootForTests(noLockDir.path());
        LogCapture log;
        EXPECT_FALSE(acquireCacheLock(5));
        // The error is the only record: no waiting is announced, although a timeout of 5 was
        // given.
        EXPECT_EQ(log.records(), std::vector<std::string>{"ERROR: failed creating lock file '" + noLockDir.path() +
                                                          "/run/updater/lock' (No such file or directory)."});
    }
}

// The lock directory as a device may have it: only root's own is used.
TEST_F(DeviceRoot, LockDirectoryIsRootsAloneOrTheRunStops)
{
    const std::string dir = path(LOCK_DIR);
    // Each entry prepares the lock directory in its own way. Giving a directory to user 65534
    // works only for root, so this test needs root's rights.
    const struct {
        const char *what;
        std::function<void()> make;
        bool taken;
        unsigned mode;  // afterwards, when taken
    } cases[] = {
        {"missing: made 0700", [] {}, true, 0700},
        {"root's, open to all: narrowed", [&] { ASSERT_EQ(mkdir(dir.c_str(), 0755), 0); }, true, 0700},
        {"another user's",
         [&] {
             ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
             ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
         },
         false, 0},
        {"a link to root's directory", [&] { ASSERT_EQ(symlink(path("/var/lock").c_str(), dir.c_str()), 0); }, false,
         0},
        {"a file", [&] { writeFile(dir, ""); }, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        (void)runShell("rm -rf '" + dir + "'");
        // Starts from a clean place, as the directory of the previous case has just been removed.
        c.make();
        const ChildOutcome outcome = runInChild([&](const ChildLink &) { return acquireCacheLock(0) ? 0 : 1; });
        ASSERT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.exitCode, c.taken ? 0 : 1) << outcome.text();
        if (c.taken) {
            EXPECT_TRUE(outcome.records.empty()) << outcome.text();
            struct stat info {};
            ASSERT_EQ(lstat(dir.c_str(), &info), 0);
            // The existing 0755 directory must have been narrowed to 0700, not merely accepted.
            EXPECT_EQ(info.st_mode & 07777, c.mode);
        } else {
            ASSERT_EQ(outcome.records.size(), 1U) << outcome.text();
            // rfind() with position 0 matches only at the start, so the rest of the message is
            // left open.
            EXPECT_EQ(
                outcome.records[0].rfind("ERROR: lock directory '" + dir + "' is not a directory of root's own", 0), 0U)
                << outcome.text();
        }
    }
    // Nothing was put in the old lock directory, which others can write.
    EXPECT_TRUE(listDirectory(path("/var/lock")).empty());
}

TEST_F(DeviceRoot, SecondNameOfTheHeldLockLetsNoSecondInstanceIn)
{
    ChildOutcome contender;
    whileLockHeld([&](const ParentLink &) {
        // The hard link raises the link count of the held file to two. A lock file with a second
        // name is otherwise replaced, but here that would give the contender a fresh file to lock
        // while the holder still has the old one. It must therefore be refused.
        ASSERT_EQ(link(lockFile().c_str(), path(std::string(LOCK_DIR) + "/second").c_str()), 0);
        contender = runInChild([&](const ChildLink &) { return acquireCacheLock(0) ? 1 : 0; });
    });
    ASSERT_TRUE(contender.exited);
    EXPECT_EQ(contender.exitCode, 0) << contender.text();
    // The refusal, then the holder: the instance that holds the file under its first name.
    ASSERT_EQ(contender.records.size(), 2U) << contender.text();
    EXPECT_EQ(contender.records[0],
              "ERROR: failed acquiring lock file '" + lockFile() + "' (Resource temporarily unavailable)");
    // Only the start of the record is compared; the PID is not checked here.
    EXPECT_EQ(contender.records[1].rfind("INFO: the lock is held by the process with PID ", 0), 0U)
        << contender.records[1];
}

// An instance of an older version holds its lock on the old name while it installs this one:
// it is waited for; the same lock on a file that another user made there holds nothing up.
TEST_F(DeviceRoot, OldLockNameIsHonouredOnlyForRootsOwnFile)
{
    for (const bool roots : {true, false}) {
        SCOPED_TRACE(roots ? "root's file" : "another user's file");
        const std::string legacy = path(LEGACY_LOCK_FILE);
        (void)unlink(legacy.c_str());
        // Made anew for each round, so that the owner given in one round does not carry over to
        // the next.
        writeFile(legacy, "");
        if (!roots) {
            ASSERT_EQ(chown(legacy.c_str(), 65534, 65534), 0);
        }
        ChildOutcome contender;
        const ChildOutcome holder = runInChild(
            [&](const ChildLink &link) {
                // The lock is taken by hand, because acquireCacheLock() would lock the file under
                // its new name.
                const int fd = open(legacy.c_str(), O_RDWR);
                struct flock lock {};
                // Start and length are zero from the initialisation, which means the whole file.
                lock.l_type = F_WRLCK;
                lock.l_whence = SEEK_SET;
                if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0)
                    return 1;
                link.ready();
                link.waitForParent();
                return 0;
            },
            [&](const ParentLink &link) {
                ASSERT_TRUE(link.waitReady());
                // Here 0 means that the contender got the lock, which is right only when the old
                // file belongs to another user.
                contender = runInChild([&](const ChildLink &) { return acquireCacheLock(0) ? 0 : 1; });
                link.release();
            });
        EXPECT_EQ(holder.exitCode, 0);
        ASSERT_TRUE(contender.exited);
        EXPECT_EQ(contender.exitCode, roots ? 1 : 0) << contender.text();
        if (roots) {
            // The message names the new lock file even though the lock on the old one is in the
            // way, and no holder is named after it.
            EXPECT_EQ(contender.records, std::vector<std::string>{"ERROR: failed acquiring lock file '" + lockFile() +
                                                                  "' (Resource temporarily unavailable)"});
        } else {
            EXPECT_TRUE(contender.records.empty()) << contender.text();
        }
    }
}

// What another user (or a fault) can leave at the lock path, and whether the lock file is
// replaced (WARNING) or kept (and narrowed to 0600).
struct LockPathCase {
    const char *name;
    // Puts something at the lock path; victim is a file elsewhere that a link can point to and
    // that must stay unchanged.
    std::function<void(const std::string &lock, const std::string &victim)> make;
    bool replaced;
};

class LockPathTest : public DeviceRoot, public ::testing::WithParamInterface<LockPathCase> {};

TEST_P(LockPathTest, OnlyRootsOwnFileCarriesTheLock)
{
    const LockPathCase &row = GetParam();
    const std::string victim = path("/etc/shadow-like");
    writeFile(victim, "precious\n");
    ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
    // Already as the code wants it, so only the entry inside decides the outcome.
    ASSERT_EQ(mkdir(path(LOCK_DIR).c_str(), 0700), 0);
    row.make(lockFile(), victim);
    struct stat before {};
    // Also proves that the preparation worked, since the cases ignore the results of their own
    // calls. lstat() sees a dangling link as well.
    ASSERT_EQ(lstat(lockFile().c_str(), &before), 0);

    const ChildOutcome outcome = runInChild([&](const ChildLink &) { return acquireCacheLock(0) ? 0 : 1; });
    ASSERT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.text();
    std::vector<std::string> expected;
    if (row.replaced)
        expected.push_back("WARNING: replacing lock file '" + lockFile() + "' not owned by root");
    EXPECT_EQ(outcome.records, expected);

    struct stat after {};
    ASSERT_EQ(lstat(lockFile().c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_uid, 0U);
    EXPECT_EQ(after.st_mode & 07777, 0600U);
    // The inode tells a new file from a kept one: it must change exactly when the case expects a
    // replacement.
    EXPECT_EQ(after.st_ino == before.st_ino, !row.replaced);
    EXPECT_EQ(readFile(lockFile()).size(), 11U);
    // Nothing outside was touched, and nothing is left beside the lock file.
    EXPECT_TRUE(fileContainsExactly(victim, "precious\n"));
    struct stat victimInfo {};
    ASSERT_EQ(stat(victim.c_str(), &victimInfo), 0);
    // Narrowing the lock file to 0600 through a link would have changed this mode too.
    EXPECT_EQ(victimInfo.st_mode & 07777, 0644U);
    // Whatever was replaced is gone, and no temporary file is left over.
    EXPECT_EQ(listDirectory(path(LOCK_DIR)), std::vector<std::string>{"lock"});
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Paths, LockPathTest, ::testing::Values(
    LockPathCase{"RootFileReadableByOthers",
                 [](const std::string &lock, const std::string &) { writeFile(lock, "  12345\n"); chmod(lock.c_str(), 0644); },
                 false},
    LockPathCase{"RootFileWritableByAll",
                 [](const std::string &lock, const std::string &) { writeFile(lock, ""); chmod(lock.c_str(), 0666); },
                 false},
    LockPathCase{"FileOfAnotherUser",
                 [](const std::string &lock, const std::string &) { writeFile(lock, ""); (void)chown(lock.c_str(), 65534, 65534); },
                 true},
    LockPathCase{"LinkToAFile",
                 [](const std::string &lock, const std::string &victim) { (void)symlink(victim.c_str(), lock.c_str()); },
                 true},
    LockPathCase{"DanglingLink",
                 [](const std::string &lock, const std::string &) { (void)symlink("/nonexistent", lock.c_str()); },
                 true},
    LockPathCase{"HardLinkToRootsFile",
                 [](const std::string &lock, const std::string &victim) { (void)link(victim.c_str(), lock.c_str()); },
                 true},
    LockPathCase{"Fifo",
                 [](const std::string &lock, const std::string &) { (void)mkfifo(lock.c_str(), 0666); },
                 true},
    LockPathCase{"Directory",
                 [](const std::string &lock, const std::string &) { (void)mkdir(lock.c_str(), 0755); },
                 true}),
    [](const auto &paramInfo) { return std::string(paramInfo.param.name); });
// clang-format on

// ---- last-run log ----// ---- last-run log ----

TEST_F(DeviceRoot, LastRunLogIsTruncatedAndTakesInfoAndAbove)
{
    const std::string lastlog = path(LAST_RUN_LOG);
    writeFile(lastlog, "INFO: the previous run\n");
    {
        LogCapture log;
        openLastRunLog();
        logMessage(DEBUG, "not for the last-run log");
        logMessage(INFO, "this run");
        logMessage(ERROR, "this failure");
        // The logger is process-wide and would otherwise go on writing to a file of this test's
        // temporary root.
        theLogger().removeLogFile(lastlog);
    }
    // The line of the previous run is gone, and the DEBUG record was left out.
    EXPECT_TRUE(fileContainsExactly(lastlog, "INFO: this run\nERROR: this failure\n"));
}

TEST_F(DeviceRoot, LastRunLogThatCannotBeOpenedIsNoReasonToStop)
{
    // Without its directory the log file can be neither opened nor created.
    ASSERT_EQ(rmdir(path("/var/log/updater").c_str()), 0);
    LogCapture log;
    openLastRunLog();
    EXPECT_FALSE(log.records().empty());
    // The failed file must not stay registered with the logger.
    for (const LogFile &file : theLogger().files())
        EXPECT_NE(file.path, path(LAST_RUN_LOG));
}

// ---- update switch ----

struct SwitchCase {
    const char *name;
    const char *etc;     // null: no /etc/os-release
    const char *usrLib;  // null: no /usr/lib/os-release
    bool disabled;
    // The text expected after quotes and escapes are taken off; it may be empty although updates
    // are disabled.
    std::string reason;
};

class UpdateSwitchTest : public DeviceRoot, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(UpdateSwitchTest, ReadsTheKeyFromTheReleaseFile)
{
    const SwitchCase &row = GetParam();
    // A null pointer leaves the file out altogether, which is not the same as an empty file: only
    // a missing one leads to the fallback.
    if (row.etc != nullptr)
        writeFile(path(OS_RELEASE_FILE), row.etc);
    if (row.usrLib != nullptr)
        writeFile(path(OS_RELEASE_FALLBACK), row.usrLib);
    LogCapture log;
    // A marker that shows whether the function wrote to the string; it must not do so when updates
    // are allowed.
    std::string reason = "untouched";
    EXPECT_EQ(readUpdateSwitch(reason), row.disabled);
    if (row.disabled) {
        EXPECT_EQ(reason, row.reason);
        EXPECT_EQ(log.records(), std::vector<std::string>{"ERROR: firmware update is disabled: " + row.reason});
    } else {
        EXPECT_EQ(reason, "untouched");
        EXPECT_TRUE(log.records().empty()) << log.text();
    }
}

// The cases below keep plain pointers into these two strings, so both must be defined before them
// and live as long as the tests.
const std::string RELEASE = "NAME=\"Device OS\"\nVERSION_ID=4.2\n";
// The key starts after 255 other characters, so it stands at the start of a piece when the line is
// read in pieces of 255.
const std::string LONG_LINE = std::string(255, 'x') + "QEL_NO_UPDATE=split\n";

// A value that starts with a quote loses its first and its last character, whatever the last one
// is: "abc without a closing quote becomes ab, and a lone quote becomes empty. An empty value
// still disables updates; only a missing key allows them. The key counts at the very start of a
// line and must be followed directly by the equals sign.
INSTANTIATE_TEST_SUITE_P(
    Files, UpdateSwitchTest,
    ::testing::Values(
        SwitchCase{"NoKey", RELEASE.c_str(), nullptr, false, ""},
        SwitchCase{"Plain", "QEL_NO_UPDATE=service\n", nullptr, true, "service"},
        SwitchCase{"DoubleQuotes", "NAME=x\nQEL_NO_UPDATE=\"field test\"\nID=y\n", nullptr, true, "field test"},
        SwitchCase{"SingleQuotes", "QEL_NO_UPDATE='field test'\n", nullptr, true, "field test"},
        SwitchCase{"EmptyValue", "QEL_NO_UPDATE=\n", nullptr, true, ""},
        SwitchCase{"EmptyQuotes", "QEL_NO_UPDATE=\"\"\n", nullptr, true, ""},
        SwitchCase{"LoneQuote", "QEL_NO_UPDATE=\"\n", nullptr, true, ""},
        SwitchCase{"UnmatchedQuoteLosesLastCharacter", "QEL_NO_UPDATE=\"abc\n", nullptr, true, "ab"},
        SwitchCase{"EscapedQuote", "QEL_NO_UPDATE=\"say \\\"no\\\"\"\n", nullptr, true, "say \"no\""},
        SwitchCase{"EscapedBackslash", "QEL_NO_UPDATE=a\\\\b\n", nullptr, true, "a\\b"},
        SwitchCase{"TrailingBackslashEndsValue", "QEL_NO_UPDATE=abc\\\n", nullptr, true, "abc"},
        SwitchCase{"TrailingBlanksDropped", "QEL_NO_UPDATE=off \t \r\n", nullptr, true, "off"},
        SwitchCase{"NoNewlineAtEnd", "QEL_NO_UPDATE=last", nullptr, true, "last"},
        SwitchCase{"LaterLineWins", "QEL_NO_UPDATE=first\nQEL_NO_UPDATE=second\n", nullptr, true, "second"},
        SwitchCase{"KeyMustStartTheLine", " QEL_NO_UPDATE=1\n#QEL_NO_UPDATE=1\n", nullptr, false, ""},
        SwitchCase{"KeyIsCaseSensitive", "qel_no_update=1\n", nullptr, false, ""},
        SwitchCase{"LongerKeyIsAnotherKey", "QEL_NO_UPDATES=1\nQEL_NO_UPDATE_X=1\n", nullptr, false, ""},
        SwitchCase{"PieceOfALongLineCountsAsALine", LONG_LINE.c_str(), nullptr, true, "split"},
        SwitchCase{"FallbackWhenEtcIsMissing", nullptr, "QEL_NO_UPDATE=\"usr\"\n", true, "usr"},
        SwitchCase{"FallbackOnlyWhenEtcIsMissing", RELEASE.c_str(), "QEL_NO_UPDATE=usr\n", false, ""},
        SwitchCase{"NoReleaseFileAtAll", nullptr, nullptr, false, ""}),
    [](const auto &paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(DeviceRoot, ReleaseFileThatCannotBeOpenedAllowsUpdates)
{
    // Not ENOENT: the fallback is not consulted either.
    ASSERT_EQ(symlink("os-release", path(OS_RELEASE_FILE).c_str()), 0);
    // The link above points to itself, so opening it fails with ELOOP. The fallback would disable
    // updates if it were read.
    writeFile(path(OS_RELEASE_FALLBACK), "QEL_NO_UPDATE=1\n");
    LogCapture log;
    std::string reason;
    EXPECT_FALSE(readUpdateSwitch(reason));
    EXPECT_TRUE(log.records().empty()) << log.text();
}

// ---- random delay ----

TEST(RandomDelaySecondsTest, SpreadsFromZeroToTheMaximum)
{
    struct Row {
        int maxWaitTime;
        long long r;
        long long seconds;
    };
    // The rows follow maxWaitTime * r / 2147483647, rounded down. With a maximum of 600, r =
    // 1073741823 gives just under 300 and so 299, while the next r gives 300. Only the highest r
    // reaches the maximum itself. The largest product needs 64 bits, and a maximum of zero or less
    // gives no delay.
    for (const Row &row :
         {Row{1, 0, 0}, Row{1, 2147483646, 0}, Row{1, 2147483647, 1}, Row{600, 2147483647, 600},
          Row{600, 1073741823, 299}, Row{600, 1073741824, 300}, Row{2147483647, 2147483647, 2147483647},
          Row{2147483647, 2147483646, 2147483646}, Row{0, 2147483647, 0}, Row{-5, 2147483647, 0}})
        EXPECT_EQ(randomDelaySeconds(row.maxWaitTime, row.r), row.seconds) << row.maxWaitTime << " " << row.r;
}

TEST_F(DeviceRoot, RandomDelayWaitsWithStatusDelaying)
{
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    // With a maximum of 1 nearly every draw gives 0 seconds, so both outcomes have to be accepted
    // below.
    EXPECT_TRUE(randomDelay(1));
    const auto waited = std::chrono::steady_clock::now() - start;
    const std::vector<std::string> records = log.records();
    ASSERT_EQ(records.size(), 2U) << log.text();
    EXPECT_EQ(records[0], "DEBUG: requesting 4 random bytes");
    const bool zero = records[1] == "INFO: waiting 0 secs before connection";
    EXPECT_TRUE(zero || records[1] == "INFO: waiting 1 secs before connection") << records[1];
    if (!zero) {
        // Somewhat below a full second, to leave room for timer inaccuracy.
        EXPECT_GE(waited, std::chrono::milliseconds(900));
    }
    // The status is set even for a wait of 0 seconds, and it stays after the delay is over.
    EXPECT_TRUE(fileContainsExactly(path(STATUS_FILE), "DELAYING\n"));
}

TEST_F(DeviceRoot, RandomDelayEndsEarlyOnATerminationSignal)
{
    const ChildOutcome outcome = runInChild(
        [](const ChildLink &link) {
            if (!initSignals())
                return 100;
            link.ready();
            // A million seconds at most: zero is as good as impossible.
            if (!randomDelay(1000000))
                return 1;
            // The delay reports failure, and the handler must have counted exactly one signal.
            return terminated == 1 ? 0 : 2;
        },
        [](const ParentLink &link) {
            ASSERT_TRUE(link.waitReady());
            // Lets the child get into its wait, so that the signal interrupts a running delay; the
            // next test covers a signal that came before.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            kill(link.pid, SIGTERM);
        });
    ASSERT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.text();
    EXPECT_TRUE(outcome.hasRecord("ERROR: wait interrupted")) << outcome.text();
}

TEST_F(DeviceRoot, RandomDelayAfterATerminationSignalDoesNotWait)
{
    const ChildOutcome outcome = runInChild([](const ChildLink &) {
        if (!initSignals())
            return 100;
        // A signal that a single-threaded process sends to itself is delivered before kill()
        // returns, so it is already noted when the delay begins.
        kill(getpid(), SIGINT);
        // Success here means that the delay returned false; a real wait could last for days.
        return randomDelay(1000000) ? 0 : 1;
    });
    ASSERT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.text();
    EXPECT_TRUE(outcome.hasRecord("ERROR: wait interrupted")) << outcome.text();
    // The status is written before the signal is looked at.
    EXPECT_TRUE(fileContainsExactly(path(STATUS_FILE), "DELAYING\n"));
}

// ---- exit path ----

struct ExitCase {
    int exitStatus;
    bool quiet;
    // A quiet run is expected to write no record at all, whatever its status.
    std::string record;  // "" when no exit record is expected
};

class ExitPathTest : public DeviceRoot, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitPathTest, ReportsAndReturnsTheStatus)
{
    const ExitCase &row = GetParam();
    const ChildOutcome outcome = runInChild([&](const ChildLink &) {
        if (!initSignals())
            return 100;
        ExitContext context;
        context.quiet = row.quiet;
        // An open stream, to see that the exit path closes it and sets the pointer to null.
        context.devNull = fopen("/dev/null", "w");
        const int result = exitPath(row.exitStatus, context);
        if (context.devNull != nullptr)
            return 101;
        // The termination signals act as before the start again.
        if (currentHandler(SIGTERM) != reinterpret_cast<void *>(SIG_DFL) ||
            currentHandler(SIGHUP) != reinterpret_cast<void *>(SIG_DFL))
            return 102;
        // Handed on as the child's exit code, so the parent can compare it with the status passed
        // in. The codes from 100 up mark failures of the test itself.
        return result;
    });
    ASSERT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exitCode, row.exitStatus);
    if (row.record.empty())
        EXPECT_TRUE(outcome.records.empty()) << outcome.text();
    else
        EXPECT_EQ(outcome.records, std::vector<std::string>{row.record});
}

// A status without a word of its own, such as 7, is logged as UNKNOWN and still returned
// unchanged.
INSTANTIATE_TEST_SUITE_P(Statuses, ExitPathTest,
                         ::testing::Values(ExitCase{0, false, "INFO: --- EXIT OK ---"},
                                           ExitCase{1, false, "INFO: --- EXIT ERROR ---"},
                                           ExitCase{2, false, "INFO: --- EXIT FATAL ---"},
                                           ExitCase{7, false, "INFO: --- EXIT UNKNOWN ---"}, ExitCase{1, true, ""}));

struct SignalExitCase {
    const char *name;
    int exitStatus;
    int signal;             // sent by the parent while the child waits
    bool startIgnored;      // the signal was ignored when the process started
    bool ignoreSighupLate;  // the run reached the download (SIGHUP ignored from there on)
    // True when the process must end by the signal itself, so that its caller sees a death by
    // signal rather than an exit code.
    bool diesBySignal;
    // Separate from the above: a signal can be reported although the process then returns
    // normally.
    bool reportsSignal;
};

class SignalExitTest : public DeviceRoot, public ::testing::WithParamInterface<SignalExitCase> {};

TEST_P(SignalExitTest, HandsTheSignalBackToTheCaller)
{
    const SignalExitCase &row = GetParam();
    const ChildOutcome outcome = runInChild(
        [&](const ChildLink &link) {
            if (row.startIgnored)
                signal(row.signal, SIG_IGN);
            if (!initSignals())
                return 100;
            link.ready();
            // The signal arrives during this wait. It does not end it, because an interrupted
            // receive is repeated until the parent's byte comes.
            link.waitForParent();
            // Done after the signal was received, so SIGHUP has been noted but can no longer end
            // the process.
            if (row.ignoreSighupLate && !ignoreSighup())
                return 101;
            ExitContext context;
            return exitPath(row.exitStatus, context);
        },
        [&](const ParentLink &link) {
            ASSERT_TRUE(link.waitReady());
            // The signal goes out before the release, so the child has it by the time it reaches
            // the exit path.
            kill(link.pid, row.signal);
            link.release();
        });
    const std::string exitRecord = std::string("INFO: --- EXIT ") + exitWord(row.exitStatus) + " ---";
    const std::string signalRecord =
        "ERROR: terminated by signal #" + std::to_string(row.signal) + ": " + strsignal(row.signal);
    if (row.diesBySignal) {
        ASSERT_TRUE(outcome.signaled) << "exit code " << outcome.exitCode << "\n" << outcome.text();
        EXPECT_EQ(outcome.signal, row.signal);
    } else {
        ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
        EXPECT_EQ(outcome.exitCode, row.exitStatus);
    }
    // The order is fixed: first the word for the exit status, then the signal.
    std::vector<std::string> expected{exitRecord};
    if (row.reportsSignal)
        expected.push_back(signalRecord);
    EXPECT_EQ(outcome.records, expected);
}

// A failed run ends by the signal it received, unless that signal was ignored at the start or, for
// SIGHUP, since the download; then it is only reported and the status is returned. With status 0
// the work was finished, so the signal is neither reported nor handed on.
INSTANTIATE_TEST_SUITE_P(
    Signals, SignalExitTest,
    ::testing::Values(SignalExitCase{"SigtermEndsTheProcess", 1, SIGTERM, false, false, true, true},
                      SignalExitCase{"FatalWithSigint", 2, SIGINT, false, false, true, true},
                      SignalExitCase{"FinishedCheckIsNotCutShort", 0, SIGTERM, false, false, false, false},
                      SignalExitCase{"SignalIgnoredAtStartLetsMainReturn", 1, SIGINT, true, false, false, true},
                      SignalExitCase{"SighupIgnoredSinceTheDownload", 1, SIGHUP, false, true, false, true}),
    [](const auto &paramInfo) { return std::string(paramInfo.param.name); });

// ---- reboot ----

struct RebootCase {
    const char *name;
    // Runs after the call has been recorded, so even the case that kills itself leaves its
    // arguments behind.
    const char *telinit;  // body of the telinit stand-in; null: no telinit at all
    std::string warning;  // "" for none
};

class RebootTest : public DeviceRoot, public ::testing::WithParamInterface<RebootCase> {
protected:
    void writeStandIn(const std::string &name, const std::string &body)
    {
        const std::string file = path("/bin/" + name);
        // The arguments are appended to a file named after the program, so a second call would
        // show as a second line.
        writeFile(file, "#!/bin/sh\necho \"$@\" >> " + path("/" + name + ".calls") + "\n" + body + "\n");
        ASSERT_EQ(chmod(file.c_str(), 0755), 0);
    }
    // The background shutdown is not waited for: give it a moment to record its call.
    std::string shutdownCalls()
    {
        const std::string calls = path("/shutdown.calls");
        // Looks up to 100 times, 50 ms apart: at most about five seconds, and no longer than
        // needed when the call is recorded early.
        for (int i = 0; i < 100 && readFile(calls).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return readFile(calls);
    }
};

TEST_P(RebootTest, ReExecsInitStartsTheShutdownAndRecordsRebooting)
{
    const RebootCase &row = GetParam();
    if (row.telinit != nullptr)
        writeStandIn("telinit", row.telinit);
    writeStandIn("shutdown", "exit 0");
    // Fetched before the fork; the child makes it its whole PATH, which leaves the environment of
    // the test process alone.
    const std::string bin = path("/bin");
    const ChildOutcome outcome = runInChild([&](const ChildLink &) {
        // Only the stand-ins can be found: the machine's own programs are out of reach.
        setenv("PATH", bin.c_str(), 1);
        if (!initSignals())
            return 100;
        ExitContext context;
        // The reboot status is an internal one: the process itself must end with 0 and log EXIT
        // OK.
        return exitPath(EXIT_STATUS_REBOOT, context);
    });
    ASSERT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.text();
    // The arguments ask for a restart in one minute, with the message for logged-in users after
    // them.
    EXPECT_EQ(shutdownCalls(), "-r +1 rebooting after upgrade\n");
    EXPECT_EQ(readFile(path("/telinit.calls")), row.telinit != nullptr ? "u\n" : "");
    EXPECT_TRUE(fileContainsExactly(path(STATUS_FILE), "REBOOTING\n"));
    EXPECT_TRUE(outcome.hasRecord("INFO: rebooting for upgrades to take full effect")) << outcome.text();
    EXPECT_TRUE(outcome.hasRecord("TRACE: synced status dir")) << outcome.text();
    EXPECT_EQ(outcome.records.back(), "INFO: --- EXIT OK ---");
    std::vector<std::string> warnings;
    for (const std::string &record : outcome.records)
        if (record.rfind("WARNING: ", 0) == 0 || record.rfind("FATAL: ", 0) == 0)
            warnings.push_back(record);
    // A telinit that is missing, fails or is killed gives exactly one warning each. None of them
    // stops the shutdown, which was checked above.
    EXPECT_EQ(warnings, row.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.warning});
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Telinit, RebootTest,
                         ::testing::Values(RebootCase{"Succeeds", "exit 0", ""},
                                           RebootCase{"Missing", nullptr, "WARNING: failed re-execing init (exit code 1)"},
                                           RebootCase{"Fails", "exit 3", "WARNING: failed re-execing init (exit code 3)"},
                                           RebootCase{"Killed", "kill -9 $$", "WARNING: telinit was interrupted"}),
                         [](const auto &paramInfo) { return std::string(paramInfo.param.name); });
// clang-format on

TEST_F(DeviceRoot, RebootWithUnwritableStatusStillReboots)
{
    writeFile(path("/bin/telinit"), "#!/bin/sh\nexit 0\n");
    writeFile(path("/bin/shutdown"), "#!/bin/sh\nexit 0\n");
    chmod(path("/bin/telinit").c_str(), 0755);
    chmod(path("/bin/shutdown").c_str(), 0755);
    // Without the state directory the status file cannot be written.
    ASSERT_EQ(rmdir(path("/var/lib/updater").c_str()), 0);
    const std::string bin = path("/bin");
    const ChildOutcome outcome = runInChild([&](const ChildLink &) {
        setenv("PATH", bin.c_str(), 1);
        // The result becomes the exit code: 0 although the status could not be saved.
        return rebootDevice();
    });
    ASSERT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_TRUE(outcome.hasRecord("WARNING: failed updating status file")) << outcome.text();
}

// The run's package records outlive it without a thread of their own: the exit path forks the
// reboot with no second thread running, the records stay readable, and the leak checker of the
// sanitizer build counts them as in use, not lost.
TEST(BuryPackagesTest, KeepsTheRecordsReachableWithoutAThread)
{
    auto countThreads = [] {
        std::size_t count = 0;
        if (DIR *tasks = opendir("/proc/self/task")) {
            // Each thread of the process has one entry here; "." and ".." are not counted.
            while (const dirent *entry = readdir(tasks))
                count += entry->d_name[0] != '.';
            closedir(tasks);
        }
        return count;
    };
    const std::size_t before = countThreads();
    auto packages = std::make_unique<PackageList>();
    Package package;
    package.m_sName = PoolString("buried");
    (void)packages->insert(package);
    // Taken before the move, which leaves the unique_ptr empty. The plain pointer owns nothing and
    // is valid only as long as the buried list is kept alive.
    const PackageList *kept = packages.get();
    buryPackages(std::move(packages));
    EXPECT_EQ(countThreads(), before);
    // Reads the list after its owner has given it away: had it been freed, a sanitizer build would
    // report the access.
    ASSERT_EQ(kept->size(), 1U);
    EXPECT_EQ(kept->begin()->m_sName, PoolString("buried"));
}

}  // namespace
