#include "driver/Lifecycle.h"

#include "config/Config.h"
#include "driver/MaintenanceWindow.h"
#include "driver/RebootPolicy.h"
#include "driver/RunReport.h"
#include "driver/Signals.h"
#include "driver/Status.h"
#include "package/Package.h"
#include "support/ChildProcess.h"
#include "support/FileHandles.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"
#include "support/TempFile.h"
#include "support/UniqueFd.h"

#include <fcntl.h>
#include <neon/ne_socket.h>
#include <poll.h>
#include <rpm/rpmcli.h>
#include <rpm/rpmlog.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace {

constexpr int RANDOM_BYTES = 4;
constexpr long long RAND_LIMIT = 2147483647;

std::string s_sRoot;
// The descriptor that holds the instance lock; it stays open until the process ends.
int s_iLockFd = -1;

std::string rooted(const char *path)
{
    return s_sRoot + path;
}

// The value of a "KEY=" line: trailing blanks dropped, one level of quotes (the first
// character and, blindly, the last one), a backslash makes the next character literal.
std::string switchValue(const char *text)
{
    std::string raw(text);
    while (!raw.empty() && isspace(static_cast<unsigned char>(raw.back())) != 0)
        raw.pop_back();
    if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
        raw.erase(0, 1);
        if (!raw.empty())
            raw.pop_back();
    }
    std::string value;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\') {
            if (++i == raw.size())
                break;
        }
        value += raw[i];
    }
    return value;
}

// Waits the given time unless a signal arrives; false when the wait was cut short. A
// termination request that came before the wait cuts it short too: the termination signals
// are blocked between the test of the flag and the wait, which unblocks them atomically, so a
// signal arriving in between cannot be lost for the whole delay.
bool waitSeconds(long long seconds)
{
    sigset_t termination;
    sigemptyset(&termination);
    for (const int signal : TERMINATION_SIGNALS)
        sigaddset(&termination, signal);
    sigset_t previous;
    if (sigprocmask(SIG_BLOCK, &termination, &previous) != 0)
        return sleep(static_cast<unsigned>(seconds)) == 0;
    bool completed = terminated == 0;
    if (completed) {
        struct timespec timeout {};
        timeout.tv_sec = static_cast<time_t>(seconds);
        completed = ppoll(nullptr, 0, &timeout, &previous) == 0;
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return completed;
}

}  // namespace

void setLifecycleRootForTests(const std::string &root)
{
    s_sRoot = root;
}

bool acquireCacheLock(const Config &config)
{
    return acquireCacheLock(config.lockTimeout);
}

namespace {

// How many times the lock file is opened (or put in place anew) before giving up. A file that
// another process replaces between two steps costs one round; only a fault repeats forever.
constexpr int LOCK_FILE_ROUNDS = 5;

// Only a file that no other user could have made or opened may carry the lock: a regular
// file, owned by root, with no second name (a hard link planted in the lock directory).
bool isOwnLockFile(const struct stat &info)
{
    return S_ISREG(info.st_mode) && info.st_uid == 0 && info.st_nlink == 1;
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Puts a fresh lock file (mode 0600) in the place of what another user left at path, seen
// being what was examined there. The new file is prepared under a unique name and swapped in,
// so the path is never missing for an attacker to create it first; and only the very thing
// examined is taken away, never a lock file that another root instance put in place meanwhile.
// False with errno when nothing could be put in place; the caller opens the path again.
bool replaceLockFile(const std::string &path, const struct stat &seen)
{
    // Until it is swapped in, the guard's name is the new file; after the swap the name holds
    // what was taken out of the way, and the guard removes that instead.
    TempFile fresh;
    if (!fresh.createUnique(path + ".XXXXXX"))
        return false;
    if (renameat2(AT_FDCWD, fresh.path().c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno == ENOENT)
            return true;  // gone already: the next open creates the file
        if (errno != EINVAL)
            return false;
        // A filesystem that cannot swap: replace by name, a directory being removed first.
        struct stat now {};
        if (lstat(path.c_str(), &now) != 0 || !sameFile(now, seen))
            return true;
        if (S_ISDIR(now.st_mode) && rmdir(path.c_str()) != 0)
            return false;
        return fresh.commit(path);
    }
    struct stat taken {};
    if (lstat(fresh.path().c_str(), &taken) == 0 && !sameFile(taken, seen)) {
        // Someone replaced it first: give theirs back, ours is removed by the guard.
        (void)renameat2(AT_FDCWD, fresh.path().c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
        return true;
    }
    if (S_ISDIR(taken.st_mode))
        (void)rmdir(fresh.path().c_str());
    return true;
}

// Opens the lock file for locking, so that only root can open it: a new file gets mode 0600,
// root's own file readable by others is narrowed to 0600 on the open descriptor (the same
// file: a root instance holding it stays in force), and anything else at the path (a file or
// link of another user, a FIFO, a directory) is replaced with a WARNING. The lock directory
// is world-writable: a link planted there is never followed, and opening never waits.
// -1 after an ERROR when no lock file can be had.
int openLockFile(const std::string &path)
{
    for (int round = 0; round < LOCK_FILE_ROUNDS; ++round) {
        UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        struct stat info {};
        if (fd.isOpen()) {
            if (fstat(fd.get(), &info) != 0)
                break;
        } else {
            const int openErrno = errno;
            if (lstat(path.c_str(), &info) != 0) {
                if (errno == ENOENT)
                    continue;  // removed since the open: try again
                errno = openErrno;
                break;
            }
            if (isOwnLockFile(info)) {
                errno = openErrno;
                break;
            }
        }
        if (fd.isOpen() && isOwnLockFile(info)) {
            // Root can always change its own file's mode; were it to fail, the lock would work
            // all the same, only as open to others as before.
            if ((info.st_mode & 07777) != 0600)
                (void)fchmod(fd.get(), 0600);
            return fd.release();
        }
        fd.reset();
        if (isLogged(WARNING))
            logMessage(WARNING, "replacing lock file '%s' not owned by root", path.c_str());
        if (!replaceLockFile(path, info))
            break;
        errno = EEXIST;  // what remains if every round found another user's file
    }
    if (isLogged(ERROR))
        logMessage(ERROR, "failed creating lock file '%s' (%s).", path.c_str(), errnoText().c_str());
    return -1;
}

// Whether the locked descriptor still is the file at path. A file that another instance
// replaced while this one waited guards nothing: the lock must be taken on the new one.
bool stillAtPath(int fd, const std::string &path)
{
    struct stat held {};
    struct stat named {};
    return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && sameFile(held, named);
}

// Whether the lock that keeps fd from being locked is a read lock.
bool heldByReader(int fd, const struct flock &wanted)
{
    struct flock holder = wanted;
    return fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type == F_RDLCK;
}

enum class LockResult { TAKEN, HELD, FAILED };

// Takes the write lock on the lock file, trying once a second while another process holds
// it: lockTimeout + 1 tries, with the INFO every ten tries. HELD: given up because the lock
// stayed held (or a termination signal came), with errno saying why and no record; FAILED:
// an ERROR was written. TAKEN: fd holds the lock, and the PID line is written.
LockResult lockInstance(const std::string &path, int lockTimeout, UniqueFd &fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;

    int tries = 0;
    bool locked = false;
    for (int round = 0; !locked && round < LOCK_FILE_ROUNDS; ++round) {
        fd.reset(openLockFile(path));
        if (!fd.isOpen())
            return LockResult::FAILED;
        // Children (hook, rpm, shutdown) must not inherit the lock.
        const int fdFlags = fcntl(fd.get(), F_GETFD);
        if (fdFlags >= 0)
            fcntl(fd.get(), F_SETFD, fdFlags | FD_CLOEXEC);
        for (;;) {
            ++tries;
            if (fcntl(fd.get(), F_SETLK, &lock) == 0) {
                locked = true;
                break;
            }
            const int lockErrno = errno;
            if (lockErrno != EAGAIN && lockErrno != EACCES) {
                if (isLogged(ERROR))
                    logMessage(ERROR, "failed acquiring lock file '%s' (%s)", path.c_str(), errnoText().c_str());
                return LockResult::FAILED;
            }
            if (heldByReader(fd.get(), lock)) {
                // Instances only ever take the write lock: a read lock is someone who opened
                // the file while it was still open to all, and no instance holds it now.
                if (isLogged(WARNING))
                    logMessage(WARNING, "replacing lock file '%s' read-locked by another process", path.c_str());
                struct stat info {};
                if (fstat(fd.get(), &info) == 0 && replaceLockFile(path, info)) {
                    --tries;  // not a wait for another instance
                    break;
                }
            }
            if (tries > lockTimeout)
                return LockResult::HELD;
            if (tries % 10 == 1 && isLogged(INFO))
                logMessage(INFO, "cache lock held by another instance, will timeout in %i secs",
                           lockTimeout - tries + 1);
            sleep(1);
            if (terminated != 0) {
                errno = lockErrno;
                return LockResult::HELD;
            }
        }
        if (locked && !stillAtPath(fd.get(), path))
            locked = false;
    }
    if (!locked) {
        if (isLogged(ERROR)) {
            errno = EAGAIN;
            logMessage(ERROR, "failed acquiring lock file '%s' (%s)", path.c_str(), errnoText().c_str());
        }
        return LockResult::FAILED;
    }
    if (tries > 1 && isLogged(INFO))
        logMessage(INFO, "other instance terminated, got cache lock");

    if (ftruncate(fd.get(), 0) != 0) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed truncating lock file '%s' (%s)", path.c_str(), errnoText().c_str());
        return LockResult::FAILED;
    }
    char line[32];
    const int length = snprintf(line, sizeof(line), "%10i\n", static_cast<int>(getpid()));
    if (write(fd.get(), line, static_cast<size_t>(length)) != length && isLogged(WARNING))
        logMessage(WARNING, "failed writing PID to lock file '%s'.", path.c_str());
    return LockResult::TAKEN;
}

}  // namespace

bool acquireCacheLock(int lockTimeout)
{
    const std::string path = rooted(LOCK_FILE);
    UniqueFd fd;
    switch (lockInstance(path, lockTimeout, fd)) {
    case LockResult::TAKEN:
        s_iLockFd = fd.release();
        return true;
    case LockResult::HELD:
        if (terminated == 0 && isLogged(ERROR))
            logMessage(ERROR, "failed acquiring lock file '%s' (%s)", path.c_str(), errnoText().c_str());
        return false;
    case LockResult::FAILED:
        break;
    }
    return false;
}

LockTry tryCacheLock()
{
    UniqueFd fd;
    switch (lockInstance(rooted(LOCK_FILE), 0, fd)) {
    case LockResult::TAKEN:
        s_iLockFd = fd.release();
        return LockTry::TAKEN;
    case LockResult::HELD:
        return LockTry::HELD;
    case LockResult::FAILED:
        break;
    }
    return LockTry::FAILED;
}

void releaseCacheLock()
{
    if (s_iLockFd >= 0)
        close(s_iLockFd);
    s_iLockFd = -1;
}

void openLastRunLog()
{
    // A failure has been logged by the logger; the run goes on without the file.
    (void)theLogger().addLogFile(rooted(LAST_RUN_LOG), INFO, false);
}

bool readUpdateSwitch(std::string &reason)
{
    FilePtr file(fopen(rooted(OS_RELEASE_FILE).c_str(), "re"));
    if (!file) {
        if (errno != ENOENT)
            return false;
        file.reset(fopen(rooted(OS_RELEASE_FALLBACK).c_str(), "re"));
        if (!file)
            return false;
    }
    const size_t keyLength = strlen(NO_UPDATE_KEY);
    bool disabled = false;
    std::string value;
    char line[256];
    // A line longer than the buffer arrives in pieces; each piece counts as a line.
    while (fgets(line, sizeof(line), file.get()) != nullptr) {
        if (strncmp(line, NO_UPDATE_KEY, keyLength) == 0) {
            disabled = true;
            value = switchValue(line + keyLength);
        }
    }
    file.reset();
    if (!disabled)
        return false;
    if (isLogged(ERROR))
        logMessage(ERROR, "firmware update is disabled: %s", value.c_str());
    reason = value;
    return true;
}

long long randomDelaySeconds(int maxWaitTime, long long r)
{
    if (maxWaitTime <= 0 || r <= 0)
        return 0;
    return static_cast<long long>(maxWaitTime) * r / RAND_LIMIT;
}

bool randomDelay(int maxWaitTime)
{
    if (isLogged(DEBUG))
        logMessage(DEBUG, "requesting %u random bytes", static_cast<unsigned>(RANDOM_BYTES));
    UniqueFd fd(open(RANDOM_DEVICE, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (isLogged(ERROR)) {
            logMessage(ERROR, "could not open '%s' to gather random data (%s).", RANDOM_DEVICE, errnoText().c_str());
            logMessage(ERROR, "could not gather random data");
        }
        return false;
    }
    unsigned int seed = 0;
    if (!readExactly(fd.get(), &seed, RANDOM_BYTES)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "could not gather random data");
        return false;
    }
    fd.reset();

    srand(seed);
    const long long delay = randomDelaySeconds(maxWaitTime, rand());
    if (isLogged(INFO))
        logMessage(INFO, "waiting %u secs before connection", static_cast<unsigned>(delay));
    if (!saveStatus(UpdateStatus::DELAYING, false) && isLogged(WARNING))
        logMessage(WARNING, "failed updating status file");
    if (!waitSeconds(delay) && isLogged(ERROR))
        logMessage(ERROR, "wait interrupted");
    return true;
}

const char *exitWord(int exitStatus)
{
    switch (exitStatus) {
    case 0:
        return "OK";
    case 1:
        return "ERROR";
    case 2:
        return "FATAL";
    default:
        return "UNKNOWN";
    }
}

ExitContext &exitContext()
{
    static ExitContext context;
    return context;
}

void buryPackages(std::unique_ptr<PackageList> packages)
{
    // Reached from this pointer for the rest of the process, so that a leak checker counts the
    // records as in use; neither a static destructor nor anything else ever frees them.
    static std::vector<PackageList *> *buried = new std::vector<PackageList *>();
    buried->push_back(packages.release());
}

int exitPath(int exitStatus)
{
    return exitPath(exitStatus, exitContext());
}

int exitPath(int exitStatus, ExitContext &context)
{
    rpmcliFini(context.rpmContext);
    context.rpmContext = nullptr;
    rpmlogSetFile(nullptr);
    if (context.devNull != nullptr) {
        fclose(context.devNull);
        context.devNull = nullptr;
    }
    ne_sock_exit();

    const bool rebootAsked = exitStatus == EXIT_STATUS_REBOOT;
    if (rebootAsked)
        exitStatus = rebootDevice();

    if (!context.quiet && isLogged(INFO))
        logMessage(INFO, "--- EXIT %s ---", exitWord(exitStatus));

    (void)restoreTerminationSignals();

    if (terminated != 0 && exitStatus != 0) {
        const int signal = terminationSignal;
        if (isLogged(ERROR))
            logMessage(ERROR, "terminated by signal #%i: %s", signal, strsignal(signal));
        (void)runReport().finish({exitStatus, false, signal});
        // The caller learns how the run ended: the signal acts under the disposition the
        // process was started with. If that lets the process live, main returns normally.
        raise(signal);
    }
    (void)runReport().finish({exitStatus, rebootAsked && exitStatus == 0, 0});
    return exitStatus;
}

int rebootDevice()
{
    if (isLogged(INFO))
        logMessage(INFO, "rebooting for upgrades to take full effect");

    // init re-executes itself first, so that the shutdown runs with the updated init.
    ChildProcess telinit("telinit");
    telinit.addArg("u");
    if (!telinit.run()) {
        if (isLogged(WARNING))
            logMessage(WARNING, "failed to call telinit");
    } else if (!telinit.exited()) {
        if (isLogged(WARNING))
            logMessage(WARNING, "telinit was interrupted");
    } else if (telinit.exitCode() != 0) {
        if (isLogged(WARNING))
            logMessage(WARNING, "failed re-execing init (exit code %i)", telinit.exitCode());
    }

    const RebootSetting &setting = exitContext().reboot;
    std::time_t when = 0;
    const std::string time = shutdownTime(setting, std::time(nullptr), when);
    if (setting.delayed()) {
        // Kept before the shutdown starts: until the reboot, later runs see it is pending.
        if (isLogged(INFO))
            logMessage(INFO, "reboot at %s", localTimeText(when).c_str());
        (void)savePendingReboot(when);
        runReport().noteRebootAt(when);
    }
    ChildProcess shutdown("shutdown");
    shutdown.addArg("-r");
    shutdown.addArg(time);
    shutdown.addArg("rebooting after upgrade");
    if (!shutdown.runBackground()) {
        if (isLogged(FATAL))
            logMessage(FATAL, "failed to start reboot process");
        return 2;
    }
    if (!saveStatus(UpdateStatus::REBOOTING, true) && isLogged(WARNING))
        logMessage(WARNING, "failed updating status file");
    return 0;
}
